// The acquire command against a simulated detector port that behaves like the
// camera driver: frames counted on its own thread, ACQUIRE cleared at the end
// without a callback of its own, the stream statistics and a connection probe.
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "KxDriver.h"
#include "acquireCommand.h"

namespace {

enum class Behaviour {
    Normal,       // counts NUM_IMAGES frames, then stops
    Stuck,        // starts and never produces a frame
    RefuseStart,  // the ACQUIRE write fails
    LoseCamera,   // two frames, then the camera is gone
};

// A start written through writeInt32 launches a producer thread that sleeps 5 ms per frame, then
// takes the port lock to advance the counters. The run ends when the wanted count is reached, when
// Acquire reads 0, or when the simulated camera disappears. The test thread reads results through
// value(), which takes the same lock, or from atomics.
class SimulatedDetector : public KxDriver {
public:
    SimulatedDetector(const char *name, Behaviour behaviour)
        : KxDriver(name, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0), mBehaviour(behaviour)
    {
        createParam("ARAVIS_COMPLETED", asynParamFloat64, &mCompleted);
        createParam("ARAVIS_FAILURES", asynParamFloat64, &mFailures);
        createParam("ARAVIS_UNDERRUNS", asynParamFloat64, &mUnderruns);
        createParam("ARAVIS_CONNECTION", asynParamInt32, &mConnection);
        setDoubleParam(mCompleted, 0);
        // Distinct nonzero values that nothing changes later, so the summary's "2 failed, 1
        // underruns" shows each number came from its own parameter.
        setDoubleParam(mFailures, 2);
        setDoubleParam(mUnderruns, 1);
        setIntegerParam(Acquire, 0);
        setIntegerParam(ImageMode, KxImageContinuous);
        setIntegerParam(NumImages, 100);
        setIntegerParam(NumImagesCounter, 0);
        setIntegerParam(Status, KxStatusIdle);
    }
    // The thread uses this object's members and the port lock, so it has to be joined before
    // either is destroyed.
    ~SimulatedDetector() override { stopProducer(); }

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        const int function = pasynUser->reason;
        // The connection probe is answered from mConnected alone and stores nothing. It comes
        // before the general refusal below, though both give asynError once the camera is gone.
        if (function == mConnection)
            return mConnected.load() ? asynSuccess : asynError;
        if (!mConnected.load())
            return asynError;
        if (function == Acquire) {
            if (value == 1 && mBehaviour == Behaviour::RefuseStart)
                return asynError;
            // Counted only past the connection check, so a stop attempted after the camera is lost
            // does not show up in stopWrites().
            if (value == 0)
                ++mStopWrites;
        }
        // The base class handles the write before the producer starts, because produce() returns
        // on its first pass if it reads Acquire as 0.
        asynStatus status = KxDriver::writeInt32(pasynUser, value);
        if (function == Acquire && value == 1 && mBehaviour != Behaviour::Stuck) {
            // A producer that has finished its run is still joinable, and assigning a new
            // std::thread over a joinable one terminates the process.
            stopProducer();
            // Clears the previous run's total, so a 3-frame run after a 7-frame one does not begin
            // with 7 on the counter.
            setIntegerParam(NumImagesCounter, 0);
            mRun.store(true);
            mProducer = std::thread([this] { produce(); });
        }
        return status;
    }

    int imageMode() { return value(ImageMode); }
    int numImages() { return value(NumImages); }
    int acquire() { return value(Acquire); }
    int stopWrites() const { return mStopWrites.load(); }

private:
    int value(int index)
    {
        // Stays -1 if the parameter cannot be read, which matches none of the values the tests
        // expect.
        int v = -1;
        lock();
        getIntegerParam(index, &v);
        unlock();
        return v;
    }

    void produce()
    {
        for (int frame = 1; mRun.load(); ++frame) {
            // Sleeps without the port lock, so clients can read and write parameters between
            // frames.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock();
            int acquiring = 0, wanted = 0;
            getIntegerParam(Acquire, &acquiring);
            getIntegerParam(NumImages, &wanted);
            // With LoseCamera, frames 1 and 2 are published and the third pass ends here before
            // touching the counter. It therefore stays at 2, as in "2 of 50 frames", and Acquire
            // is left at 1.
            if (!acquiring || (mBehaviour == Behaviour::LoseCamera && frame > 2)) {
                if (mBehaviour == Behaviour::LoseCamera)
                    mConnected.store(false);
                unlock();
                return;
            }
            setIntegerParam(NumImagesCounter, frame);
            setDoubleParam(mCompleted, frame);
            // The last count and the idle status go out together in one callback. The lock is held
            // until Acquire has fallen too, so a reader taking the lock sees the run either
            // unfinished or complete.
            if (frame >= wanted) {
                setIntegerParam(Status, KxStatusIdle);
                callParamCallbacks();
                // As the camera driver does: ACQUIRE falls without a callback.
                setIntegerParam(Acquire, 0);
                unlock();
                return;
            }
            setIntegerParam(Status, KxStatusAcquire);
            callParamCallbacks();
            unlock();
        }
    }

    void stopProducer()
    {
        mRun.store(false);
        // No thread exists if no run was ever started, as in the refused and stuck cases, and
        // joining then would throw.
        if (mProducer.joinable())
            mProducer.join();
    }

    const Behaviour mBehaviour;
    int mCompleted = -1, mFailures = -1, mUnderruns = -1, mConnection = -1;
    std::atomic<bool> mConnected{true};
    std::atomic<bool> mRun{false};
    std::atomic<int> mStopWrites{0};
    std::thread mProducer;
};

TEST(Acquire, TakesCountFramesInMultipleModeAndSummarises)
{
    SimulatedDetector det("ACQ_OK", Behaviour::Normal);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(acquireRun("ACQ_OK", "7", "20"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(det.imageMode(), KxImageMultiple);
    EXPECT_EQ(det.numImages(), 7);
    EXPECT_EQ(det.acquire(), 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("acquire: ACQ_OK: 7 frames in ", 0), 0u) << out;
    EXPECT_NE(out.find(" frames/s); stream: 7 completed, 2 failed, 1 underruns\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out; // no progress line off a terminal
    // A second run starts afresh.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(acquireRun("ACQ_OK", "3", nullptr));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("3 frames in"), std::string::npos);
}

// At a terminal a progress line is redrawn in place while frames come, and the
// summary then replaces it on a clean line.
TEST(Acquire, TerminalShowsProgressThenTheSummary)
{
    SimulatedDetector det("ACQ_TTY", Behaviour::Normal);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string screen;
    // Drains the terminal while the command runs, since its buffer is finite and a full one would
    // block the writer. The loop also ends on a read error, which is how Linux reports that the
    // other side has closed. screen is read only after the join.
    std::thread reader([&] {
        char buf[256];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            screen.append(buf, static_cast<size_t>(n));
    });
    // Flushed before the switch so that earlier buffered output stays off the terminal, and again
    // before switching back so that the command's output reaches it.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    const bool ok = acquireRun("ACQ_TTY", "120", "20"); // 5 ms a frame: about 0.6 s
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(slave); // the reader sees the end once no one holds the terminal open
    reader.join();
    close(master);
    EXPECT_TRUE(ok);
    const size_t progress = screen.find("\racquire: ACQ_TTY: ");
    ASSERT_NE(progress, std::string::npos) << screen;
    EXPECT_NE(screen.find(" of 120 frames, ", progress), std::string::npos) << screen;
    // Carriage return plus erase-to-end-of-line wipes the progress text before the summary. The
    // progress search above cannot match this, because there "acquire:" directly follows the
    // carriage return.
    const size_t summary = screen.find("\r\033[Kacquire: ACQ_TTY: 120 frames in ");
    ASSERT_NE(summary, std::string::npos) << screen;
    EXPECT_GT(summary, progress);
    EXPECT_EQ(screen.find("frames/s\033[K", summary), std::string::npos) << screen; // no progress after it
}

TEST(Acquire, FailuresGiveOneLine)
{
    const struct {
        const char *name;
        Behaviour behaviour;
        const char *count;
        const char *timeout;
        const char *message;
        int stopWrites; // ACQUIRE 0 writes the command made
    } cases[] = {
        {"refused", Behaviour::RefuseStart, "5", "5", "cannot start", 0},
        {"stuck", Behaviour::Stuck, "5", "0.3", "timed out after 0.", 1},
        {"lost", Behaviour::LoseCamera, "50", "20", "camera disconnected with 2 of 50 frames", 0},
        {"count zero", Behaviour::Normal, "0", nullptr, "COUNT must be a positive integer, not \"0\"", 0},
        {"count text", Behaviour::Normal, "five", nullptr, "COUNT must be a positive integer", 0},
        {"bad timeout", Behaviour::Normal, "5", "-2", "TIMEOUT must be a positive number", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own port name, as asyn refuses to register a name that is already
        // taken.
        const std::string port = std::string("ACQ_") + c.name;
        SimulatedDetector det(port.c_str(), c.behaviour);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(acquireRun(port.c_str(), c.count, c.timeout));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("acquire: " + port + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // A lost camera refuses the stop write too; the attempt is what matters.
        if (c.behaviour != Behaviour::LoseCamera) {
            EXPECT_EQ(det.stopWrites(), c.stopWrites);
        }
    }
}

TEST(Acquire, PortsThatCannotAcquireAreNamed)
{
    // A bare port that defines no parameters, so it is found by name but has no ACQUIRE to bind.
    asynPortDriver plain("ACQ_PLAIN", 1, 0, 0, 0, 1, 0, 0);
    const struct {
        const char *port;
        const char *message;
    } cases[] = {
        {"ACQ_NOSUCH", "unknown port \"ACQ_NOSUCH\""},
        {"ACQ_PLAIN", "not a detector port (no ACQUIRE)"},
        {nullptr, "usage: acquire PORT COUNT [TIMEOUT]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port ? c.port : "(null)");
        testing::internal::CaptureStderr();
        // The count is valid, leaving the port argument as the only reason to fail.
        EXPECT_FALSE(acquireRun(c.port, "1", nullptr));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
