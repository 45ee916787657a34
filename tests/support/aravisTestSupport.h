// Fixtures for tests of the aravis backend against aravis's simulated cameras:
// trace capture, parameter clients, a frame collector, camera descriptions of a
// test's own, the GigE Vision simulated camera in process or in a child process,
// and access to the driver's internals.
#pragma once
#include <arv.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KxAravis.h"
#include "NDArray.h"
#include "asynClient.h"
#include "paramText.h"
#include "testSupport.h"

// Reaches the driver's private operations and state. What the port lock
// protects is read and changed with the lock held, as the driver's own threads
// do; a caller that holds it already may (it is recursive).
struct KxAravisTestPeer {
    static int connectionValid(KxAravis &d) { return d.mConnectionValid; }
    static ArvCamera *camera(KxAravis &d)
    {
        asynPortLock held(d);
        return d.mCamera.get();
    }
    static ArvDevice *device(KxAravis &d)
    {
        asynPortLock held(d);
        return d.mDevice;
    }
    static ArvStream *stream(KxAravis &d)
    {
        asynPortLock held(d);
        return d.mStream.get();
    }
    static int payload(KxAravis &d)
    {
        asynPortLock held(d);
        return d.mPayload;
    }
    static epicsThread &pollingThread(KxAravis &d) { return d.mPollingLoop; }
    static size_t featureCount(KxAravis &d)
    {
        asynPortLock held(d);
        return d.mFeatureList.size();
    }
    static arvFeature *feature(KxAravis &d, size_t i)
    {
        asynPortLock held(d);
        return d.mFeatureList.at(i).get();
    }
    static asynStatus processBuffer(KxAravis &d, ArvBuffer *buffer)
    {
        asynPortLock held(d);
        return d.processBuffer(buffer);
    }
    static asynStatus lookupColorMode(KxAravis &d, ArvPixelFormat fmt, int *colorMode, int *dataType,
                                      int *bayerFormat)
    {
        return d.lookupColorMode(fmt, colorMode, dataType, bayerFormat);
    }
    static asynStatus connectToCamera(KxAravis &d)
    {
        asynPortLock held(d);
        return d.connectToCamera();
    }
    static bool readOnly(KxAravis &d, int index) { return d.isReadOnly(index); }
    // Starts the camera on `count` buffers of the given size instead of the
    // payload (too small ones come back as bad frames), without touching Acquire.
    static void startWithBufferSize(KxAravis &d, int bytes, int count = 20)
    {
        asynPortLock held(d);
        d.mPayload = bytes;
        d.retireBuffers();
        d.mBuffers = kxaravis::StreamBuffers::open(d.mStream.get(), *d.arrayPool, static_cast<size_t>(bytes));
        for (int i = 0; i < count; i++)
            d.allocBuffer();
        arv_camera_start_acquisition(d.mCamera.get(), nullptr);
    }
};

namespace kxtest {

// Creates a driver through the exported entry point and returns it.
KxAravis *makeDriver(const char *port, const char *camera, size_t maxMemory = 0, int enableCaching = 1);
KxAravis *driverOf(const char *port);

// Trace of one port, written to a temporary file for the life of the object.
class TraceCapture {
public:
    TraceCapture(const char *port, int mask);
    ~TraceCapture();
    std::string text();
    size_t mark() { return text().size(); }
    std::string since(size_t mark);
    // Waits until the trace written since mark holds needle.
    bool waitFor(const std::string &needle, double timeout, size_t mark = 0);

private:
    std::string mPort;
    FILE *mFile;
};

// A client of one parameter; fails the test when the name cannot be bound.
std::unique_ptr<asynParamClient> client(const char *port, const char *param);
int getInt(const char *port, const char *param);
double getDouble(const char *port, const char *param);
std::string getString(const char *port, const char *param);
asynStatus putInt(const char *port, const char *param, int value);
asynStatus putDouble(const char *port, const char *param, double value);
// Polls a parameter every 5 ms until it holds value.
bool waitInt(const char *port, const char *param, int value, double timeout);

// What a consumer saw of one published array, taken during the callback.
struct Frame {
    int uniqueId = 0;
    int ndims = 0;
    size_t dims[3] = {0, 0, 0};
    size_t offsets[3] = {0, 0, 0};
    int binning[3] = {0, 0, 0};
    NDDataType_t dataType = NDInt8;
    const void *pData = nullptr;
    double timeStamp = 0.0;
    int bayerPattern = -1;
    int colorMode = -1;
    std::vector<uint8_t> bytes; // the first keepBytes bytes
};

// Subscribes to "NDARRAY_DATA" of a port and keeps a record of every array.
class FrameCollector {
public:
    FrameCollector(const char *port, size_t keepBytes = 64);
    // Ends the subscription first: it waits, under the port lock, for a frame
    // being handed over, which would otherwise land in a record half destroyed.
    ~FrameCollector() { mClient.reset(); }
    FrameCollector(const FrameCollector &) = delete;
    FrameCollector &operator=(const FrameCollector &) = delete;
    bool waitFrames(size_t count, double timeout);
    std::vector<Frame> frames();
    size_t count();
    // Reads every byte of every array (a consumer that looks at all pixels).
    uint64_t checksumOfAll() const { return mChecksum; }

private:
    std::unique_ptr<asynParamClient> mClient;
    size_t mKeep;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Frame> mFrames;
    uint64_t mChecksum = 0;
};

// Fill pattern for ArvFakeCamera: every frame gets the same bytes, repeated to the
// frame's size. Pass the object as the pattern data.
//
// The in-process camera leaves a buffer's received size alone when a fill pattern
// is set (only its built-in image sets it), so each buffer is first filled by a
// private camera of the same geometry without a pattern, then overwritten.
struct FillBytes {
    FillBytes() = default;
    explicit FillBytes(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    ~FillBytes();
    FillBytes(const FillBytes &) = delete;
    FillBytes &operator=(const FillBytes &) = delete;
    std::vector<uint8_t> bytes;
    // Called for every buffer filled, with its memory (on the camera's thread).
    void (*onFill)(const void *memory) = nullptr;
    static void fill(ArvBuffer *buffer, void *data, guint32 exposureUs, guint32 gain,
                     ArvPixelFormat format);

private:
    ArvFakeCamera *mPrimer = nullptr;
};
// The simulated camera behind a "Fake_1" driver.
ArvFakeCamera *fakeCameraOf(KxAravis &driver);

// A stop drains. When a stop (ACQUIRE 0, or ARAVIS_RESET, which makes a new
// camera object) and ACQUIRE 1 follow each other while the polling thread is
// behind (it waits for the port lock with the queue full), no frame of the first
// acquisition is published as one of the second, the buffers in circulation
// never exceed the 20 started, and every frame counted was completed by the
// current stream. fakeOf gives the simulated camera behind the driver, which a
// reset may replace; SIZE_X and SIZE_Y are left at 512.
void checkQuickStopAndStart(const char *port, KxAravis &driver, const std::function<ArvFakeCamera *()> &fakeOf);

// True when this process sees no network interface but loopback.
bool onlyLoopback(std::string *interfaces);
// Gives loopback a further address of 127.0.0.0/8 (a second simulated camera
// listens there); only inside a private network namespace. True when present.
bool addLoopbackAddress(const char *address);

// The simulated camera's built-in description, and exact-match edits of it (each
// `from` must occur; a missing one fails the test).
std::string builtinXml();
std::string editXml(std::string xml, const std::vector<std::pair<std::string, std::string>> &edits);
std::string writeTempFile(const std::string &content, const char *suffix);
// The built-in description with the stream channel's packet-size nodes
// (GevSCPSPacketSize and its fire-test-packet and do-not-fragment bits), which
// it lacks; the camera sends packets of the size they hold.
std::string packetSizeXml();

// The GigE Vision simulated camera on 127.0.0.1 in this process.
class GvCamera {
public:
    explicit GvCamera(const char *serial = "GV01", const std::string &xmlPath = "");
    ~GvCamera();
    ArvFakeCamera *fake() const;
    ArvGvFakeCamera *gv() const { return mCamera; }
    bool running() const;

private:
    ArvGvFakeCamera *mCamera;
};

// The GigE Vision simulated camera in a child process (tests/support's
// kx-fake-gv-camera), so that a test can pull its plug.
class GvCameraProcess {
public:
    ~GvCameraProcess() { kill(); }
    // Starts the helper and waits for its ready line. An address other than
    // 127.0.0.1 must be one of loopback's (addLoopbackAddress).
    bool start(const char *serial = "GV01", const std::string &xmlPath = "",
               const char *address = "127.0.0.1");
    void kill();
    // A camera that hangs: it keeps its sockets but answers nothing until thawed
    // (SIGSTOP, SIGCONT).
    void freeze();
    void thaw();
    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

// Measures how long the port lock keeps others waiting: a thread takes it every
// 10 ms and keeps the longest wait since the last reset. A holder of the lock
// held it at least that long.
class PortWaitMeter {
public:
    explicit PortWaitMeter(KxAravis &driver);
    ~PortWaitMeter();
    double longestSeconds() const { return mLongestNs.load() / 1e9; }
    // A wait that began before is not counted.
    void reset()
    {
        ++mEpoch;
        mLongestNs = 0;
    }

private:
    KxAravis &mDriver;
    std::atomic<bool> mStop{false};
    std::atomic<long long> mLongestNs{0};
    std::atomic<unsigned> mEpoch{0};
    std::thread mThread;
};

// Runs one acquisition of `numImages` frames in `imageMode` and waits until
// ACQUIRE drops; the failure says which step failed.
testing::AssertionResult acquire(const char *port, int imageMode, int numImages, double timeout = 5.0);
// Starts continuous acquisition and waits until `frames` holds `count` frames.
testing::AssertionResult startStreaming(const char *port, FrameCollector &frames, size_t count,
                                        double timeout = 5.0);

// A driver on the GigE Vision simulated camera in this process, for tests that
// acquire from it. The register cache is off, so that the driver sees what a
// test writes to the camera's registers. Only in a private network namespace.
class GigECameraTest : public testing::Test {
protected:
    void SetUp() override;
    // Starts the camera (with the description xml, when given) and a driver on
    // `port`; what the connection printed is in `console`.
    void start(const char *port, const std::string &xml = "");
    void writeRegister(guint32 address, guint32 value);
    guint32 readRegister(guint32 address);

    std::unique_ptr<GvCamera> camera;
    KxAravis *d = nullptr;
    const char *port = nullptr;
    std::string console;
};

// A buffer of exactly `receivedSize` received bytes holding `bytes` (repeated),
// with the image geometry (offsets included) and pixel format given, attached to a pool array as
// the driver's own buffers are. Made with a standalone simulated camera.
ArvBuffer *makeBuffer(KxAravis &driver, int width, int height, ArvPixelFormat format,
                      size_t receivedSize, const std::vector<uint8_t> &bytes, int xOffset = 0,
                      int yOffset = 0);

} // namespace kxtest

#define KX_REQUIRE_PRIVATE_NETWORK()                                                            \
    do {                                                                                        \
        std::string kxInterfaces;                                                               \
        if (!kxtest::onlyLoopback(&kxInterfaces))                                               \
            GTEST_SKIP() << "not in a private network namespace (interfaces:" << kxInterfaces   \
                         << "); run through scripts/netns.sh";                                  \
    } while (0)
