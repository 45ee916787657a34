// The client side of a port, as records use it: connection by name, requests
// under the port lock, choices, and the three kinds of subscription.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "asynClient.h"
#include "asynPortDriver.h"
#include "epicsString.h"
#include "testSupport.h"

namespace {

// A port that records how requests reach it.
class ProbePort : public asynPortDriver {
public:
    // The flags argument is 0, without ASYN_CANBLOCK, so the port has no thread of its own and
    // requests run on the thread that makes them.
    explicit ProbePort(const char *name) : asynPortDriver(name, 1, 0, 0, 0, 1, 0, 0)
    {
        createParam("MODE", asynParamInt32, &mode);
        createParam("TEXT", asynParamOctet, &text);
        createParam("FRAME", asynParamGenericPointer, &frame);
        createParam("RATE", asynParamFloat64, &rate);
    }

    // A second thread asks for the port lock while the request runs: it must wait
    // until the request is over. The watch starts only once the probe runs, so
    // a probe the scheduler has not started yet cannot pass for a waiting one.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        // The thread goes into a member and is not joined here: it cannot finish until this
        // request gives up the port lock, so a join at this point would wait for itself. The test
        // joins it after the request. That join must also come before another Int32 write or the
        // port's destruction, since std::thread terminates the program when a joinable thread is
        // overwritten or destroyed.
        probe = std::thread([this] {
            probeRunning = true;
            lock();
            probeGotLock = true;
            unlock();
        });
        probeStarted = kxtest::waitUntil([this] { return probeRunning.load(); }, 10.0);
        // False when the probe did not start within 10 seconds, so a slow machine fails the test
        // instead of passing it. Otherwise the probe gets 50 ms in which it must not obtain the
        // lock.
        lockHeldDuringWrite = probeStarted && kxtest::nothingHappensFor([this] { return probeGotLock.load(); }, 0.05);
        // The base class stores the value, which is what lets a later readInt32 return it.
        return asynPortDriver::writeInt32(pasynUser, value);
    }

    asynStatus readEnum(asynUser *pasynUser, char *strings[], int values[], int severities[],
                        size_t nElements, size_t *nIn) override
    {
        // Parameters other than MODE take the base class path, which the tests expect to end in
        // asynError.
        if (pasynUser->reason != mode)
            return asynPortDriver::readEnum(pasynUser, strings, values, severities, nElements, nIn);
        const char *names[] = {"Off", "On", "Auto"};
        // The arrays belong to the caller and hold nElements entries, so the count is cut to fit:
        // room for 2 gives Off and On, room for 10 gives all three.
        size_t n = nElements < 3 ? nElements : 3;
        for (size_t i = 0; i < n; ++i) {
            // epicsStrDup allocates, so each entry is a heap copy whose ownership goes out with
            // the array; nothing in this method frees it.
            strings[i] = epicsStrDup(names[i]);
            // The values are 0, 10 and 20, not 0, 1 and 2, so a client that hands back the index
            // in place of the value is caught.
            values[i] = static_cast<int>(i * 10);
            severities[i] = i == 2 ? 1 : 0;
        }
        *nIn = n;
        return asynSuccess;
    }

    int mode, text, frame, rate;
    bool probeStarted = false;
    bool lockHeldDuringWrite = false;
    // Atomic because the probe thread sets these two while the thread running the request polls
    // them. The plain flags above are written by the requesting thread alone.
    std::atomic<bool> probeRunning{false};
    std::atomic<bool> probeGotLock{false};
    std::thread probe;
};

TEST(ClientApiTest, ConnectBindsReasonAndType)
{
    ProbePort port("clientConnect");
    std::string error;
    // The client's reason must be the index createParam gave RATE, and its type comes from the
    // parameter, as the caller names neither.
    auto client = asynParamClient::connect("clientConnect", "RATE", &error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(port.rate, client->reason());
    EXPECT_EQ(asynParamFloat64, client->type());
    EXPECT_EQ(&port, client->port());
    EXPECT_EQ(port.pasynUserSelf->trace, client->user()->trace) << "the client traces through its port";
}

TEST(ClientApiTest, ConnectFailuresSayWhy)
{
    ProbePort port("clientFailures");
    struct Case {
        const char *port;
        const char *param;
        const char *mentions;
    } cases[] = {
        {"clientFailures", "NO_SUCH_PARAM", "NO_SUCH_PARAM"},
        {"noSuchPort", "MODE", "noSuchPort"},
    };
    // One row has a good port with a bad parameter, the other a bad port with a good parameter.
    // The message has to contain the name that was at fault, so the two failures can be told
    // apart.
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(asynParamClient::connect(c.port, c.param, &error)) << c.port << " " << c.param;
        EXPECT_NE(std::string::npos, error.find(c.mentions)) << c.port << " " << c.param << ": " << error;
    }
}

TEST(ClientApiTest, RequestsRunUnderThePortLock)
{
    ProbePort port("clientLock");
    auto client = asynParamClient::connect("clientLock", "MODE");
    ASSERT_TRUE(client);
    EXPECT_EQ(asynSuccess, client->writeInt32(3));
    // The write has returned and released the lock, so the probe can now finish. Joining first
    // makes the later probeGotLock check final rather than a race.
    port.probe.join();
    EXPECT_TRUE(port.probeStarted);
    EXPECT_TRUE(port.lockHeldDuringWrite);
    EXPECT_TRUE(port.probeGotLock) << "the probe took the lock once the request was over";
    epicsInt32 v = 0;
    EXPECT_EQ(asynSuccess, client->readInt32(&v));
    EXPECT_EQ(3, v);
}

TEST(ClientApiTest, TypedRequestsAndTheirFailures)
{
    ProbePort port("clientTyped");
    auto rate = asynParamClient::connect("clientTyped", "RATE");
    auto text = asynParamClient::connect("clientTyped", "TEXT");
    ASSERT_TRUE(rate && text);
    epicsFloat64 d = -1;
    // RATE has no value yet. The read reports that and must leave the output alone, which the
    // starting value of -1 makes visible.
    EXPECT_EQ(asynParamUndefined, rate->readFloat64(&d));
    EXPECT_EQ(-1, d);
    EXPECT_EQ(asynSuccess, rate->writeFloat64(2.5));
    EXPECT_EQ(asynSuccess, rate->readFloat64(&d));
    EXPECT_EQ(2.5, d);
    epicsInt32 i = 0;
    // RATE is Float64, and a read through the wrong type is refused, not converted.
    EXPECT_EQ(asynParamWrongType, rate->readInt32(&i));

    // Longer than any first guess of a buffer.
    std::string longText(5000, 'x');
    EXPECT_EQ(asynSuccess, text->writeOctet(longText));
    std::string back;
    EXPECT_EQ(asynSuccess, text->readOctet(&back));
    EXPECT_EQ(longText, back);
}

TEST(ClientApiTest, ReadEnumGivesChoicesAndDefaultFails)
{
    ProbePort port("clientEnum");
    auto mode = asynParamClient::connect("clientEnum", "MODE");
    auto rate = asynParamClient::connect("clientEnum", "RATE");
    std::vector<asynEnumChoice> choices;
    ASSERT_EQ(asynSuccess, mode->readEnum(&choices));
    ASSERT_EQ(3u, choices.size());
    EXPECT_EQ("Auto", choices[2].name);
    EXPECT_EQ(20, choices[2].value);
    EXPECT_EQ(1, choices[2].severity);
    // The second argument limits how many choices are asked for. The vector still holds three from
    // the read above, so a size of 2 also shows that old entries are dropped.
    ASSERT_EQ(asynSuccess, mode->readEnum(&choices, 2)) << "room for two only";
    EXPECT_EQ(2u, choices.size());
    EXPECT_EQ(asynError, rate->readEnum(&choices));
}

TEST(ClientApiTest, EnumAndPointerCallbacksReachSubscribersOfThatParameter)
{
    ProbePort port("clientCallbacks");
    // Two clients on each parameter, so that delivery to just the first subscriber would show.
    auto modeA = asynParamClient::connect("clientCallbacks", "MODE");
    auto modeB = asynParamClient::connect("clientCallbacks", "MODE");
    auto frameA = asynParamClient::connect("clientCallbacks", "FRAME");
    auto frameB = asynParamClient::connect("clientCallbacks", "FRAME");
    std::vector<std::string> namesA, namesB;
    modeA->subscribeEnum([&](const std::vector<asynEnumChoice> &c) {
        for (auto &x : c)
            namesA.push_back(x.name);
    });
    // at(0) throws on an empty list, where an index would read past the end.
    modeB->subscribeEnum([&](const std::vector<asynEnumChoice> &c) { namesB.push_back(c.at(0).name); });
    int pointerCalls = 0;
    void *seen = nullptr;
    std::thread::id callbackThread;
    frameA->subscribeGenericPointer([&](void *p) {
        ++pointerCalls;
        seen = p;
        callbackThread = std::this_thread::get_id();
    });
    frameB->subscribeGenericPointer([&](void *) { ++pointerCalls; });

    {
        // The arrays need to live only for the call.
        std::string one = "One", two = "Two";
        char *strings[] = {&one[0], &two[0]};
        int values[] = {1, 2};
        int severities[] = {0, 0};
        // The driver side calls the doCallbacks methods with the port lock held, and so does this
        // test.
        port.lock();
        EXPECT_EQ(asynSuccess, port.doCallbacksEnum(strings, values, severities, 2, port.mode, 0));
        port.unlock();
    }
    // The strings behind the pointers are gone by now, so these names must be copies made during
    // the callback.
    EXPECT_EQ((std::vector<std::string>{"One", "Two"}), namesA);
    EXPECT_EQ((std::vector<std::string>{"One"}), namesB);

    int payload = 0;
    port.lock();
    EXPECT_EQ(asynSuccess, port.doCallbacksGenericPointer(&payload, port.frame, 0));
    port.unlock();
    // One call for each FRAME subscriber. The counter needs no atomic because callbacks run on the
    // thread that calls doCallbacksGenericPointer, as checked below.
    EXPECT_EQ(2, pointerCalls) << "every subscriber before the call returns";
    EXPECT_EQ(&payload, seen);
    EXPECT_EQ(std::this_thread::get_id(), callbackThread);

    frameB->unsubscribeAll();
    port.lock();
    // Only frameA is still subscribed, so this call takes the count from 2 to 3, and the call on
    // MODE adds nothing.
    port.doCallbacksGenericPointer(&payload, port.frame, 0);
    port.doCallbacksGenericPointer(&payload, port.mode, 0); // no pointer clients on MODE
    port.unlock();
    EXPECT_EQ(3, pointerCalls);
}

TEST(ClientApiTest, WritesPublishToOtherClients)
{
    ProbePort port("clientPublish");
    auto writer = asynParamClient::connect("clientPublish", "TEXT");
    auto reader = asynParamClient::connect("clientPublish", "TEXT");
    std::vector<std::string> seen;
    reader->subscribeValue([&](const asynParamValue &v) {
        EXPECT_EQ(asynParamOctet, v.type);
        seen.push_back(v.octet);
    });
    writer->writeOctet("first");
    // Writing the value already stored does not publish again: three writes give two entries in
    // seen.
    writer->writeOctet("first");
    writer->writeOctet("second");
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), seen);
}

TEST(ClientApiTest, ClientOutlivingItsPortFailsCleanly)
{
    // Held by pointer so that the port can be destroyed while the client is still in scope.
    auto port = std::make_unique<ProbePort>("clientOutlives");
    auto client = asynParamClient::connect("clientOutlives", "MODE");
    ASSERT_TRUE(client);
    // A subscription is live when the port goes away, so the port's teardown and the client's
    // later destruction both have to cope with it.
    client->subscribeValue([](const asynParamValue &) {});
    port.reset();
    EXPECT_EQ(nullptr, findAsynPortDriver("clientOutlives"));
    EXPECT_EQ(asynDisconnected, client->writeInt32(1));
}

TEST(ClientApiTest, RegistryKeepsTheFirstPortOfAName)
{
    ProbePort first("clientDuplicate");
    ProbePort second("clientDuplicate");
    // The second port is constructed and keeps its name, but a lookup by name still gives the
    // first.
    EXPECT_EQ(&first, findAsynPortDriver("clientDuplicate"));
    EXPECT_STREQ("clientDuplicate", second.portName);
}


// A port that can block: where each entry point ran, and a request that holds
// the port's thread until the test lets it go.
class BlockingPort : public asynPortDriver {
public:
    BlockingPort(const char *name, int priority, int stackSize)
        : asynPortDriver(name, 1, 0, 0, ASYN_CANBLOCK, 1, priority, stackSize)
    {
        createParam("VALUE", asynParamInt32, &value);
        createParam("TEXT", asynParamOctet, &text);
        setIntegerParam(value, 3);
    }

    asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                             size_t *psize) override
    {
        // Connecting by name goes through this call, so each connect leaves an entry in calls
        // ahead of the client's requests.
        note("drvUserCreate");
        return asynPortDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
    }
    asynStatus readInt32(asynUser *pasynUser, epicsInt32 *v) override
    {
        note("readInt32");
        return asynPortDriver::readInt32(pasynUser, v);
    }
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 v) override
    {
        note("writeInt32");
        return asynPortDriver::writeInt32(pasynUser, v);
    }
    asynStatus writeOctet(asynUser *pasynUser, const char *v, size_t n, size_t *nActual) override
    {
        note("writeOctet");
        return asynPortDriver::writeOctet(pasynUser, v, n, nActual);
    }
    asynStatus readEnum(asynUser *pasynUser, char *strings[], int values[], int severities[],
                        size_t nElements, size_t *nIn) override
    {
        note("readEnum");
        return asynPortDriver::readEnum(pasynUser, strings, values, severities, nElements, nIn);
    }

    void note(const char *what)
    {
        // Linux limits a thread name to 15 characters plus the terminator, so 32 bytes are enough.
        // A test that compares threadName with the port name needs a name no longer than that;
        // "blockingPort" has 12.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // A mutex of its own, not the port lock, guards calls: the port's thread appends while a
        // test reads from another thread.
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(Call{what, std::this_thread::get_id(), name});
    }

    struct Call {
        std::string what;
        std::thread::id thread;
        std::string threadName;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    int value, text;
};

TEST(ClientApiTest, RequestsOfABlockingPortRunOnItsOwnThread)
{
    BlockingPort port("blockingPort", 0, 0);
    EXPECT_TRUE(port.canBlock());
    auto client = asynParamClient::connect("blockingPort", "VALUE");
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->canBlock());
    auto text = asynParamClient::connect("blockingPort", "TEXT");
    ASSERT_TRUE(text);
    epicsInt32 v = 0;
    EXPECT_EQ(asynSuccess, client->writeInt32(8));
    EXPECT_EQ(asynSuccess, client->readInt32(&v)) << "the caller waits for the answer";
    EXPECT_EQ(8, v);
    // The base class offers no choices, hence asynError. The call matters for its entry in calls,
    // which shows on which thread it ran.
    EXPECT_EQ(asynError, client->readEnum(nullptr));
    EXPECT_EQ(asynSuccess, text->writeOctet("x"));

    std::lock_guard<std::mutex> guard(port.mutex);
    std::vector<std::string> order;
    for (const auto &call : port.calls) {
        order.push_back(call.what);
        EXPECT_NE(std::this_thread::get_id(), call.thread) << call.what << " ran on the caller's thread";
        // Comparing each entry with the first proves a single thread for everything, including the
        // two connects.
        EXPECT_EQ(port.calls[0].thread, call.thread) << call.what << " ran on a second thread";
        EXPECT_EQ("blockingPort", call.threadName) << call.what;
    }
    EXPECT_EQ((std::vector<std::string>{"drvUserCreate", "drvUserCreate", "writeInt32", "readInt32",
                                        "readEnum", "writeOctet"}),
              order);
}

TEST(ClientApiTest, QueuedRequestsRunInOrderWhileTheCallerGoesOn)
{
    BlockingPort port("queuedPort", 20, 1 << 20);
    auto client = asynParamClient::connect("queuedPort", "VALUE");
    ASSERT_TRUE(client);
    std::mutex gate;
    // Locked before anything is queued, so the first request is sure to block when it runs.
    std::unique_lock<std::mutex> closed(gate);
    std::vector<int> ran;
    std::atomic<int> done{0};
    // The first request holds the port's thread until the gate opens; the caller
    // is not held with it.
    ASSERT_TRUE(client->queueRequest([&] {
        std::lock_guard<std::mutex> wait(gate);
        ran.push_back(0);
        ++done;
    }));
    // i is captured by value because these requests run after the loop has moved on.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(client->queueRequest([&, i] {
            epicsInt32 v = 0;
            // A request uses the client's reads and writes directly.
            EXPECT_EQ(asynSuccess, client->writeInt32(i * 10));
            EXPECT_EQ(asynSuccess, client->readInt32(&v));
            ran.push_back(v);
            ++done;
        }));
    // The first request is stuck at the gate and the others wait behind it, so nothing can have
    // finished.
    EXPECT_EQ(0, done.load());
    closed.unlock();
    kxtest::waitUntil([&] { return done >= 4; }, 5.0);
    // Each request appends to ran before it raises done, so a count of 4 means that ran is
    // complete and can be read without a lock.
    ASSERT_EQ(4, done.load());
    EXPECT_EQ((std::vector<int>{0, 10, 20, 30}), ran);
}

TEST(ClientApiTest, CallersHoldingThePortLockAndNonBlockingPortsRunRequestsAtOnce)
{
    BlockingPort blocking("lockedPort", 0, 0);
    auto client = asynParamClient::connect("lockedPort", "VALUE");
    ASSERT_TRUE(client);
    // A callback or a driver thread holds the lock: waiting for the port's thread
    // would wait for itself.
    blocking.lock();
    EXPECT_EQ(asynSuccess, client->writeInt32(5));
    blocking.unlock();
    {
        std::lock_guard<std::mutex> guard(blocking.mutex);
        ASSERT_FALSE(blocking.calls.empty());
        // Only the last entry is checked, because the connect before it was recorded from the
        // port's own thread.
        EXPECT_EQ(std::this_thread::get_id(), blocking.calls.back().thread);
    }

    ProbePort plain("plainPort");
    EXPECT_FALSE(plain.canBlock());
    auto plainClient = asynParamClient::connect("plainPort", "MODE");
    ASSERT_TRUE(plainClient);
    // A default id matches no running thread, so the comparison below fails if the request has not
    // run yet.
    std::thread::id ranOn;
    ASSERT_TRUE(plainClient->queueRequest([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(std::this_thread::get_id(), ranOn) << "ran before queueRequest returned";
}

} // namespace
