// The client side of a port: what a record does with it.
#include "asynClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "asynPortDriverImpl.h"

namespace {

// Holds the port lock of a connected client for one request and clears the
// error text the driver may fill. `port` is null when the port is gone.
class Request {
public:
    explicit Request(asynParamClient::Impl &client) : mPort(client.port)
    {
        // Held until the destructor runs, so the client lists and parameters that the request's
        // body touches cannot change under it. With a null port there is nothing to lock, and the
        // body has to test for null.
        if (mPort)
            mPort->lock();
        // The buffer belongs to the client and is reused, so without this a request that succeeds
        // would still show the text of an earlier failure.
        client.errorBuffer[0] = '\0';
    }
    ~Request()
    {
        // The last unlock may also run what the thread put off with asynAfterPortLocks, so such
        // work starts here, after the request's body has returned.
        if (mPort)
            mPort->unlock();
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    asynPortDriver *port() const { return mPort; }

private:
    asynPortDriver *mPort;
};

} // namespace

// True when a request has to be handed to the port's own thread. It runs without the port lock,
// which is why it reads only the thread pointer and the atomic owner.
bool asynParamClient::Impl::mustQueue(asynPortDriver *port)
{
    if (!port)
        return false;
    kxplatform::PortThread *thread = port->mImpl->thread.get();
    // Two callers must not wait for the thread: the thread itself, which would wait for its own
    // queue, and a holder of the port lock, which the queued request would need. The owner can be
    // read without the lock because a thread stores only its own id there, so a match can only
    // mean that the caller holds it now.
    return thread && !thread->onThread() && port->mImpl->lockOwner.load() != std::this_thread::get_id();
}

// Runs `body` with the port locked, on the port's thread or right here, and returns its result.
// The body gets a null port once the port has been destroyed and must then report that itself. It
// needs a non-void result, as one is default-made before the call.
template <typename Body>
auto asynParamClient::Impl::onPort(Body &&body) -> decltype(body(static_cast<asynPortDriver *>(nullptr)))
{
    using Result = decltype(body(static_cast<asynPortDriver *>(nullptr)));
    asynPortDriver *target = port;
    if (mustQueue(target)) {
        Result result{};
        // The lambda refers to locals of this frame, so this relies on call() returning only after
        // the body has run. Request reads the client's port again on the thread, so a port that
        // went away in between shows up as null.
        target->mImpl->thread->call([&] {
            Request request(*this);
            result = body(request.port());
        });
        return result;
    }
    Request request(*this);
    return body(request.port());
}

// Returns null when the port is unknown, the driver refuses the name or no parameter is bound to
// it; `error` may be null and is filled only on failure. The port's client list gets the client
// last, so a failed attempt leaves no entry behind.
std::unique_ptr<asynParamClient> asynParamClient::connect(const char *portName, const char *paramName,
                                                          std::string *error)
{
    asynPortDriver *port = findAsynPortDriver(portName);
    if (!port) {
        if (error)
            *error = std::string("no port named ") + (portName ? portName : "(null)");
        return nullptr;
    }
    std::unique_ptr<Impl> impl(new Impl);
    impl->paramName = paramName ? paramName : "";
    // The user points into the Impl's own buffer and the port will keep the Impl's address, so the
    // Impl must stay where it is on the heap; handing on the unique_ptr does not move it.
    impl->user.errorMessage = impl->errorBuffer;
    impl->user.errorMessageSize = sizeof impl->errorBuffer;
    impl->user.timeout = 1.0;
    // No parameter yet: -1 is out of range for the library, so a driver that accepts the name
    // without setting a reason is caught by getParamType below.
    impl->user.reason = -1;
    impl->user.trace = port->pasynUserSelf->trace;

    // drvUserCreate is a request like any other: on the port's thread when it has one.
    auto bind = [&] {
        port->lock();
        const char *typeName = nullptr;
        size_t size = 0;
        asynStatus status = port->drvUserCreate(&impl->user, impl->paramName.c_str(), &typeName, &size);
        if (status != asynSuccess) {
            if (error) {
                *error = impl->errorBuffer;
                // A driver may fail without leaving a text; the caller still gets a message that
                // names port and parameter.
                if (error->empty())
                    *error = std::string("port ") + portName + " has no parameter " + impl->paramName;
            }
            port->unlock();
            return false;
        }
        impl->reason = impl->user.reason;
        if (port->getParamType(impl->reason, &impl->type) != asynSuccess) {
            // A driver that accepted the name but bound no parameter to it.
            if (error)
                *error = std::string("port ") + portName + " bound " + impl->paramName + " to no parameter";
            port->unlock();
            return false;
        }
        // From here on the port knows the client: its destructor walks this list to set `port` to
        // null in each client that is still connected.
        impl->port = port;
        port->mImpl->clients.push_back(impl.get());
        port->unlock();
        return true;
    };
    bool bound = false;
    if (Impl::mustQueue(port))
        port->mImpl->thread->call([&] { bound = bind(); });
    else
        bound = bind();
    if (!bound)
        return nullptr;
    return std::unique_ptr<asynParamClient>(new asynParamClient(std::move(impl)));
}

asynParamClient::asynParamClient(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

// On a port with a request thread this runs behind every request the client
// queued, so none of them finds the client gone.
asynParamClient::~asynParamClient()
{
    // The lambdas return 0 only because onPort needs a value to pass back. If the port is already
    // gone there is nothing to detach from, and only the client's own memory is released.
    mImpl->onPort([this](asynPortDriver *port) {
        if (!port)
            return 0;
        // Subscription and list entry go under one hold of the lock, so a publishing thread finds
        // the client either whole or not at all.
        mImpl->unsubscribe();
        auto &clients = port->mImpl->clients;
        clients.erase(std::remove(clients.begin(), clients.end(), mImpl.get()), clients.end());
        port->drvUserDestroy(&mImpl->user);
        return 0;
    });
}

asynPortDriver *asynParamClient::port() const { return mImpl->port; }
const std::string &asynParamClient::paramName() const { return mImpl->paramName; }
int asynParamClient::reason() const { return mImpl->reason; }
asynParamType asynParamClient::type() const { return mImpl->type; }
asynUser *asynParamClient::user() { return &mImpl->user; }
// Covers the latest request only, since Request empties the buffer at the start of each one.
std::string asynParamClient::errorMessage() const { return mImpl->errorBuffer; }

asynStatus asynParamClient::readInt32(epicsInt32 *value)
{
    // The pattern of the scalar requests: the driver finds the parameter through the reason that
    // connect() stored in the user, its status comes back unchanged, and asynDisconnected stands
    // for a port that is gone, with *value left alone.
    return mImpl->onPort([&](asynPortDriver *port) { return port ? port->readInt32(&mImpl->user, value) : asynDisconnected; });
}

asynStatus asynParamClient::writeInt32(epicsInt32 value)
{
    return mImpl->onPort([&](asynPortDriver *port) { return port ? port->writeInt32(&mImpl->user, value) : asynDisconnected; });
}

asynStatus asynParamClient::readInt64(epicsInt64 *value)
{
    return mImpl->onPort([&](asynPortDriver *port) { return port ? port->readInt64(&mImpl->user, value) : asynDisconnected; });
}

asynStatus asynParamClient::writeInt64(epicsInt64 value)
{
    return mImpl->onPort([&](asynPortDriver *port) { return port ? port->writeInt64(&mImpl->user, value) : asynDisconnected; });
}

asynStatus asynParamClient::readFloat64(epicsFloat64 *value)
{
    return mImpl->onPort([&](asynPortDriver *port) { return port ? port->readFloat64(&mImpl->user, value) : asynDisconnected; });
}

asynStatus asynParamClient::writeFloat64(epicsFloat64 value)
{
    return mImpl->onPort([&](asynPortDriver *port) { return port ? port->writeFloat64(&mImpl->user, value) : asynDisconnected; });
}

asynStatus asynParamClient::readOctet(std::string *value)
{
    return mImpl->onPort([&](asynPortDriver *port) -> asynStatus {
        if (!port)
            return asynDisconnected;
        // Kept in the client between reads, so once it has grown for a long text later reads start
        // at that size.
        std::vector<char> &buffer = mImpl->octetBuffer;
        if (buffer.size() < 256)
            buffer.resize(256);
        // Grow until the whole text and its terminator fit.
        for (;;) {
            size_t nActual = 0;
            int eomReason = 0;
            asynStatus status = port->readOctet(&mImpl->user, buffer.data(), buffer.size(),
                                                          &nActual, &eomReason);
            // A count equal to the buffer size is taken as full, because the text may have been
            // cut or lacks its terminator. A text of 256 characters fills the first buffer of 256,
            // so it is read again with 512.
            bool full = nActual >= buffer.size() || status == asynOverflow;
            // Doubling from 256 reaches the limit of 16777216 bytes after 16 steps; a text that
            // still does not fit is returned cut, with the driver's own status. The limit also
            // ends the loop for a driver that reports overflow at each size.
            if (full && buffer.size() < (16u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            // On other failures *value keeps what the caller had. The count is capped in case the
            // driver reports the full length of the text instead of what it stored.
            if (status == asynSuccess || status == asynOverflow)
                value->assign(buffer.data(), std::min(nActual, buffer.size()));
            return status;
        }
    });
}

asynStatus asynParamClient::writeOctet(const std::string &value)
{
    return mImpl->onPort([&](asynPortDriver *port) -> asynStatus {
        if (!port)
            return asynDisconnected;
        size_t nActual = 0;
        return port->writeOctet(&mImpl->user, value.c_str(), value.size(), &nActual);
    });
}

asynStatus asynParamClient::readEnum(std::vector<asynEnumChoice> *choices, size_t maxChoices)
{
    return mImpl->onPort([&](asynPortDriver *port) -> asynStatus {
        if (!port)
            return asynDisconnected;
        // Preset to null so that entries the driver leaves alone are harmless to free() below.
        // Names the driver does fill in must come from malloc, as this function owns and frees
        // them.
        std::vector<char *> strings(maxChoices, nullptr);
        std::vector<int> values(maxChoices, 0);
        std::vector<int> severities(maxChoices, 0);
        size_t nIn = 0;
        asynStatus status = port->readEnum(&mImpl->user, strings.data(), values.data(),
                                                     severities.data(), maxChoices, &nIn);
        if (status == asynSuccess && choices) {
            // The driver's count is not taken beyond the arrays' size, and *choices is replaced
            // only on success.
            nIn = std::min(nIn, maxChoices);
            choices->clear();
            for (size_t i = 0; i < nIn; ++i)
                choices->push_back(asynEnumChoice{strings[i] ? strings[i] : "", values[i], severities[i]});
        }
        // The driver may have filled entries even when it failed.
        for (char *s : strings)
            free(s);
        return status;
    });
}

// `elementType` alone decides how `data` is seen, so it must point to at least nElements items of
// that type.
asynStatus asynParamClient::readArray(asynParamType elementType, void *data, size_t nElements, size_t *nIn)
{
    return mImpl->onPort([&](asynPortDriver *port) -> asynStatus {
        if (!port)
            return asynDisconnected;
        asynUser *user = &mImpl->user;
        // The same user serves each request of this client; cleared here so that an alarm set by
        // an earlier read does not stick to this one.
        user->alarmStatus = 0;
        user->alarmSeverity = 0;
        switch (elementType) {
        case asynParamInt8Array: return port->readInt8Array(user, static_cast<epicsInt8 *>(data), nElements, nIn);
        case asynParamInt16Array:
            return port->readInt16Array(user, static_cast<epicsInt16 *>(data), nElements, nIn);
        case asynParamInt32Array:
            return port->readInt32Array(user, static_cast<epicsInt32 *>(data), nElements, nIn);
        case asynParamFloat32Array:
            return port->readFloat32Array(user, static_cast<epicsFloat32 *>(data), nElements, nIn);
        case asynParamFloat64Array:
            return port->readFloat64Array(user, static_cast<epicsFloat64 *>(data), nElements, nIn);
        default:
            if (nIn)
                *nIn = 0;
            return asynError;
        }
    });
}

bool asynParamClient::canBlock() const { return mImpl->port && mImpl->port->canBlock(); }

// With a port thread the request runs there later and true means only that it was queued; without
// one it has already run, on the caller's thread, when this returns. Either way it runs with the
// port lock held.
bool asynParamClient::queueRequest(std::function<void()> request)
{
    asynPortDriver *port = mImpl->port;
    if (!port)
        return false;
    Impl *client = mImpl.get();
    if (port->mImpl->thread) {
        port->mImpl->thread->queue([client, request = std::move(request)] {
            // The port may be destroyed while the request waits in the queue; the request is then
            // dropped without a call.
            Request locked(*client);
            if (locked.port())
                request();
        });
        return true;
    }
    Request locked(*client);
    request();
    return true;
}

void asynParamClient::Impl::subscribe()
{
    // One entry per client, however many kinds of callback it sets; a second entry would make each
    // callback run twice per update.
    if (subscribed || !port)
        return;
    port->mImpl->subscribers[reason].push_back(this);
    subscribed = true;
}

void asynParamClient::Impl::unsubscribe()
{
    if (subscribed && port) {
        auto &subs = port->mImpl->subscribers[reason];
        subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
    }
    // Reset even when the port is gone, since its subscriber lists went with it.
    subscribed = false;
}

void asynParamClient::subscribeValue(std::function<void(const asynParamValue &)> callback)
{
    // Takes the lock on the calling thread, without queueing on the port's thread. The publishing
    // code reads the callbacks under the same lock, so it cannot meet one half replaced. A new
    // callback replaces the earlier one, and the present value is not sent by subscribing.
    Request request(*mImpl);
    mImpl->onValue = std::move(callback);
    mImpl->subscribe();
}

void asynParamClient::subscribeEnum(std::function<void(const std::vector<asynEnumChoice> &)> callback)
{
    Request request(*mImpl);
    mImpl->onEnum = std::move(callback);
    mImpl->subscribe();
}

void asynParamClient::subscribeGenericPointer(std::function<void(void *pointer)> callback)
{
    Request request(*mImpl);
    mImpl->onPointer = std::move(callback);
    mImpl->subscribe();
}

void asynParamClient::subscribeArray(std::function<void(const asynArrayValue &)> callback)
{
    Request request(*mImpl);
    mImpl->onArray = std::move(callback);
    mImpl->subscribe();
}

void asynParamClient::unsubscribeAll()
{
    Request request(*mImpl);
    // The other subscribe calls share the single list entry, so removing it stops all four kinds
    // at once.
    mImpl->unsubscribe();
    mImpl->onArray = nullptr;
    mImpl->onValue = nullptr;
    mImpl->onEnum = nullptr;
    mImpl->onPointer = nullptr;
}
