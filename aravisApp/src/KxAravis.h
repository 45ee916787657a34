// KxAravis: the detector driver for one GenICam camera reached through aravis.
//
// Threads (each operation below names the one it runs on):
// - shell: the IOC shell thread; construction and the first connection, without
//   the port lock, before the port serves requests.
// - asyn: the port's request thread, port lock held by asyn.
// - poll: the thread "aravisPoll" (run), which takes the port lock per frame.
// - stream: aravis's stream thread (new-buffer callback), never the port lock.
// - device: aravis's heartbeat thread ("control-lost"), never the port lock.
// - exit: the thread that ends the process (aravisShutdown).
// Stopping capture releases the stream and waits for its thread, so code on the
// stream and device threads must never wait for the port lock.
#pragma once
#include <arv.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GLibHolders.h"
#include "KxAravisHealth.h"
#include "KxAravisWake.h"
#include "KxGenICam.h"
#include "arvFeature.h"
#include "epicsEvent.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"

// How 12-bit packed pixels are widened to 16 bits.
typedef enum {
    AravisConvertPixelFormatMono16Low = 0, // value in bits 0-11
    AravisConvertPixelFormatMono16High = 1 // value in bits 4-15
} AravisConvertPixelFormat_t;

// Shift applied in place to every 16-bit pixel.
typedef enum {
    AravisShiftNone = 0,
    AravisShiftLeft = 1,
    AravisShiftRight = 2
} AravisShift_t;

// Text of an aravis buffer status; "Unknown" for any value outside the enumeration.
const char *ArvBufferStatusToString(ArvBufferStatus status);

namespace kxaravis {
struct FrameLayout;
}

class KxAravis : public KxGenICam, public epicsThreadRunable {
public:
    // Context: shell. Connects to the camera before it returns; a camera that
    // cannot be reached leaves the driver disconnected, never unconstructed.
    KxAravis(const char *portName, const char *cameraName, int enableCaching, size_t maxMemory,
             int priority, int stackSize);

    // Context: asyn.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeInt64(asynUser *pasynUser, epicsInt64 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;
    void report(FILE *fp, int details) override;
    // Context: asyn (IOC initialisation). The driver owns the new feature for good.
    GenICamFeature *createFeature(GenICamFeatureSet *set, const std::string &asynName,
                                  asynParamType asynType, int asynIndex,
                                  const std::string &featureName, GCFeatureType_t featureType) override;
    // Context: asyn or poll, port lock held.
    // A start that cannot run leaves no acquisition behind: Acquire 0 and Status
    // idle are published, and the reason is printed with the sizes involved.
    asynStatus startCapture() override;
    // Drains: when it returns no buffer of the stopped acquisition is queued
    // anywhere or will be published, and a new empty stream is ready.
    asynStatus stopCapture() override;
    // Context: asyn, port lock held, after a write reached a camera feature.
    // Restarts a running capture whose buffers or stream no longer fit the camera.
    asynStatus checkCaptureSettings() override;
    // Context: poll. Returns once the exit handler has run.
    void run() override;

    // Context: stream, no lock. Hands a filled buffer to the polling thread.
    void newBufferCallback(ArvStream *stream);
    // Context: device, no lock. Clears the connection and tells the supervisor.
    void controlLost();
    // Context: exit. Stops the camera, ends the polling and supervisor threads
    // and releases the stream and the camera, which gives up control of it.
    void shutdown();
    // Context: any thread but the port's own, without the port lock (the shell's
    // feature commands). Runs access with the port lock held on the connected
    // camera's GenICam tree; false, without running it, while there is none or
    // the camera does not answer.
    bool withGenICam(const std::function<void(ArvGc *genicam)> &access);
    // Context: port lock held (inside withGenICam). Settings that a running
    // stream locks need capture stopped: stops it when it runs and says so.
    bool stopCaptureForSettings();
    // Context: port lock held. Restarts capture if restart is set and ACQUIRE
    // still asks for it, then reads every feature back and publishes.
    void resumeAfterSettings(bool restart);

    // Constant after construction (null when it could not be created).
    epicsMessageQueueId msgQId = nullptr;
    // Protected by the port lock; null when there is no camera object.
    GObjectHolder<ArvCamera> camera;
    // 1 while the camera counts as connected. Written by the port's threads and
    // by "control-lost" on aravis's device thread, read without the lock.
    std::atomic<int> connectionValid{0};

protected:
    // Constant after construction; -1 until created.
    int AravisCompleted = -1;
    int AravisFailures = -1;
    int AravisUnderruns = -1;
    int AravisFrameRetention = -1;
    int AravisMissingPkts = -1;
    int AravisPktResend = -1;
    int AravisPktTimeout = -1;
    int AravisResentPkts = -1;
    int AravisConvertPixelFormat = -1;
    int AravisShiftDir = -1;
    int AravisShiftBits = -1;
    int AravisConnection = -1;
    int AravisReset = -1;
    // Unattended operation: reconnection, watchdog, stream tuning, statistics.
    int AravisAutoReconnect = -1;
    int AravisReconnectPeriod = -1;
    int AravisReconnections = -1;
    int AravisLosses = -1;
    int AravisLastLoss = -1;
    int AravisWatchdog = -1;
    int AravisStalls = -1;
    int AravisSocketBuffer = -1;
    int AravisSocketBufferSize = -1;
    int AravisPacketSize = -1;
    int AravisPacketDelay = -1;
    int AravisFrameRate = -1;
    int AravisBandwidth = -1;
    // One per entry of the stream counter table (KxAravisStatistics.cpp).
    std::vector<int> AravisStreamCounters;

private:
    friend struct KxAravisTestPeer;

    // Context: asyn.
    bool isConnected() const;
    // Publishes a refused write: Status shows the loss when the write would have
    // changed the parameter, and the caller gets the reason.
    void refuseWhileDisconnected(asynUser *pasynUser, bool changes);
    // The camera does not answer: the caller gets the reason, nothing changes.
    void refuseWhileUnresponsive(asynUser *pasynUser);

    // Context: shell, asyn or supervisor; port lock held outside construction.
    // A camera object made beforehand (off the lock) is used instead of a new one.
    asynStatus connectToCamera(GObjectHolder<ArvCamera> prepared = GObjectHolder<ArvCamera>());
    asynStatus makeCameraObject(GObjectHolder<ArvCamera> prepared = GObjectHolder<ArvCamera>());
    void applyPacketDelay();
    asynStatus writeUnattendedInt(asynUser *pasynUser, int function, epicsInt32 value);
    void checkSocketBuffer();
    asynStatus makeStreamObject();
    // One attempt at a new stream with the current stream settings; no camera
    // object is made and nothing waits.
    asynStatus createStream();
    // The attempt itself, silent; err holds why it failed.
    bool tryCreateStream(GErrorHelper &err);
    void prepareStream();
    void applyStreamSettings();
    void bindFeatures(ArvDevice *newDevice);
    void watchControlLost();
    // Marks the camera's parameters current or not (port lock held).
    void publishConnection(bool connected);
    void releaseStream();
    void releaseCamera();

    // Context: asyn or poll, port lock held.
    asynStatus allocBuffer();
    // Ends a start that cannot run, saying why; always asynError.
    asynStatus abandonStart(const std::string &why);
    // Drops every buffer of the current acquisition: those queued in the stream
    // and those waiting in the message queue. Releases the stream.
    void discardBuffers();
    // Releases every buffer waiting in the message queue; any thread.
    void drainQueue();
    // Stream, or any thread once the stream's thread has ended.
    void noteDroppedFrame(bool dropped);
    void reportDroppedFrames();
    // Puts a consumed buffer back into circulation: the same buffer when nobody
    // kept its array, else a fresh one.
    void replaceBuffer(ArvBuffer *buffer);

    // Context: any thread holding the port lock. Copies the current stream's
    // counters and the measured rates into the parameters (no callbacks).
    void updateStatistics();
    void createStatisticsParams();
    // Starts the rate measurement afresh (a new stream or a new acquisition).
    void resetRates();

    // The supervisor thread "aravisWatch": statistics while acquiring, the
    // stream watchdog and automatic reconnection. It sleeps without a time-out
    // unless one of them needs it, and takes the port lock only to act.
    class Supervisor : public epicsThreadRunable {
    public:
        explicit Supervisor(KxAravis &driver) : mDriver(driver) {}
        void run() override;

    private:
        KxAravis &mDriver;
    };
    enum WakeReason : int { WakeCapture = 1, WakeStatistics, WakeLost, WakeSettings, WakeExit, WakeUnresponsive };
    // Context: any, never blocks.
    void wakeSupervisor(WakeReason reason);
    // Context: supervisor.
    void supervise();
    void noteLoss();
    void detachLostCamera(GObjectHolder<ArvStream> &lostStream, GObjectHolder<ArvCamera> &lostCamera);
    void attemptReconnect();
    void resumeInterruptedCapture();
    void watchStream(std::chrono::steady_clock::time_point now);
    // Context: supervisor, without the lock. Asks an unresponsive camera for
    // one register; an answer ends the unresponsive state.
    void probeCamera();
    void cameraAnswers();
    // Port lock held. A continuous capture that cannot run because the camera
    // does not answer or is lost waits to be resumed with automatic
    // reconnection on; true when it does.
    bool interruptCapture(const char *why);
    // Port lock held. Objects whose release may wait on the camera are released
    // by the supervisor, off the lock, when the camera does not answer.
    void releaseLater(GObject *object);
    // Takes the camera and its stream out of the driver (the caller releases
    // them off the lock) and unbinds the features. Port lock held.
    void detachCamera(GObjectHolder<ArvStream> &oldStream, GObjectHolder<ArvCamera> &oldCamera);
    // Context: asyn ("ARAVIS_RESET"), port lock held; the lock is let go while
    // the old camera is released and the camera is looked for.
    asynStatus resetConnection();
    // Context: stream, no lock.
    void noteBuffer();
    // Port lock held: bookkeeping of a capture that started or is stopping.
    void captureStarted();
    void captureStopping();

    // Port lock held. Restarts a running capture whose buffers or stream no
    // longer fit the camera's frame or packet size, and says so on traceMask.
    asynStatus restartIfOutdated(int traceMask, const char *functionName);

    // Context: poll, port lock held. processBuffer counts the frame and takes
    // its layout from the buffer's fields (KxAravisFrameLayout.h, a pure
    // step); publishFrame fills the array and hands it to the consumers.
    asynStatus processBuffer(ArvBuffer *buffer);
    asynStatus publishFrame(ArvBuffer *buffer, NDArray *pRaw, const kxaravis::FrameLayout &layout);
    asynStatus lookupColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType, int *bayerFormat);
    asynStatus unpackMono12(ArvBuffer *buffer, ArvPixelFormat fmt, int width, int height,
                            size_t bufferSize, NDArray **ppUnpacked);

    // Protected by the port lock.
    GObjectHolder<ArvStream> stream;
    ArvDevice *device = nullptr; // belongs to camera
    ArvGc *genicam = nullptr;    // belongs to device
    // Constant after construction; absent: the first camera aravis finds.
    std::optional<std::string> cameraName;
    unsigned int featureIndex = 0;
    int payload = 0; // bytes per frame at the last capture start
    // Why the last capture start failed; empty after one that ran.
    std::string mStartFailure;
    // GigE Vision packet size the current stream was made with; 0 for others.
    guint mStreamPacketSize = 0;
    // Constant after construction.
    int mEnableCaching = 0;
    // Stream thread only. Streams are replaced one after the other (the old one's
    // thread has ended before the next starts), so no two threads share them.
    int nConsecutiveBadFrames = 0;
    int nBadFramesPrior = 0;
    // Frames lost to a full message queue and not yet reported, when the first
    // of them was lost and when the last report was printed.
    unsigned long mDroppedUnreported = 0;
    std::chrono::steady_clock::time_point mDropRunStart{};
    std::chrono::steady_clock::time_point mDropReportTime{};
    // Each stop of capture starts a new generation; a buffer handed over in an
    // older one is dropped by the polling thread, never published. Written under
    // the port lock while no stream thread runs, read by the stream thread.
    std::atomic<unsigned> mCaptureGeneration{0};
    // Wakes the polling thread while it waits for the IOC to run or for exit.
    epicsEvent mWakeEvent;
    // Wakes the polling thread while it waits for frames (or exit).
    kxaravis::PollWake mPollWake;
    epicsThread pollingLoop;
    // Protected by the port lock. Owns every feature, in creation order; never
    // shrinks while the driver lives.
    std::vector<std::unique_ptr<arvFeature>> featureList;
    // Set once by the exit handler; the polling thread then leaves the camera
    // and the stream alone. Read without the lock by the polling thread.
    std::atomic<bool> mExiting{false};

    // Every driver of the process, newest first, for the IOC-running hook; the
    // list only grows.
    KxAravis *mNextDriver = nullptr;
    friend void kxaravisIocRunning();

    // Supervisor. The queue carries WakeReason values; constant after construction.
    epicsMessageQueueId mWakeQ = nullptr;
    Supervisor mSupervisor{*this};
    epicsThread supervisorLoop;
    // True from a successful capture start to its stop. Written under the port
    // lock, read by the stream thread and the supervisor without it.
    std::atomic<bool> mCapturing{false};
    // Steady-clock nanoseconds of the last buffer of any status (stream thread).
    std::atomic<long long> mLastBufferNs{0};
    // A bad frame asked for a publication of the statistics not yet made.
    std::atomic<bool> mStatisticsPending{false};
    // A "control-lost" the supervisor has not yet handled.
    std::atomic<bool> mLossPending{false};
    // A frame larger than its buffer arrived and the camera's frame size has
    // not been looked at since.
    std::atomic<bool> mSizeCheckPending{false};
    // Supervisor state, protected by the port lock.
    std::chrono::steady_clock::time_point mNextStatistics{};
    std::chrono::steady_clock::time_point mNextAttempt{};
    std::chrono::steady_clock::time_point mLossTime{};
    std::chrono::steady_clock::time_point mLastAttemptLine{};
    std::chrono::steady_clock::time_point mStallTime{};
    std::chrono::steady_clock::time_point mNextSizeCheck{};
    int mAttempts = 0;
    int mAttemptsSinceLine = 0;
    bool mReconnecting = false;   // a run of attempts is under way
    bool mResumeCapture = false;  // continuous capture ran when the camera was lost
    bool mStallReported = false;  // a stall was reported and no buffer came since
    int mStallRestarts = 0;
    long long mWarnedSocketBuffer = 0; // size last warned about, 0 none
    // Whether the camera answers (KxAravisHealth.h).
    kxaravis::CameraHealth mHealth{[this] {
        publishConnection(false);
        wakeSupervisor(WakeUnresponsive);
    }};
    std::chrono::steady_clock::time_point mNextProbe{};
    std::chrono::steady_clock::time_point mUnresponsiveSince{};
    // Protected by the port lock: released by the supervisor off the lock.
    std::vector<GObjectHolder<GObject>> mReleaseLater;
    // A reset is looking for the camera with the lock let go (port lock).
    bool mResetting = false;
    // Rate measurement, protected by the port lock.
    ArvStream *mRateStream = nullptr;
    std::chrono::steady_clock::time_point mRateTime{};
    double mRateCompleted = 0.0;
    double mRateBytes = 0.0;
    // Stream info id -> index into AravisStreamCounters (-1 none), per stream.
    std::vector<int> mInfoToCounter;
    ArvStream *mInfoStream = nullptr;
};

// Context: shell. Creates a driver and returns 0, also when the camera is absent;
// -1, with nothing opened, when the port name is missing or already taken.
extern "C" int KxAravisConfig(const char *portName, const char *cameraName, int enableCaching,
                              size_t maxMemory, int priority, int stackSize);
