// I/O Intr records of one port in an IOC of this process: the records one
// callParamCallbacks gives values to are processed by one callback request,
// and none is left behind when base's callback
// queue is full as the values arrive. A thread that declared itself able to
// scan inline processes them itself, unless the lane has a runner already.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include <callback.h>
#include <dbAccess.h>
#include <epicsEvent.h>
#include <epicsThread.h>
#include <iocInit.h>

#include "asynPortDriver.h"

extern "C" int intrBatchTest_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const int kRecords = 6;

class BatchPort : public asynPortDriver {
public:
    BatchPort() : asynPortDriver("BATCH", 1, asynInt32Mask, asynInt32Mask, 0, 1, 0, 0)
    {
        for (int i = 0; i < kRecords; i++)
            createParam(("V" + std::to_string(i)).c_str(), asynParamInt32, &mParams[i]);
        publish(0, kRecords);
    }
    // Parameters [0, count) take frame * 100 + their index, in one callback.
    void publish(int frame, int count)
    {
        lock();
        for (int i = 0; i < count; i++)
            setIntegerParam(mParams[i], frame * 100 + i);
        callParamCallbacks();
        unlock();
    }

private:
    int mParams[kRecords];
};

BatchPort *gPort = nullptr;

// Records of CHAIN: C:V (I/O Intr) forward-links C:W, which writes V's value
// into W of the same port, whose read-back C:W_RBV (I/O Intr) follows; C:W
// forward-links C:G, which writes it into GATE, whose read-back is C:G_RBV.
// C:X is a plain I/O Intr input.
class ChainPort : public asynPortDriver {
public:
    ChainPort() : asynPortDriver("CHAIN", 1, asynInt32Mask, asynInt32Mask, 0, 1, 0, 0)
    {
        createParam("V", asynParamInt32, &mV);
        createParam("X", asynParamInt32, &mX);
        createParam("W", asynParamInt32, &mW);
        publish(0);
        lock();
        setIntegerParam(mW, 0);
        callParamCallbacks();
        unlock();
    }
    void publish(int value)
    {
        lock();
        setIntegerParam(mV, value);
        setIntegerParam(mX, value);
        callParamCallbacks();
        unlock();
    }

private:
    int mV, mX, mW;
};

// A write to G waits, while armed, until the test lets it go: it holds the
// thread that processes C:G inside the lane's batch.
class GatePort : public asynPortDriver {
public:
    GatePort() : asynPortDriver("GATE", 1, asynInt32Mask, asynInt32Mask, 0, 1, 0, 0)
    {
        createParam("G", asynParamInt32, &mG);
        setIntegerParam(mG, 0);
    }
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        if (armed.exchange(false)) {
            epicsEventSignal(inside);
            epicsEventMustWait(release);
        }
        return asynPortDriver::writeInt32(pasynUser, value);
    }
    std::atomic<bool> armed{false};
    epicsEventId inside = epicsEventMustCreate(epicsEventEmpty);
    epicsEventId release = epicsEventMustCreate(epicsEventEmpty);

private:
    int mG;
};

ChainPort *gChain = nullptr;
GatePort *gGate = nullptr;

// A publisher of its own, an EPICS thread as a driver's are (base keeps what
// it learns of a thread that processes records for the thread's life, so
// other threads would leak it). Joined at the end of its scope.
class Publisher : public epicsThreadRunable {
public:
    explicit Publisher(std::function<void()> work)
        : mWork(std::move(work)), mThread(*this, "publisher", epicsThreadGetStackSize(epicsThreadStackMedium))
    {
        mThread.start();
    }
    ~Publisher() override { join(); }
    // exitWait alone would cancel a thread that has not begun yet.
    void join()
    {
        mDone.wait();
        mDone.signal();
        mThread.exitWait();
    }

private:
    void run() override
    {
        mWork();
        mDone.signal();
    }
    std::function<void()> mWork;
    epicsEvent mDone;
    epicsThread mThread;
};

// Runs `publication` on a thread of its own that declared itself able to scan
// inline first; returns when the publication has returned.
void onInlineThread(const std::function<void()> &publication)
{
    Publisher thread([&] {
        asynAllowInlineScans();
        publication();
    });
}

// Holds the low-priority callback thread until released, so that requests
// pile up in its queue. One for the whole program: its events outlive every
// callback that waits on them.
struct Blocker {
    CALLBACK callback{};
    epicsEventId running = epicsEventMustCreate(epicsEventEmpty);
    epicsEventId release = epicsEventMustCreate(epicsEventEmpty);
    static void run(CALLBACK *pcb)
    {
        void *user;
        callbackGetUser(user, pcb);
        Blocker *self = static_cast<Blocker *>(user);
        epicsEventSignal(self->running);
        epicsEventMustWait(self->release);
    }
    void hold()
    {
        callbackSetCallback(run, &callback);
        callbackSetUser(this, &callback);
        callbackSetPriority(priorityLow, &callback);
        ASSERT_EQ(callbackRequest(&callback), 0);
        epicsEventMustWait(running);
    }
    void let() { epicsEventSignal(release); }
} gBlocker;

void nothing(CALLBACK *) {}

// Queues up to `count` empty callbacks on the held thread; how many went in.
int fill(int count)
{
    static CALLBACK fillers[4096];
    int queued = 0;
    for (; queued < count && queued < 4096; queued++) {
        callbackSetCallback(nothing, &fillers[queued]);
        callbackSetPriority(priorityLow, &fillers[queued]);
        if (callbackRequest(&fillers[queued]) != 0)
            break;
    }
    return queued;
}

int usedLow()
{
    callbackQueueStats stats{};
    callbackQueueStatus(0, &stats);
    return stats.numUsed[priorityLow];
}

epicsInt32 valueOf(const std::string &name)
{
    DBADDR addr;
    if (dbNameToAddr(name.c_str(), &addr) != 0)
        return -1;
    epicsInt32 value = -1;
    long n = 1;
    dbGetField(&addr, DBR_LONG, &value, nullptr, &n, nullptr);
    return value;
}

epicsInt32 valueOf(int i) { return valueOf("B:V" + std::to_string(i)); }

// Waits until record `name` shows `value`; true when it does.
bool shows(const std::string &name, epicsInt32 value)
{
    for (int tries = 0; tries < 500; tries++) {
        if (valueOf(name) == value)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until records [0, count) show `frame`; true when they do.
bool shows(int frame, int count)
{
    for (int tries = 0; tries < 500; tries++) {
        bool all = true;
        for (int i = 0; i < count && all; i++)
            all = valueOf(i) == frame * 100 + i;
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int gCapacity = 0; // the low-priority queue's free entries with its thread held

} // namespace

TEST(IntrBatch, ThePublicationOfARecordsValuesTakesOneQueueEntry)
{
    Blocker &blocker = gBlocker;
    blocker.hold();
    const int before = usedLow();
    gPort->publish(1, kRecords);
    EXPECT_EQ(usedLow() - before, 1) << "every record of the publication took a queue entry of its own";
    blocker.let();
    EXPECT_TRUE(shows(1, kRecords));
}

TEST(IntrBatch, RecordsOfAPublicationThatFindsOneFreeEntryAllTakeTheirValues)
{
    Blocker &blocker = gBlocker;
    blocker.hold();
    ASSERT_GT(gCapacity, 1);
    ASSERT_EQ(fill(gCapacity - 1), gCapacity - 1);
    gPort->publish(2, kRecords);
    blocker.let();
    EXPECT_TRUE(shows(2, kRecords)) << "records whose scan found the queue full were left with old values";
}

TEST(IntrBatch, RecordsOfAPublicationThatFindsTheQueueFullGoWithTheNextOne)
{
    Blocker &blocker = gBlocker;
    blocker.hold();
    const int filled = fill(gCapacity + 10);
    ASSERT_EQ(filled, gCapacity);
    gPort->publish(3, kRecords);
    blocker.let();
    // The next publication changes one parameter alone; every record of the
    // full queue's publication goes with it.
    for (int tries = 0; tries < 500 && usedLow() > 0; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gPort->publish(4, 1);
    EXPECT_TRUE(shows(4, 1));
    for (int i = 1; i < kRecords; i++)
        EXPECT_EQ(valueOf(i), 300 + i) << "record B:V" << i << " lost its value";
}

TEST(IntrBatch, ADeclaredThreadProcessesItsRecordsItselfUnlessTheIocSwitchedItOff)
{
    struct Case {
        const char *publisher;
        bool declared;
        int inlineScans;
        bool inlineExpected;
    };
    const Case cases[] = {
        {"a thread that declared itself", true, 1, true},
        {"a thread that did not declare itself", false, 1, false},
        {"a declared thread with asynInlineScans 0", true, 0, false},
    };
    int frame = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.publisher);
        frame++;
        Blocker &blocker = gBlocker;
        blocker.hold();
        asynInlineScans = c.inlineScans;
        Publisher([&] {
            EXPECT_EQ(c.declared && asynAllowInlineScans(), c.inlineExpected);
            gPort->publish(frame, kRecords);
        }).join();
        asynInlineScans = 1;
        // Inline, the records have their values when the publication returns.
        for (int i = 0; i < kRecords; i++)
            EXPECT_EQ(valueOf(i), c.inlineExpected ? frame * 100 + i : (frame - 1) * 100 + i)
                << "record B:V" << i;
        blocker.let();
        EXPECT_TRUE(shows(frame, kRecords));
    }
}

TEST(IntrBatch, AnInlineRecordsForwardLinkWritesTheSamePortAndItsReadBackFollowsOnTheCallbackThread)
{
    Blocker &blocker = gBlocker;
    blocker.hold();
    onInlineThread([] { gChain->publish(21); });
    // C:W wrote W of CHAIN on the publishing thread, and C:G wrote GATE.
    EXPECT_EQ(valueOf("C:W"), 21);
    EXPECT_EQ(valueOf("C:G"), 21);
    // What the records published while being processed, to their own port or
    // another, waits for the callback thread: records that feed each other
    // never keep the publishing thread.
    EXPECT_NE(valueOf("C:W_RBV"), 21);
    EXPECT_NE(valueOf("C:G_RBV"), 21);
    blocker.let();
    EXPECT_TRUE(shows("C:W_RBV", 21));
    EXPECT_TRUE(shows("C:G_RBV", 21));
}

TEST(IntrBatch, APublicationWhileTheCallbackThreadRunsTheLaneWaitsForItsRunInOrder)
{
    // The callback thread runs C:V's batch and waits inside C:G's write.
    gGate->armed = true;
    gChain->publish(31);
    ASSERT_EQ(epicsEventWaitWithTimeout(gGate->inside, 10.0), epicsEventOK);
    // A declared thread's publication only joins the lane: it returns with the
    // records untouched (never a second runner, never ahead of the first).
    epicsEvent published;
    Publisher publisher([&] {
        asynAllowInlineScans();
        gChain->publish(32);
        published.signal();
    });
    EXPECT_TRUE(published.wait(10.0)) << "the publication waited for the lane's runner";
    EXPECT_NE(valueOf("C:X"), 32) << "processed while the callback thread still ran the lane";
    epicsEventSignal(gGate->release);
    publisher.join();
    EXPECT_TRUE(shows("C:X", 32));
    EXPECT_TRUE(shows("C:W_RBV", 32));
    EXPECT_EQ(valueOf("C:G"), 32);
    EXPECT_TRUE(shows("C:G_RBV", 32));
}

TEST(IntrBatch, PublicationsOfADeclaredThreadAndOthersAtOnceLeaveEveryRecordWithTheLastValue)
{
    // Lanes change hands between inline runs and the callback thread all the
    // time; each record ends with the value published last.
    std::atomic<bool> stop{false};
    Publisher other([&] {
        for (int frame = 40; !stop; frame = frame == 48 ? 40 : frame + 1)
            gPort->publish(frame, kRecords);
    });
    onInlineThread([] {
        for (int frame = 50; frame < 2050; frame++) {
            gPort->publish(frame % 1000, kRecords);
            gChain->publish(frame);
        }
    });
    stop = true;
    other.join();
    gPort->publish(60, kRecords);
    EXPECT_TRUE(shows(60, kRecords));
    EXPECT_TRUE(shows("C:W_RBV", 2049));
    EXPECT_EQ(valueOf("C:X"), 2049);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    for (const char *v : {"EPICS_CAS_INTF_ADDR_LIST", "EPICS_CAS_BEACON_ADDR_LIST", "EPICS_CA_ADDR_LIST",
                          "EPICS_PVAS_INTF_ADDR_LIST", "EPICS_PVA_ADDR_LIST"})
        setenv(v, "127.0.0.1", 1);
    for (const char *v :
         {"EPICS_CAS_AUTO_BEACON_ADDR_LIST", "EPICS_CA_AUTO_ADDR_LIST", "EPICS_PVA_AUTO_ADDR_LIST"})
        setenv(v, "NO", 1);
    if (dbLoadDatabase(KX_TEST_DBD, nullptr, nullptr) != 0 ||
        intrBatchTest_registerRecordDeviceDriver(pdbbase) != 0) {
        fprintf(stderr, "cannot load %s\n", KX_TEST_DBD);
        return 1;
    }
    gPort = new BatchPort();
    gChain = new ChainPort();
    gGate = new GatePort();
    char path[] = "/tmp/kx-intr-batch-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 1;
    std::string db;
    for (int i = 0; i < kRecords; i++)
        db += "record(longin, \"B:V" + std::to_string(i) +
              "\") {\n  field(DTYP, \"asynInt32\")\n"
              "  field(INP, \"@asyn(BATCH,0)V" +
              std::to_string(i) +
              "\")\n  field(SCAN, \"I/O Intr\")\n"
              "  field(TSE, \"-2\")\n}\n";
    db += "record(longin, \"C:V\") {\n  field(DTYP, \"asynInt32\")\n  field(INP, \"@asyn(CHAIN,0)V\")\n"
          "  field(SCAN, \"I/O Intr\")\n  field(FLNK, \"C:W\")\n}\n"
          "record(longin, \"C:X\") {\n  field(DTYP, \"asynInt32\")\n  field(INP, \"@asyn(CHAIN,0)X\")\n"
          "  field(SCAN, \"I/O Intr\")\n}\n"
          "record(longout, \"C:W\") {\n  field(DTYP, \"asynInt32\")\n  field(OUT, \"@asyn(CHAIN,0)W\")\n"
          "  field(OMSL, \"closed_loop\")\n  field(DOL, \"C:V\")\n  field(FLNK, \"C:G\")\n}\n"
          "record(longin, \"C:W_RBV\") {\n  field(DTYP, \"asynInt32\")\n  field(INP, \"@asyn(CHAIN,0)W\")\n"
          "  field(SCAN, \"I/O Intr\")\n}\n"
          "record(longout, \"C:G\") {\n  field(DTYP, \"asynInt32\")\n  field(OUT, \"@asyn(GATE,0)G\")\n"
          "  field(OMSL, \"closed_loop\")\n  field(DOL, \"C:W\")\n}\n"
          "record(longin, \"C:G_RBV\") {\n  field(DTYP, \"asynInt32\")\n  field(INP, \"@asyn(GATE,0)G\")\n"
          "  field(SCAN, \"I/O Intr\")\n}\n";
    if (write(fd, db.data(), db.size()) != static_cast<ssize_t>(db.size()))
        return 1;
    close(fd);
    callbackSetQueueSize(64);
    const bool loaded = dbLoadRecords(path, nullptr) == 0 && iocInit() == 0;
    unlink(path);
    if (!loaded)
        return 1;
    {
        gBlocker.hold();
        gCapacity = fill(4096);
        gBlocker.let();
        for (int tries = 0; tries < 500 && usedLow() > 0; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return RUN_ALL_TESTS();
}
