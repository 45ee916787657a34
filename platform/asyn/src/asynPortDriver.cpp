// Port driver base: parameter library, port lock, default entry points,
// callbacks to clients and the registry of ports.
#include "asynPortDriver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <epicsExport.h>

#include "asynPortDriverImpl.h"
#include "epicsGuard.h"
#include "epicsString.h"
#include "kxConsole.h"

using kxplatform::Param;

namespace {

// Never destroyed: threads may still look ports up while the process ends.
struct PortRegistry {
    epicsMutex mutex;
    std::vector<asynPortDriver *> ports; // protected by mutex, in creation order

    // Called with mutex held.
    asynPortDriver *find(const char *name) const
    {
        // A linear search with exact, case-sensitive names; it relies on registered names being
        // unique, which the constructor checks.
        for (asynPortDriver *port : ports)
            if (strcmp(port->portName, name) == 0)
                return port;
        return nullptr;
    }
};

PortRegistry &registry()
{
    // Built on first use, which C++ makes thread-safe, so a port constructed during static
    // initialisation in another source still finds it.
    static PortRegistry *r = new PortRegistry;
    return *r;
}

} // namespace

asynPortDriver *findAsynPortDriver(const char *portName)
{
    if (!portName)
        return nullptr;
    // The mutex covers the search only. The port remains its creator's, so the caller gets a
    // pointer it must not delete.
    epicsGuard<epicsMutex> guard(registry().mutex);
    return registry().find(portName);
}

// A null `portName` reports each registered port, in creation order; a name that matches none
// gives one line saying so.
void asynReport(FILE *fp, int details, const char *portName)
{
    if (!fp)
        fp = stdout;
    // The list is copied so that the registry mutex is free again before a port lock is taken.
    // Holding both would invite a deadlock with a thread that has a port lock and looks up a port
    // by name.
    std::vector<asynPortDriver *> ports;
    {
        epicsGuard<epicsMutex> guard(registry().mutex);
        ports = registry().ports;
    }
    bool found = false;
    for (asynPortDriver *port : ports) {
        if (portName && strcmp(port->portName, portName) != 0)
            continue;
        found = true;
        port->lock();
        port->report(fp, details);
        port->unlock();
    }
    if (portName && !found)
        fprintf(fp, "asynReport: no port %s\n", portName);
}

// The members are set up in order: the Impl is built from the copied name. `maxAddr` is raised to
// at least 1, so 0 or a negative count gives a single address.
asynPortDriver::asynPortDriver(const char *portNameIn, int maxAddrIn, int interfaceMask,
                               int interruptMask, int asynFlags, int autoConnect, int priority,
                               int stackSize)
    : portName(epicsStrDup(portNameIn)), maxAddr(maxAddrIn < 1 ? 1 : maxAddrIn),
      mImpl(new Impl(portName))
{
    // The port's own user, which drivers reach as pasynUserSelf. Its trace pointer leads into the
    // Impl, and clients copy that pointer when they connect.
    asynUser &self = mImpl->selfUser;
    self.errorMessage = mImpl->selfError;
    self.errorMessageSize = sizeof mImpl->selfError;
    self.timeout = 1.0;
    self.trace = &mImpl->trace;
    pasynUserSelf = &self;

    // As asyn does: a port that can block gets one thread for all its requests.
    if (asynFlags & ASYN_CANBLOCK) {
        // Zero or a negative value means no preference: the thread then gets medium priority or
        // the medium stack size.
        unsigned int threadPriority = priority > 0 ? static_cast<unsigned int>(priority) : epicsThreadPriorityMedium;
        unsigned int threadStack = stackSize > 0 ? static_cast<unsigned int>(stackSize)
                                                 : epicsThreadGetStackSize(epicsThreadStackMedium);
        mImpl->thread.reset(new kxplatform::PortThread(portName, threadPriority, threadStack));
    }

    epicsGuard<epicsMutex> guard(registry().mutex);
    // Search and insertion share one hold of the mutex, so of two ports created at once with the
    // same name only one is registered. The other can still be used through its pointer, but not
    // found by name.
    if (registry().find(portName)) {
        kxConsoleError("asynPortDriver", nullptr, "port %s already exists; this one is not registered",
                       portName);
        return;
    }
    registry().ports.push_back(this);
    mImpl->registered = true;
}

// The order matters: the port leaves the registry first so that it cannot be found by name, then
// its clients are cut off, then the thread finishes its queue, and the name is freed last because
// the thread was started with it.
asynPortDriver::~asynPortDriver()
{
    if (mImpl->registered) {
        epicsGuard<epicsMutex> guard(registry().mutex);
        auto &ports = registry().ports;
        ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
    }
    {
        epicsGuard<epicsMutex> guard(mImpl->lock);
        // Clients may outlive the port: their requests then fail and their traces
        // go to the default target.
        for (asynParamClient::Impl *client : mImpl->clients) {
            // Under the port lock, so a request that already holds it finishes first. The trace
            // pointer must go too, as it points into the Impl that is about to be destroyed.
            client->port = nullptr;
            client->user.trace = nullptr;
        }
    }
    // Requests still queued find their port gone; the thread ends after them.
    mImpl->thread.reset();
    free(portName);
}

// ---- parameter library -------------------------------------------------------

asynStatus asynPortDriver::createParam(const char *name, asynParamType type, int *index)
{
    return createParam(0, name, type, index);
}

// Adds a parameter and returns its index through `index`, which may be null. Only list 0 exists.
asynStatus asynPortDriver::createParam(int list, const char *name, asynParamType type, int *index)
{
    if (list != 0 || !name)
        return asynParamBadIndex;
    auto found = mImpl->byName.find(name);
    // A repeated name adds nothing: the caller gets the existing index and asynParamAlreadyExists,
    // even if it asked for another type.
    if (found != mImpl->byName.end()) {
        if (index)
            *index = found->second;
        return asynParamAlreadyExists;
    }
    // Indices are handed out from 0 and are positions in the vectors; no code here removes a
    // parameter, so an index stays good for the life of the port.
    int newIndex = static_cast<int>(mImpl->params.size());
    mImpl->params.emplace_back();
    Param &p = mImpl->params.back();
    p.name = name;
    p.type = type;
    mImpl->byName.emplace(p.name, newIndex);
    // `changed` and `subscribers` are indexed like `params`, so the three must always grow
    // together. A new parameter starts unmarked and undefined, and is first published after a
    // value or status is set.
    mImpl->changed.push_back(0);
    mImpl->subscribers.emplace_back();
    if (index)
        *index = newIndex;
    return asynSuccess;
}

asynStatus asynPortDriver::findParam(const char *name, int *index) { return findParam(0, name, index); }

asynStatus asynPortDriver::findParam(int list, const char *name, int *index)
{
    if (list != 0 || !name)
        return asynParamNotFound;
    auto found = mImpl->byName.find(name);
    if (found == mImpl->byName.end())
        return asynParamNotFound;
    if (index)
        *index = found->second;
    return asynSuccess;
}

asynStatus asynPortDriver::getParamName(int index, const char **name) { return getParamName(0, index, name); }

asynStatus asynPortDriver::getParamName(int list, int index, const char **name)
{
    // Compared as signed numbers, so -1, the reason of a user not yet bound, is refused before it
    // can index the vector.
    if (list != 0 || index < 0 || index >= getNumParams())
        return asynParamBadIndex;
    if (name)
        *name = mImpl->params[index].name.c_str();
    return asynSuccess;
}

asynStatus asynPortDriver::getParamType(int index, asynParamType *type) { return getParamType(0, index, type); }

asynStatus asynPortDriver::getParamType(int list, int index, asynParamType *type)
{
    if (list != 0 || index < 0 || index >= getNumParams())
        return asynParamBadIndex;
    if (type)
        *type = mImpl->params[index].type;
    return asynSuccess;
}

int asynPortDriver::getNumParams() const { return static_cast<int>(mImpl->params.size()); }

namespace {

// The parameter at (list, index) when it exists and has `type`; else the status.
template <typename Impl>
asynStatus lookup(Impl &impl, int list, int index, asynParamType type, Param **out)
{
    if (list != 0 || index < 0 || static_cast<size_t>(index) >= impl.params.size())
        return asynParamBadIndex;
    Param &p = impl.params[index];
    // Types must match exactly and nothing is converted: reading an Int32 parameter as a double
    // gives asynParamWrongType.
    if (p.type != type)
        return asynParamWrongType;
    *out = &p;
    return asynSuccess;
}

bool sameValue(epicsInt32 a, epicsInt32 b) { return a == b; }
bool sameValue(epicsInt64 a, epicsInt64 b) { return a == b; }
// Bit for bit, so that a NaN stored again is not a change but -0.0 after 0.0 is.
bool sameValue(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }
// Lets setStringParam compare a plain C string first, so that storing the same text again builds
// no std::string.
bool sameValue(const std::string &a, const char *b) { return a == b; }
bool sameValue(const std::string &a, const std::string &b) { return a == b; }

// Stores `value` in `member` of the parameter and marks it changed when it
// differs or had no value.
template <typename Impl, typename Member, typename Value>
asynStatus storeParam(Impl &impl, int list, int index, asynParamType type, Member Param::*member,
                      const Value &value)
{
    Param *p;
    asynStatus status = lookup(impl, list, index, type, &p);
    if (status != asynSuccess)
        return status;
    // The first store counts as a change even when it equals the initial content, so a parameter
    // first set to 0 is still published.
    if (!p->defined || !sameValue(p->*member, value)) {
        p->*member = value;
        p->defined = true;
        // numChanged must equal the number of marks, so a parameter is counted once. If 10 is
        // changed to 12 and back to 10 before publishing, it stays marked once and goes out once,
        // with 10.
        if (!impl.changed[index]) {
            impl.changed[index] = 1;
            ++impl.numChanged;
        }
    }
    return asynSuccess;
}

// Copies `member` of the parameter to *value; *value is untouched on failure.
template <typename Impl, typename Member>
asynStatus loadParam(Impl &impl, int list, int index, asynParamType type, Member Param::*member,
                     Member *value)
{
    Param *p;
    asynStatus status = lookup(impl, list, index, type, &p);
    if (status != asynSuccess)
        return status;
    // A parameter that was never set gives asynParamUndefined, which lets callers tell it from a
    // real 0 or empty text.
    if (!p->defined)
        return asynParamUndefined;
    *value = p->*member;
    return asynSuccess;
}

} // namespace

asynStatus asynPortDriver::setIntegerParam(int index, int value) { return setIntegerParam(0, index, value); }

asynStatus asynPortDriver::setIntegerParam(int list, int index, int value)
{
    return storeParam(*mImpl, list, index, asynParamInt32, &Param::i32, value);
}

asynStatus asynPortDriver::setInteger64Param(int index, epicsInt64 value)
{
    return setInteger64Param(0, index, value);
}

asynStatus asynPortDriver::setInteger64Param(int list, int index, epicsInt64 value)
{
    return storeParam(*mImpl, list, index, asynParamInt64, &Param::i64, value);
}

asynStatus asynPortDriver::setDoubleParam(int index, double value) { return setDoubleParam(0, index, value); }

asynStatus asynPortDriver::setDoubleParam(int list, int index, double value)
{
    return storeParam(*mImpl, list, index, asynParamFloat64, &Param::f64, value);
}

asynStatus asynPortDriver::setStringParam(int index, const char *value) { return setStringParam(0, index, value); }

asynStatus asynPortDriver::setStringParam(int list, int index, const char *value)
{
    // A null pointer is stored as the empty text, which counts as a defined value.
    return storeParam(*mImpl, list, index, asynParamOctet, &Param::octet, value ? value : "");
}

asynStatus asynPortDriver::setStringParam(int index, const std::string &value)
{
    return setStringParam(0, index, value);
}

asynStatus asynPortDriver::setStringParam(int list, int index, const std::string &value)
{
    return storeParam(*mImpl, list, index, asynParamOctet, &Param::octet, value);
}

asynStatus asynPortDriver::getIntegerParam(int index, int *value) { return getIntegerParam(0, index, value); }

asynStatus asynPortDriver::getIntegerParam(int list, int index, int *value)
{
    return loadParam(*mImpl, list, index, asynParamInt32, &Param::i32, value);
}

asynStatus asynPortDriver::getInteger64Param(int index, epicsInt64 *value)
{
    return getInteger64Param(0, index, value);
}

asynStatus asynPortDriver::getInteger64Param(int list, int index, epicsInt64 *value)
{
    return loadParam(*mImpl, list, index, asynParamInt64, &Param::i64, value);
}

asynStatus asynPortDriver::getDoubleParam(int index, double *value) { return getDoubleParam(0, index, value); }

asynStatus asynPortDriver::getDoubleParam(int list, int index, double *value)
{
    return loadParam(*mImpl, list, index, asynParamFloat64, &Param::f64, value);
}

asynStatus asynPortDriver::getStringParam(int index, int maxChars, char *value)
{
    return getStringParam(0, index, maxChars, value);
}

asynStatus asynPortDriver::getStringParam(int list, int index, int maxChars, char *value)
{
    Param *p;
    asynStatus status = lookup(*mImpl, list, index, asynParamOctet, &p);
    if (status != asynSuccess)
        return status;
    if (!p->defined)
        return asynParamUndefined;
    // Checked before the subtraction below, which would wrap round to a huge size for 0.
    if (maxChars <= 0 || !value)
        return asynError;
    // Text that is too long is cut, still terminated, and reported as success: \"running\" with
    // maxChars 4 becomes \"run\". Use the std::string overload when the whole text matters.
    size_t n = std::min(p->octet.size(), static_cast<size_t>(maxChars) - 1);
    memcpy(value, p->octet.data(), n);
    value[n] = '\0';
    return asynSuccess;
}

asynStatus asynPortDriver::getStringParam(int index, std::string &value) { return getStringParam(0, index, value); }

asynStatus asynPortDriver::getStringParam(int list, int index, std::string &value)
{
    return loadParam(*mImpl, list, index, asynParamOctet, &Param::octet, &value);
}

asynStatus asynPortDriver::setParamStatus(int index, asynStatus status)
{
    return setParamStatus(0, index, status);
}

asynStatus asynPortDriver::setParamStatus(int list, int index, asynStatus status)
{
    if (list != 0 || index < 0 || index >= getNumParams())
        return asynParamBadIndex;
    Param &p = mImpl->params[index];
    // A new status marks the parameter just as a new value does, so clients learn of an alarm
    // although the value stayed the same.
    if (p.status != status) {
        p.status = status;
        if (!mImpl->changed[index]) {
            mImpl->changed[index] = 1;
            ++mImpl->numChanged;
        }
    }
    return asynSuccess;
}

asynStatus asynPortDriver::getParamStatus(int index, asynStatus *status)
{
    return getParamStatus(0, index, status);
}

asynStatus asynPortDriver::getParamStatus(int list, int index, asynStatus *status)
{
    if (list != 0 || index < 0 || index >= getNumParams())
        return asynParamBadIndex;
    if (status)
        *status = mImpl->params[index].status;
    return asynSuccess;
}

// ---- callbacks ---------------------------------------------------------------

asynStatus asynPortDriver::callParamCallbacks() { return callParamCallbacks(0, 0); }

// Publishes each marked parameter, in index order, to the subscribers of its index. It takes no
// lock: the caller must hold the port lock, which guards the marks, the values and the lists.
asynStatus asynPortDriver::callParamCallbacks(int list, int addr)
{
    if (list != 0)
        return asynParamBadIndex;
    Impl &impl = *mImpl;
    if (impl.numChanged == 0)
        return asynSuccess;
    asynParamValue nested{};
    // The shared update saves building one, and its string, for each call. A callback that
    // publishes comes back here while the outer loop still uses the shared one, so inner calls
    // take their own.
    asynParamValue &update = impl.callbackDepth == 0 ? impl.update : nested;
    ++impl.callbackDepth;
    // Marks are cleared before each value goes out, so a callback that sets a
    // parameter again and publishes does not see its own value twice.
    for (size_t i = 0; impl.numChanged > 0 && i < impl.params.size(); ++i) {
        if (!impl.changed[i])
            continue;
        impl.changed[i] = 0;
        --impl.numChanged;
        // The mark is already gone by now, so a change that had no subscriber is not sent to one
        // that joins later.
        if (impl.subscribers[i].empty())
            continue;
        const Param &p = impl.params[i];
        // Callbacks receive this copy by reference and it is overwritten for the next parameter,
        // so they must copy what they want to keep.
        update.type = p.type;
        update.status = p.status;
        update.timeStamp = impl.timeStamp;
        update.i32 = p.i32;
        update.i64 = p.i64;
        update.f64 = p.f64;
        if (p.type == asynParamOctet)
            update.octet = p.octet;
        else
            update.octet.clear();
        // Indices, not references: a callback may end a subscription, or connect a
        // client whose drvUserCreate creates a parameter and so moves the lists.
        for (size_t k = 0; k < impl.subscribers[i].size(); ++k) {
            asynParamClient::Impl *client = impl.subscribers[i][k];
            if (client->onValue)
                client->onValue(update);
        }
    }
    --impl.callbackDepth;
    return asynSuccess;
}

// Sends a new set of choices to the subscribers of `reason` at once, without storing it in the
// parameter library or touching the change marks. The caller must hold the port lock.
asynStatus asynPortDriver::doCallbacksEnum(char *strings[], int values[], int severities[],
                                           size_t nElements, int reason, int addr)
{
    if (reason < 0 || reason >= getNumParams())
        return asynParamBadIndex;
    if (mImpl->subscribers[reason].empty())
        return asynSuccess;
    std::vector<asynEnumChoice> nested;
    // Shares callbackDepth with callParamCallbacks, so a call made from inside one of its
    // callbacks, or from an enum callback, builds its own list and cannot overwrite one still
    // being delivered.
    std::vector<asynEnumChoice> &choices = mImpl->callbackDepth == 0 ? mImpl->choices : nested;
    choices.resize(nElements);
    for (size_t i = 0; i < nElements; ++i) {
        choices[i].name = (strings && strings[i]) ? strings[i] : "";
        // Each of the three arrays may be null. Without `values` the position is the value, so
        // \"Off\" and \"On\" become 0 and 1.
        choices[i].value = values ? values[i] : static_cast<int>(i);
        choices[i].severity = severities ? severities[i] : 0;
    }
    ++mImpl->callbackDepth;
    for (size_t k = 0; k < mImpl->subscribers[reason].size(); ++k) {
        asynParamClient::Impl *client = mImpl->subscribers[reason][k];
        if (client->onEnum)
            client->onEnum(choices);
    }
    --mImpl->callbackDepth;
    return asynSuccess;
}

asynStatus asynPortDriver::doCallbacksGenericPointer(void *pointer, int reason, int addr)
{
    if (reason < 0 || reason >= getNumParams())
        return asynParamBadIndex;
    // The pointer goes out as it came, with no shared buffer filled, so unlike the enum callbacks
    // this needs no depth count. The list is indexed again on each turn because a callback may
    // change it.
    for (size_t k = 0; k < mImpl->subscribers[reason].size(); ++k) {
        asynParamClient::Impl *client = mImpl->subscribers[reason][k];
        if (client->onPointer)
            client->onPointer(pointer);
    }
    return asynSuccess;
}

namespace {

// Left undefined on purpose for other element types: arrayCallbacks then fails to compile instead
// of sending a wrong type tag.
template <typename T> struct ArrayTypeOf;
template <> struct ArrayTypeOf<epicsInt8> { static const asynParamType value = asynParamInt8Array; };
template <> struct ArrayTypeOf<epicsInt16> { static const asynParamType value = asynParamInt16Array; };
template <> struct ArrayTypeOf<epicsInt32> { static const asynParamType value = asynParamInt32Array; };
template <> struct ArrayTypeOf<epicsFloat32> { static const asynParamType value = asynParamFloat32Array; };
template <> struct ArrayTypeOf<epicsFloat64> { static const asynParamType value = asynParamFloat64Array; };

} // namespace

// The common body of the five doCallbacks...Array methods, which differ only in element type.
// Called with the port lock held.
template <typename T>
asynStatus asynPortDriver::arrayCallbacks(T *value, size_t nElements, int reason)
{
    if (reason < 0 || reason >= getNumParams())
        return asynParamBadIndex;
    // Refers to the driver's own elements and copies none, so the driver must keep them valid and
    // unchanged until this returns.
    asynArrayValue update{ArrayTypeOf<T>::value, value, nElements, mImpl->timeStamp};
    for (size_t k = 0; k < mImpl->subscribers[reason].size(); ++k) {
        asynParamClient::Impl *client = mImpl->subscribers[reason][k];
        if (client->onArray)
            client->onArray(update);
    }
    return asynSuccess;
}

asynStatus asynPortDriver::doCallbacksInt8Array(epicsInt8 *value, size_t nElements, int reason, int addr)
{
    return arrayCallbacks(value, nElements, reason);
}

asynStatus asynPortDriver::doCallbacksInt16Array(epicsInt16 *value, size_t nElements, int reason, int addr)
{
    return arrayCallbacks(value, nElements, reason);
}

asynStatus asynPortDriver::doCallbacksInt32Array(epicsInt32 *value, size_t nElements, int reason, int addr)
{
    return arrayCallbacks(value, nElements, reason);
}

asynStatus asynPortDriver::doCallbacksFloat32Array(epicsFloat32 *value, size_t nElements, int reason,
                                                   int addr)
{
    return arrayCallbacks(value, nElements, reason);
}

asynStatus asynPortDriver::doCallbacksFloat64Array(epicsFloat64 *value, size_t nElements, int reason,
                                                   int addr)
{
    return arrayCallbacks(value, nElements, reason);
}

// ---- default entry points ------------------------------------------------------

// The value's status: the load's when it failed, else the parameter's own; a
// read also carries the port's time stamp.
asynStatus asynPortDriver::readResult(asynUser *pasynUser, asynStatus loaded)
{
    // Set on failure as well, so the record gets a time with the error.
    pasynUser->timestamp = mImpl->timeStamp;
    if (loaded != asynSuccess)
        return loaded;
    // Indexing without a check is sound because a successful load or lookup has already proved the
    // reason to be in range.
    return mImpl->params[pasynUser->reason].status;
}

asynStatus asynPortDriver::readInt32(asynUser *pasynUser, epicsInt32 *value)
{
    // The load runs first, as an argument, and fills *value. When the parameter carries a bad
    // status, the caller thus gets both the last value and that status.
    return readResult(pasynUser, getIntegerParam(0, pasynUser->reason, value));
}

asynStatus asynPortDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    asynStatus status = setIntegerParam(0, pasynUser->reason, value);
    // Publishes whatever is marked, including parameters the driver set earlier without
    // publishing. Writing the value a parameter already has marks nothing, so by itself it causes
    // no callback.
    callParamCallbacks();
    return status;
}

asynStatus asynPortDriver::readInt64(asynUser *pasynUser, epicsInt64 *value)
{
    return readResult(pasynUser, getInteger64Param(0, pasynUser->reason, value));
}

asynStatus asynPortDriver::writeInt64(asynUser *pasynUser, epicsInt64 value)
{
    asynStatus status = setInteger64Param(0, pasynUser->reason, value);
    callParamCallbacks();
    return status;
}

asynStatus asynPortDriver::readFloat64(asynUser *pasynUser, epicsFloat64 *value)
{
    return readResult(pasynUser, getDoubleParam(0, pasynUser->reason, value));
}

asynStatus asynPortDriver::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    asynStatus status = setDoubleParam(0, pasynUser->reason, value);
    callParamCallbacks();
    return status;
}

asynStatus asynPortDriver::readOctet(asynUser *pasynUser, char *value, size_t maxChars, size_t *nActual,
                                     int *eomReason)
{
    Param *p;
    asynStatus status = lookup(*mImpl, 0, pasynUser->reason, asynParamOctet, &p);
    if (status != asynSuccess)
        return status;
    if (!p->defined)
        return asynParamUndefined;
    if (!value || maxChars == 0)
        return asynError;
    // The text and its terminator when there is room; else as much as fits.
    size_t n = std::min(p->octet.size(), maxChars);
    // memcpy takes the text by length, so null characters inside it survive.
    memcpy(value, p->octet.data(), n);
    // A text that fills the buffer exactly has no terminator. \"ready\" with maxChars 5 gives
    // count 5, no terminator and no overflow; with maxChars 4 it gives \"read\" and asynOverflow.
    // Callers must go by *nActual.
    if (n < maxChars)
        value[n] = '\0';
    if (nActual)
        *nActual = n;
    if (eomReason)
        *eomReason = 0;
    return n < p->octet.size() ? asynOverflow : readResult(pasynUser, asynSuccess);
}

asynStatus asynPortDriver::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                      size_t *nActual)
{
    // The text ends at its first null character or at maxChars, whichever comes first, so the
    // caller's buffer needs no terminator. A null pointer writes the empty text.
    size_t n = value ? strnlen(value, maxChars) : 0;
    asynStatus status = setStringParam(0, pasynUser->reason, std::string(value ? value : "", n));
    if (nActual)
        *nActual = status == asynSuccess ? n : 0;
    callParamCallbacks();
    return status;
}

namespace {

// The shared answer of the array reads a driver does not provide: no elements, a message naming
// the port and the call, and asynError.
asynStatus noArrays(asynUser *pasynUser, const char *portName, const char *what, size_t *nIn)
{
    if (nIn)
        *nIn = 0;
    asynSetErrorMessage(pasynUser, "%s: %s is not supported", portName, what);
    return asynError;
}

} // namespace

asynStatus asynPortDriver::readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements, size_t *nIn)
{
    return noArrays(pasynUser, portName, "readInt8Array", nIn);
}

asynStatus asynPortDriver::readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements, size_t *nIn)
{
    return noArrays(pasynUser, portName, "readInt16Array", nIn);
}

asynStatus asynPortDriver::readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements, size_t *nIn)
{
    return noArrays(pasynUser, portName, "readInt32Array", nIn);
}

asynStatus asynPortDriver::readFloat32Array(asynUser *pasynUser, epicsFloat32 *value, size_t nElements,
                                            size_t *nIn)
{
    return noArrays(pasynUser, portName, "readFloat32Array", nIn);
}

asynStatus asynPortDriver::readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                            size_t *nIn)
{
    return noArrays(pasynUser, portName, "readFloat64Array", nIn);
}

asynStatus asynPortDriver::readGenericPointer(asynUser *pasynUser, void *pointer)
{
    asynSetErrorMessage(pasynUser, "%s: readGenericPointer is not supported", portName);
    return asynError;
}

asynStatus asynPortDriver::writeGenericPointer(asynUser *pasynUser, void *pointer)
{
    asynSetErrorMessage(pasynUser, "%s: writeGenericPointer is not supported", portName);
    return asynError;
}

asynStatus asynPortDriver::readEnum(asynUser *pasynUser, char *strings[], int values[], int severities[],
                                    size_t nElements, size_t *nIn)
{
    // The caller's arrays are left untouched, which is why asynParamClient::readEnum presets its
    // name pointers to null.
    if (nIn)
        *nIn = 0;
    return asynError;
}

// Binds a user to the parameter named `drvInfo`: the index stored as its reason is what the
// default reads and writes use from then on. connect() calls this with the port lock held.
asynStatus asynPortDriver::drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                                         size_t *psize)
{
    int index;
    // A null name also fails here, because findParam refuses it; `index` is read only after a
    // successful search.
    if (findParam(0, drvInfo, &index) != asynSuccess) {
        asynSetErrorMessage(pasynUser, "%s: no parameter named %s", portName, drvInfo ? drvInfo : "(null)");
        return asynError;
    }
    pasynUser->reason = index;
    // Lends the library's own copy of the name; the caller must not free it.
    if (pptypeName)
        *pptypeName = mImpl->params[index].name.c_str();
    if (psize)
        *psize = sizeof(index);
    return asynSuccess;
}

asynStatus asynPortDriver::drvUserDestroy(asynUser *pasynUser) { return asynSuccess; }

// ---- time stamps and lock --------------------------------------------------------

asynStatus asynPortDriver::updateTimeStamp()
{
    // One time stamp serves the whole port: later reads and callbacks carry it until it is set
    // again, so a driver updates it before publishing new values.
    epicsTimeGetCurrent(&mImpl->timeStamp);
    return asynSuccess;
}

asynStatus asynPortDriver::updateTimeStamp(epicsTimeStamp *pTimeStamp)
{
    epicsTimeGetCurrent(&mImpl->timeStamp);
    if (pTimeStamp)
        *pTimeStamp = mImpl->timeStamp;
    return asynSuccess;
}

asynStatus asynPortDriver::getTimeStamp(epicsTimeStamp *pTimeStamp)
{
    if (pTimeStamp)
        *pTimeStamp = mImpl->timeStamp;
    return asynSuccess;
}

asynStatus asynPortDriver::setTimeStamp(const epicsTimeStamp *pTimeStamp)
{
    // A null pointer leaves the port's time as it was.
    if (pTimeStamp)
        mImpl->timeStamp = *pTimeStamp;
    return asynSuccess;
}

namespace {

// Port locks the thread holds, of every port, and what waits for them to go.
struct AfterLocks {
    // Counts nested locks too: a thread that locks port A, then port B, has 2 here, and its
    // actions wait until both are released.
    int held = 0;
    // Set while runAfterLocks works through the list, so that an unlock made inside an action does
    // not start a second pass.
    bool running = false;
    bool inlineScans = false; // the thread declared itself (asynAllowInlineScans)
    std::vector<std::pair<void (*)(void *), void *>> actions;
};
thread_local AfterLocks tAfterLocks;

void runAfterLocks(AfterLocks &after)
{
    // An action that locks and unlocks a port arrives here again through unlock(). Returning
    // leaves the rest to the outer loop, which keeps the actions in order and the stack flat.
    if (after.running)
        return;
    after.running = true;
    // By index: an action may take and let go a port lock, and add more.
    for (size_t i = 0; i < after.actions.size(); ++i)
        after.actions[i].first(after.actions[i].second);
    // clear() keeps the capacity, so later rounds on this thread need no new memory unless they
    // queue more than before.
    after.actions.clear();
    after.running = false;
}

} // namespace

// Runs `action` now if this thread holds no port lock, else right after its last one is released,
// on the same thread. `arg` must stay valid until then.
void asynAfterPortLocks(void (*action)(void *), void *arg)
{
    AfterLocks &after = tAfterLocks;
    // During a pass the action is queued even though no lock is held, so it runs after those
    // already waiting.
    if (after.held == 0 && !after.running) {
        action(arg);
        return;
    }
    if (after.actions.capacity() == 0)
        after.actions.reserve(16);
    after.actions.emplace_back(action, arg);
}

int asynInlineScans = 1;

extern "C" {
epicsExportAddress(int, asynInlineScans);
}

bool asynAllowInlineScans()
{
    // The switch is read only here and the answer is kept per thread, so changing asynInlineScans
    // later does not affect a thread until it calls this again.
    tAfterLocks.inlineScans = asynInlineScans != 0;
    return tAfterLocks.inlineScans;
}

bool asynInlineScansAllowed()
{
    const AfterLocks &after = tAfterLocks;
    // Both are needed: the thread must have declared itself, and it must hold no port's lock at
    // this moment.
    return after.inlineScans && after.held == 0;
}

asynStatus asynPortDriver::lock()
{
    mImpl->lock.lock();
    // The mutex is recursive, so only the outermost lock records the owner. The depth needs no
    // atomic, being touched only with the mutex held.
    if (mImpl->lockDepth++ == 0)
        mImpl->lockOwner = std::this_thread::get_id();
    ++tAfterLocks.held;
    return asynSuccess;
}

asynStatus asynPortDriver::unlock()
{
    // Must come before the mutex is released: afterwards another thread may already have stored
    // its own id, which this would wipe out. Only the outermost unlock clears the owner.
    if (--mImpl->lockDepth == 0)
        mImpl->lockOwner = std::thread::id();
    mImpl->lock.unlock();
    AfterLocks &after = tAfterLocks;
    // Checked after the mutex is released, so the actions run with no port lock held and may take
    // one themselves. The count spans ports, so letting go of one while holding another starts
    // nothing.
    if (--after.held == 0 && !after.actions.empty())
        runAfterLocks(after);
    return asynSuccess;
}

// The thread exists exactly when the port was created with ASYN_CANBLOCK.
bool asynPortDriver::canBlock() const { return mImpl->thread != nullptr; }

// ---- reports ----------------------------------------------------------------------

void asynPortDriver::report(FILE *fp, int details)
{
    if (!fp)
        fp = stdout;
    fprintf(fp, "Port: %s\n", portName);
    fprintf(fp, "  parameters: %d, trace mask: 0x%x\n", getNumParams(), mImpl->trace.mask.load());
    if (details >= 1)
        reportParams(fp, details);
}

void asynPortDriver::reportParams(FILE *fp, int details)
{
    if (!fp)
        fp = stdout;
    // asynReport already holds this lock when it gets here through report(); the recursive mutex
    // allows that, and the extra lock covers callers that come without it.
    lock();
    for (size_t i = 0; i < mImpl->params.size(); ++i) {
        const Param &p = mImpl->params[i];
        std::string value;
        if (!p.defined) {
            value = "undefined";
        } else {
            switch (p.type) {
            case asynParamInt32: value = std::to_string(p.i32); break;
            case asynParamInt64: value = std::to_string(p.i64); break;
            case asynParamFloat64: value = kxplatform::formatDouble(p.f64); break;
            case asynParamOctet: value = "\"" + p.octet + "\""; break;
            // The setters here store only the four types above, so array parameters stay undefined
            // and are normally caught by the test before the switch.
            default: value = "undefined"; break;
            }
        }
        fprintf(fp, "  %4zu %-32s %-24s %s\n", i, p.name.c_str(), asynParamTypeName(p.type),
                value.c_str());
    }
    unlock();
}
