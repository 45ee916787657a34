// I/O Intr records of one port in an IOC of this process: the records one
// callParamCallbacks gives values to are processed by one callback request,
// and none is left behind when base's callback
// queue is full as the values arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include <callback.h>
#include <dbAccess.h>
#include <epicsEvent.h>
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

epicsInt32 valueOf(int i)
{
    DBADDR addr;
    std::string name = "B:V" + std::to_string(i);
    if (dbNameToAddr(name.c_str(), &addr) != 0)
        return -1;
    epicsInt32 value = -1;
    long n = 1;
    dbGetField(&addr, DBR_LONG, &value, nullptr, &n, nullptr);
    return value;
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
