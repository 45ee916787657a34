// The image channel over the network, as users read it: this test process is an
// IOC (EPICS base with its pvAccess server) serving the frames of aravis's
// in-process simulated camera, and base's own pvget and pvmonitor are the
// clients. The camera writes a known pattern into every frame, so the values a
// client prints can be checked byte by byte.
//
// pvAccess searches and beacons: run only inside a private network namespace
// (scripts/netns.sh); the test skips itself elsewhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dbAccess.h>
#include <epicsExit.h>
#include <iocInit.h>
#include <iocsh.h>

#include "KxAravis.h"
#include "aravisTestSupport.h"
#include "pvaImageCommand.h"

extern "C" int pvaIocTest_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const char kPort[] = "CAM";
const char kImage[] = "KXT:Image";

// A child process whose output a thread of its own collects as it comes (a
// client must never block on a full pipe: it would fall behind and pvAccess
// would rightly squash its updates); killed when it goes.
class Tool {
public:
    explicit Tool(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        mFd = fds[0];
        mReader = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(mFd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> guard(mMutex);
                mOut.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Tool()
    {
        signal(SIGCONT);
        signal(SIGKILL);
        wait(5.0);
        if (mReader.joinable())
            mReader.join();
        if (mFd >= 0)
            close(mFd);
    }
    void signal(int sig)
    {
        if (mPid > 0)
            ::kill(mPid, sig);
    }
    std::string read()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mOut;
    }
    // Waits until `pred` holds on the output or `seconds` pass.
    bool readUntil(const std::function<bool(const std::string &)> &pred, double seconds)
    {
        return kxtest::waitUntil([&] { return pred(read()); }, seconds, 0.01);
    }
    // Exit status, or -1 when it has not ended within `seconds`.
    int wait(double seconds)
    {
        if (mPid <= 0)
            return mStatus;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                if (mReader.joinable())
                    mReader.join();
                return mStatus;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    pid_t mPid = -1;
    int mFd = -1;
    int mStatus = -1;
    std::mutex mMutex;
    std::string mOut;
    std::thread mReader;
};

std::string tool(const char *name) { return std::string(KX_EPICS_BIN) + "/" + name; }

// pvget of the whole structure, as text.
std::string pvgetAll(const std::string &channel)
{
    Tool t({tool("pvget"), "-v", "-w", "5", channel});
    EXPECT_EQ(t.wait(20), 0) << t.read();
    return t.read();
}

// The value of an attribute as pvget prints it: "TYPE VALUE" ("int 2").
std::string attributeValue(const std::string &block)
{
    std::smatch m;
    if (!std::regex_search(block, m, std::regex("any value\\s+(\\w+)\\s+([^\\n]*)\\n")))
        return "<none>";
    return m[1].str() + " " + m[2].str();
}

// The value printed for a field "TYPE NAME VALUE" at any depth; the first one.
std::string field(const std::string &text, const std::string &typeAndName)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos)
            continue;
        if (line.compare(at, typeAndName.size() + 1, typeAndName + " ") == 0)
            return line.substr(at + typeAndName.size() + 1);
        if (line.compare(at, std::string::npos, typeAndName) == 0)
            return "";
    }
    return "<missing>";
}

// The numbers of a printed array "[1,2,3]".
std::vector<long long> numbers(const std::string &printed)
{
    std::vector<long long> out;
    const size_t open = printed.find('['), close = printed.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return out;
    std::istringstream in(printed.substr(open + 1, close - open - 1));
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::stoll(item));
    return out;
}

// Each attribute printed: name -> the lines of its block.
std::string attributeBlock(const std::string &text, const std::string &name)
{
    const std::string key = "string name " + name + "\n";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    const size_t end = text.find("string source", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 40 - at);
}

// The frame pattern: a run of 251 bytes (prime, so rows do not line up), repeated.
std::vector<uint8_t> patternBytes()
{
    std::vector<uint8_t> b(251);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
    return b;
}

kxtest::FillBytes gPattern(patternBytes());

class PvaIoc : public ::testing::Test {
protected:
    void SetUp() override { KX_REQUIRE_PRIVATE_NETWORK(); }

    static void stop()
    {
        kxtest::putInt(kPort, "ACQUIRE", 0);
        ASSERT_TRUE(kxtest::waitInt(kPort, "STATUS", KxStatusIdle, 10));
    }

    static void geometry(int width, int height, int pixelFormat)
    {
        stop();
        ASSERT_EQ(kxtest::putInt(kPort, "GC_PIXEL_FORMAT", pixelFormat), asynSuccess);
        ASSERT_EQ(kxtest::putInt(kPort, "SIZE_X", width), asynSuccess);
        ASSERT_EQ(kxtest::putInt(kPort, "SIZE_Y", height), asynSuccess);
    }

    // Takes `count` frames and waits until the channel has sent them.
    static void take(int count, double period = 0.02)
    {
        PvaImageChannel::Counts before{};
        ASSERT_TRUE(pvaImageCounts(kImage, &before));
        kxtest::putDouble(kPort, "ACQ_PERIOD", period);
        kxtest::putInt(kPort, "IMAGE_MODE", KxImageMultiple);
        kxtest::putInt(kPort, "NUM_IMAGES", count);
        kxtest::putInt(kPort, "ACQUIRE", 1);
        ASSERT_TRUE(kxtest::waitInt(kPort, "ACQUIRE", 0, 30 + count * period * 4));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        PvaImageChannel::Counts now{};
        do {
            ASSERT_TRUE(pvaImageCounts(kImage, &now));
            if (now.published >= before.published + count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        FAIL() << "the channel sent " << now.published - before.published << " of " << count << " frames";
    }
};

// A known frame of each of the camera's formats: the structure pvget prints,
// the union member, every pixel, the dimensions and the attributes.
TEST_F(PvaIoc, PvgetShowsTheStructureAndValuesOfAKnownFrame)
{
    struct Case {
        const char *format;
        int pixelFormat;
        int width, height;
        const char *member; // as pvget prints its type
        int bytesPerValue;
        std::vector<int> dims;
        int colorMode;
    };
    const Case cases[] = {
        {"Mono8", ARV_PIXEL_FORMAT_MONO_8, 40, 20, "ubyte[]", 1, {40, 20}, 0},
        {"Mono16", ARV_PIXEL_FORMAT_MONO_16, 24, 10, "ushort[]", 2, {24, 10}, 0},
        {"RGB8", ARV_PIXEL_FORMAT_RGB_8_PACKED, 16, 8, "ubyte[]", 1, {3, 16, 8}, 2},
    };
    const std::vector<uint8_t> pattern = patternBytes();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.format);
        geometry(k.width, k.height, k.pixelFormat);
        take(2);
        const int lastId = kxtest::getInt(kPort, "ARRAY_COUNTER");
        const std::string out = pvgetAll(kImage);
        EXPECT_NE(out.find("epics:nt/NTNDArray:1.0"), std::string::npos) << out;
        for (const char *f : {"union value", "codec_t codec", "dimension_t[] dimension", "time_t dataTimeStamp",
                              "epics:nt/NTAttribute:1.0[] attribute", "alarm_t alarm", "time_t timeStamp"})
            EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
        EXPECT_EQ(field(out, "int uniqueId"), std::to_string(lastId));
        EXPECT_EQ(field(out, "string name"), "") << "codec name";
        const size_t bytes = static_cast<size_t>(k.width) * k.height * (k.colorMode == 2 ? 3 : 1) * k.bytesPerValue;
        EXPECT_EQ(field(out, "long compressedSize"), std::to_string(bytes));
        EXPECT_EQ(field(out, "long uncompressedSize"), std::to_string(bytes));

        const std::vector<long long> values = numbers(field(out, k.member));
        ASSERT_EQ(values.size(), bytes / k.bytesPerValue) << out.substr(0, 2000);
        size_t wrong = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            long long want = pattern[(i * k.bytesPerValue) % pattern.size()];
            if (k.bytesPerValue == 2)
                want |= static_cast<long long>(pattern[(i * 2 + 1) % pattern.size()]) << 8;
            wrong += values[i] != want;
        }
        EXPECT_EQ(wrong, 0u) << "pixels differ from the camera's pattern";

        std::vector<int> sizes;
        std::istringstream in(out.substr(out.find("dimension_t[] dimension")));
        std::string line;
        while (std::getline(in, line) && line.find("uniqueId") == std::string::npos)
            if (line.find("int size ") != std::string::npos)
                sizes.push_back(std::stoi(line.substr(line.find("int size ") + 9)));
        EXPECT_EQ(sizes, k.dims);
        const std::string color = attributeBlock(out, "ColorMode");
        EXPECT_EQ(attributeValue(color), "int " + std::to_string(k.colorMode)) << color;
        EXPECT_NE(color.find("string descriptor Color Mode"), std::string::npos) << color;
        EXPECT_NE(color.find("string source CAM"), std::string::npos) << color;
        const std::string bayer = attributeBlock(out, "BayerPattern");
        EXPECT_EQ(attributeValue(bayer), "int 0") << bayer;
        EXPECT_NE(bayer.find("string descriptor Bayer Pattern"), std::string::npos) << bayer;
    }
}

// At a rate a client keeps up with, pvmonitor prints every frame the camera
// took, in order, none twice.
TEST_F(PvaIoc, PvmonitorReceivesEveryFrameAtALowRate)
{
    geometry(64, 48, ARV_PIXEL_FORMAT_MONO_8);
    Tool monitor({tool("pvmonitor"), "-v", "-r", "field(uniqueId,value)", kImage});
    // The first update is the frame the channel holds; wait for it, so the
    // subscription is in place before the camera starts.
    ASSERT_TRUE(monitor.readUntil([](const std::string &s) { return s.find("uniqueId") != std::string::npos; }, 20))
        << monitor.read();
    const int first = kxtest::getInt(kPort, "ARRAY_COUNTER") + 1;
    const int count = 25;
    take(count, 0.05);
    const int last = first + count - 1;
    const std::string lastLine = "int uniqueId " + std::to_string(last);
    EXPECT_TRUE(monitor.readUntil([&](const std::string &s) { return s.find(lastLine) != std::string::npos; }, 20))
        << monitor.read();
    std::vector<int> ids;
    const std::regex idLine("int uniqueId ([0-9]+)");
    const std::string out = monitor.read();
    for (auto it = std::sregex_iterator(out.begin(), out.end(), idLine); it != std::sregex_iterator(); ++it)
        ids.push_back(std::stoi((*it)[1]));
    std::vector<int> received(std::find(ids.begin(), ids.end(), first), ids.end());
    std::vector<int> want;
    for (int id = first; id <= last; ++id)
        want.push_back(id);
    EXPECT_EQ(received, want) << out.substr(0, 3000);
}

// Clients that vanish mid-stream (killed) or stop reading (stopped, so their
// socket fills): the IOC streams on, the driver loses no frame to them, and a
// new client still gets frames.
TEST_F(PvaIoc, ClientsThatDisconnectOrStallMidStreamLeaveTheIocStreaming)
{
    geometry(512, 512, ARV_PIXEL_FORMAT_MONO_8);
    kxtest::putDouble(kPort, "ACQ_PERIOD", 0.01);
    kxtest::putInt(kPort, "IMAGE_MODE", KxImageContinuous);
    Tool killed({tool("pvmonitor"), kImage});
    Tool stalled({tool("pvmonitor"), kImage});
    for (Tool *t : {&killed, &stalled})
        ASSERT_TRUE(t->readUntil([](const std::string &s) { return s.find(kImage) != std::string::npos; }, 20))
            << t->read();
    kxtest::putInt(kPort, "ACQUIRE", 1);
    for (Tool *t : {&killed, &stalled}) {
        const size_t had = t->read().size();
        EXPECT_TRUE(t->readUntil([&](const std::string &s) { return s.size() > had + 1000; }, 20));
    }
    stalled.signal(SIGSTOP);
    killed.signal(SIGKILL);
    EXPECT_NE(killed.wait(10), -1);

    PvaImageChannel::Counts before{};
    ASSERT_TRUE(pvaImageCounts(kImage, &before));
    const int framesBefore = kxtest::getInt(kPort, "ARRAY_COUNTER");
    const double underrunsBefore = kxtest::getDouble(kPort, "ARAVIS_UNDERRUNS");
    // The frame rate a loaded machine gives is not what is tested: the counts
    // must go on growing, for as long as that takes.
    PvaImageChannel::Counts after{};
    int framesAfter = framesBefore;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(pvaImageCounts(kImage, &after));
        framesAfter = kxtest::getInt(kPort, "ARRAY_COUNTER");
    } while ((framesAfter - framesBefore <= 30 || after.published - before.published <= 30u) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_GT(framesAfter - framesBefore, 30) << "the camera streams on";
    EXPECT_GT(after.published - before.published, 30u) << "the channel sends on";
    EXPECT_EQ(kxtest::getInt(kPort, "STATUS"), KxStatusAcquire);
    EXPECT_EQ(kxtest::getDouble(kPort, "ARAVIS_UNDERRUNS"), underrunsBefore)
        << "a client's trouble must not cost the driver buffers";

    Tool fresh({tool("pvget"), "-r", "field(uniqueId)", "-w", "5", kImage});
    EXPECT_EQ(fresh.wait(20), 0) << fresh.read();
    const std::string got = fresh.read();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got, m, std::regex("uniqueId ([0-9]+)"))) << got;
    EXPECT_GT(std::stoi(m[1]), framesBefore);

    stalled.signal(SIGCONT);
    stop();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // pvAccess on loopback only, for the server here and the tools it starts.
    for (const char *v : {"EPICS_PVAS_INTF_ADDR_LIST", "EPICS_PVAS_BEACON_ADDR_LIST", "EPICS_PVA_ADDR_LIST",
                          "EPICS_CAS_INTF_ADDR_LIST", "EPICS_CAS_BEACON_ADDR_LIST", "EPICS_CA_ADDR_LIST"})
        setenv(v, "127.0.0.1", 1);
    for (const char *v : {"EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "EPICS_PVA_AUTO_ADDR_LIST",
                          "EPICS_CAS_AUTO_BEACON_ADDR_LIST", "EPICS_CA_AUTO_ADDR_LIST"})
        setenv(v, "NO", 1);
    std::string interfaces;
    if (!kxtest::onlyLoopback(&interfaces)) {
        // Every test skips itself; no IOC is started outside a private network.
        return RUN_ALL_TESTS();
    }
    if (dbLoadDatabase(KX_TEST_DBD, nullptr, nullptr) != 0 || pvaIocTest_registerRecordDeviceDriver(pdbbase) != 0) {
        fprintf(stderr, "cannot load %s\n", KX_TEST_DBD);
        return 1;
    }
    KxAravisConfig(kPort, "Fake_1", 1, 0, 0, 0);
    KxAravis *driver = kxtest::driverOf(kPort);
    if (driver == nullptr) {
        fprintf(stderr, "no driver on Fake_1\n");
        return 1;
    }
    arv_fake_camera_set_fill_pattern(kxtest::fakeCameraOf(*driver), kxtest::FillBytes::fill, &gPattern);
    if (!pvaImageConfig(kPort, kImage, nullptr, nullptr) || iocInit() != 0)
        return 1;
    const int rc = RUN_ALL_TESTS();
    epicsExit(rc);
    return rc;
}
