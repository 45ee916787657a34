// The image channel on a live port, read through its pvAccess provider in this
// process (no network): every frame reaches a monitor in order and in the
// port's own memory, a stalled channel drops and counts instead of stalling the
// port, the least time between updates holds, and ending the channel gives
// every frame back. The shell command's argument checks are here too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <pv/pvData.h>
#include <pva/client.h>

#include "pvaImageChannel.h"
#include "pvaImageCommand.h"
#include "testArrayPort.h"
#include "testSupport.h"

namespace pvd = epics::pvData;

namespace {

class ImageChannelTest : public ::testing::Test {
protected:
    static int nextPort;
    std::string portName = "PVAT" + std::to_string(nextPort++);
    TestArrayPort port{portName};
    pvas::StaticProvider provider{"test"};
    pvac::ClientProvider client{provider.provider()};

    std::unique_ptr<PvaImageChannel> open(double minTime = 0, unsigned int depth = 4)
    {
        std::string error;
        auto channel = PvaImageChannel::create(provider, portName, "T:Image", minTime, depth, &error);
        EXPECT_TRUE(channel) << error;
        return channel;
    }

    static int uniqueIdOf(const pvd::PVStructure &value) { return value.getSubFieldT<pvd::PVInt>("uniqueId")->get(); }
};

int ImageChannelTest::nextPort = 0;

TEST_F(ImageChannelTest, MonitorReceivesEveryFrameInOrderInThePortsMemory)
{
    auto channel = open();
    pvac::MonitorSync monitor = client.connect("T:Image").monitor();
    // The first update is the empty value the channel opens with.
    ASSERT_TRUE(monitor.wait(5.0));
    ASSERT_TRUE(monitor.poll());
    EXPECT_EQ(monitor.root->getSubFieldT<pvd::PVUnion>("value")->getSelectedIndex(), pvd::PVUnion::UNDEFINED_INDEX);
    while (monitor.poll()) {
    }

    struct Case {
        NDDataType_t type;
        NDColorMode_t color;
        size_t width, height;
        const char *member;
        size_t ndims;
    };
    const Case cases[] = {
        {NDUInt8, NDColorModeMono, 64, 48, "ubyteValue", 2},
        {NDUInt16, NDColorModeMono, 32, 16, "ushortValue", 2},
        {NDUInt8, NDColorModeRGB1, 20, 10, "ubyteValue", 3},
        {NDUInt8, NDColorModeBayer, 64, 48, "ubyteValue", 2},
    };
    int id = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.member + std::string(" ") + std::to_string(k.ndims));
        for (int repeat = 0; repeat < 3; ++repeat) {
            ++id;
            NDArray *frame = port.makeFrame(k.type, k.color, k.width, k.height, id);
            port.publish(frame);
            ASSERT_TRUE(monitor.wait(5.0)) << "frame " << id;
            ASSERT_TRUE(monitor.poll());
            const pvd::PVStructure &v = *monitor.root;
            EXPECT_EQ(uniqueIdOf(v), id);
            const pvd::PVUnion &u = *v.getSubFieldT<pvd::PVUnion>("value");
            EXPECT_EQ(u.getSelectedFieldName(), k.member);
            pvd::shared_vector<const void> data;
            std::static_pointer_cast<const pvd::PVScalarArray>(u.get())->getAs(data);
            EXPECT_EQ(data.data(), frame->pData) << "the client's value must be the port's frame, not a copy";
            EXPECT_EQ(data.size(), frame->getTotalBytes());
            EXPECT_EQ(v.getSubFieldT<pvd::PVStructureArray>("dimension")->view().size(), k.ndims);
            EXPECT_EQ(v.getSubFieldT<pvd::PVStructureArray>("attribute")->view().size(), 2u);
            EXPECT_FALSE(monitor.poll()) << "one update per frame";
            frame->release();
        }
    }
    EXPECT_EQ(channel->counts().published, static_cast<unsigned long long>(id));
    EXPECT_EQ(channel->counts().dropped, 0u);
}

// A monitor callback that blocks holds up the channel's thread (pvAccess runs
// it there, inside the post); the port must go on publishing at full speed,
// with the frames beyond the queue dropped and counted.
class BlockingMonitor : public pvac::ClientChannel::MonitorCallback {
public:
    // pvAccess signals Data only when its queue was empty, so each event
    // empties it.
    void monitorEvent(const pvac::MonitorEvent &event) override
    {
        if (event.event != pvac::MonitorEvent::Data)
            return;
        drain();
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    // Without our mutex: poll takes pvAccess's own lock, which pvAccess may
    // hold while it calls monitorEvent.
    void drain()
    {
        if (pvac::Monitor *m = monitor)
            while (m->poll())
                ++events;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> events{0}; // updates taken
    bool open = false; // mutex held
    std::atomic<pvac::Monitor *> monitor{nullptr};
};

TEST_F(ImageChannelTest, StalledChannelDropsAndCountsWithoutStallingThePort)
{
    const unsigned int depth = 3;
    auto channel = open(0, depth);
    BlockingMonitor blocker;
    blocker.release(); // lets the initial update through
    pvac::Monitor monitor = client.connect("T:Image").monitor(&blocker);
    blocker.monitor = &monitor;
    ASSERT_TRUE(kxtest::waitUntil([&] {
        blocker.drain();
        return blocker.events >= 1;
    }, 10.0));
    {
        std::lock_guard<std::mutex> guard(blocker.mutex);
        blocker.open = false;
    }
    // The first frame reaches the callback and stalls the thread there.
    port.publishFrame(NDUInt8, NDColorModeMono, 32, 32, 1);
    ASSERT_TRUE(kxtest::waitUntil([&] { return blocker.events >= 2; }, 10.0));
    const int more = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int id = 2; id <= 1 + more; ++id)
        port.publishFrame(NDUInt8, NDColorModeMono, 32, 32, id);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 2.0) << "publishing must not wait for the channel";
    EXPECT_EQ(channel->counts().dropped, static_cast<unsigned long long>(more - depth));

    testing::internal::CaptureStderr();
    blocker.release();
    const bool sent = kxtest::waitUntil([&] { return channel->counts().published == 1 + depth; }, 10.0);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent);
    EXPECT_EQ(channel->counts().dropped + channel->counts().published, static_cast<unsigned long long>(1 + more));
    EXPECT_NE(said.find("pvaImage: T:Image: 17 frames dropped, the channel could not keep up (17 in all)\n"),
              std::string::npos)
        << said;
    blocker.monitor = nullptr;
    monitor.cancel();
}

TEST_F(ImageChannelTest, LeastTimeBetweenUpdatesSkipsFramesThatComeSooner)
{
    auto channel = open(30.0);
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 1);
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 2);
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 3);
    ASSERT_TRUE(kxtest::waitUntil([&] { return channel->counts().published == 1; }, 10.0));
    EXPECT_EQ(channel->counts().skipped, 2u);
    pvd::PVStructure::const_shared_pointer value = client.connect("T:Image").get(5.0);
    EXPECT_EQ(uniqueIdOf(*value), 1);
}

TEST_F(ImageChannelTest, EndingTheChannelDisconnectsItsClientsAndGivesEveryFrameBack)
{
    auto channel = open();
    // Held by pointer to be dropped: assigning an empty MonitorSync copies
    // pvAccess's uninitialised event field.
    std::unique_ptr<pvac::MonitorSync> monitor(new pvac::MonitorSync(client.connect("T:Image").monitor()));
    // One at a time: a burst may find the queue full on a busy machine, and a
    // dropped frame is not what this test is about.
    for (int id = 1; id <= 5; ++id) {
        port.publishFrame(NDUInt16, NDColorModeMono, 16, 16, id);
        ASSERT_TRUE(kxtest::waitUntil([&] { return channel->counts().published == static_cast<unsigned>(id); }, 10.0));
    }
    ASSERT_TRUE(kxtest::waitUntil([&] { return channel->counts().published == 5; }, 10.0));
    EXPECT_LT(port.arrayPool->getNumFree(), port.arrayPool->getNumBuffers()) << "pvAccess holds the latest frame";
    channel.reset();
    EXPECT_FALSE(provider.begin() != provider.end()) << "the channel left its provider";
    monitor->cancel();
    monitor.reset();
    EXPECT_TRUE(kxtest::waitUntil([&] { return port.arrayPool->getNumFree() == port.arrayPool->getNumBuffers(); }, 10.0))
        << port.arrayPool->getNumFree() << " of " << port.arrayPool->getNumBuffers() << " frames back";
}

// Frames that cannot be sent are counted and given back; the console says the
// reason once, and how many more failed alike when the next one goes out, so a
// stream of bad frames does not flood it.
TEST_F(ImageChannelTest, FramesThatCannotBeSentAreCountedAndSaidOnce)
{
    struct Case {
        int badFrames;
        const char *summary; // before the good frame; "" for none
    };
    const Case cases[] = {
        {1, ""},
        {2, "pvaImage: T:Image: 1 more frame not sent for the same reason\n"},
        {4, "pvaImage: T:Image: 3 more frames not sent for the same reason\n"},
    };
    auto channel = open();
    int id = 0;
    unsigned long long failed = 0, published = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.badFrames);
        testing::internal::CaptureStderr();
        const int firstBad = id + 1;
        for (int i = 0; i < k.badFrames; ++i) {
            NDArray *frame = port.makeFrame(NDUInt8, NDColorModeMono, 8, 8, ++id);
            frame->ndims = 0;
            port.publish(frame);
            frame->release();
        }
        port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, ++id);
        failed += k.badFrames;
        ++published;
        const bool sent = kxtest::waitUntil([&] { return channel->counts().published == published; }, 10.0);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(sent);
        EXPECT_EQ(channel->counts().failed, failed);
        EXPECT_EQ(said, "pvaImage: T:Image: frame " + std::to_string(firstBad) +
                            " not sent: 0 dimensions (1 to 10 can be sent)\n" + k.summary);
    }
    channel.reset();
    EXPECT_EQ(port.arrayPool->getNumFree(), port.arrayPool->getNumBuffers()) << "every frame is given back";
}

TEST_F(ImageChannelTest, ConfigRefusesBadArguments)
{
    ASSERT_TRUE(pvaImageConfig(portName.c_str(), "T:Cmd", "0.5", "2"));
    struct Case {
        const char *port, *channel, *minTime, *queue;
        const char *reason;
    };
    const Case cases[] = {
        {"", "X", nullptr, nullptr, "usage"},
        {portName.c_str(), "", nullptr, nullptr, "usage"},
        {"NOSUCHPORT", "X", nullptr, nullptr, "port \"NOSUCHPORT\""},
        {portName.c_str(), "X", "-1", nullptr, "MIN_TIME"},
        {portName.c_str(), "X", "fast", nullptr, "MIN_TIME"},
        {portName.c_str(), "X", "nan", nullptr, "MIN_TIME"},
        {portName.c_str(), "X", nullptr, "0", "QUEUE"},
        {portName.c_str(), "X", nullptr, "2.5", "QUEUE"},
        {portName.c_str(), "X", nullptr, "100000", "queue depth"},
        {portName.c_str(), "T:Cmd", nullptr, nullptr, "already served"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.port) + " " + k.channel);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pvaImageConfig(k.port, k.channel, k.minTime, k.queue));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(k.reason), std::string::npos) << err;
    }
    PvaImageChannel::Counts counts;
    EXPECT_TRUE(pvaImageCounts("T:Cmd", &counts));
    EXPECT_TRUE(pvaImageRemove("T:Cmd"));
    EXPECT_FALSE(pvaImageRemove("T:Cmd"));
}

} // namespace
