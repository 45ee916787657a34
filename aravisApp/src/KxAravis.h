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
#include <sched.h>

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
#include "KxAravisBuffers.h"
#include "KxAravisStatistics.h"
#include "KxAravisHealth.h"
#include "KxAravisWake.h"
#include "KxGenICam.h"
#include "arvFeature.h"
#include "epicsEvent.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"

// How 12-bit packed pixels are widened to 16 bits: the values of
// ARAVIS_CONVERT_PIXEL_FORMAT.
enum class AravisConvertPixelFormat_t : int {
    AravisConvertPixelFormatMono16Low = 0, // value in bits 0-11
    AravisConvertPixelFormatMono16High = 1 // value in bits 4-15
};
constexpr AravisConvertPixelFormat_t AravisConvertPixelFormatMono16Low =
    AravisConvertPixelFormat_t::AravisConvertPixelFormatMono16Low;
constexpr AravisConvertPixelFormat_t AravisConvertPixelFormatMono16High =
    AravisConvertPixelFormat_t::AravisConvertPixelFormatMono16High;

// Shift applied in place to every 16-bit pixel: the values of ARAVIS_SHIFT_DIR.
enum class AravisShift_t : int { AravisShiftNone = 0, AravisShiftLeft = 1, AravisShiftRight = 2 };
constexpr AravisShift_t AravisShiftNone = AravisShift_t::AravisShiftNone;
constexpr AravisShift_t AravisShiftLeft = AravisShift_t::AravisShiftLeft;
constexpr AravisShift_t AravisShiftRight = AravisShift_t::AravisShiftRight;

// The integer parameter value of a choice; a parameter may hold any integer, so
// code reading one compares it with these rather than casting it to the enum.
constexpr int paramValue(AravisConvertPixelFormat_t choice) { return static_cast<int>(choice); }
constexpr int paramValue(AravisShift_t choice) { return static_cast<int>(choice); }

// Text of an aravis buffer status; "Unknown" for any value outside the enumeration.
const char *ArvBufferStatusToString(ArvBufferStatus status);

namespace kxaravis {
struct FrameLayout;
}

class KxAravis : public KxGenICam, public epicsThreadRunable {
public:
    // Who creates a parameter: the detector framework, the GenICam layer, or
    // this driver (from its row).
    enum class ParamOwner { Framework, GenICam, Driver };
    // One parameter of the port, as KxAravisParameters.cpp lists them.
    struct Parameter {
        const char *name;
        asynParamType type;
        ParamOwner owner;
        // The member that holds its index; null for a stream counter, whose
        // index is in AravisStreamCounters, in table order.
        int KxAravis::*index;
        // Start value as text, for integer, float and string parameters;
        // null: set elsewhere, or the parameter holds no value until written.
        const char *start;
        bool readOnly;  // every write is refused
        bool shellOnly; // no record in db/: the shell's paramGet/paramSet or a consumer
        const char *streamInfo; // aravis's stream info of a counter, else null
        const char *binds;      // what the value is bound to
    };
    // Context: any. Every parameter the port has before records add "GC_" feature
    // parameters, one row each, in the order the driver creates its own.
    static const std::vector<Parameter> &parameters();

    // Context: shell. Connects to the camera before it returns; a camera that
    // cannot be reached leaves the driver disconnected, never unconstructed.
    KxAravis(const char *portName, const char *cameraName, int enableCaching, size_t maxMemory,
             int priority, int stackSize);

    // Context: asyn.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override KX_REQUIRES(this);
    asynStatus writeInt64(asynUser *pasynUser, epicsInt64 value) override KX_REQUIRES(this);
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override KX_REQUIRES(this);
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override KX_REQUIRES(this);
    void report(FILE *fp, int details) override;
    // Every publication carries ACQUIRE's value into ACQUIRE_BUSY, wherever
    // ACQUIRE was set (held at 1 through the shutter's close delay), and
    // closes the shutter of an acquisition that ended.
    using KxGenICam::callParamCallbacks;
    asynStatus callParamCallbacks(int list, int addr) override;
    // Context: asyn (IOC initialisation). The driver owns the new feature for good.
    GenICamFeature *createFeature(GenICamFeatureSet *set, const std::string &asynName,
                                  asynParamType asynType, int asynIndex,
                                  const std::string &featureName, GCFeatureType_t featureType) override
        KX_REQUIRES(this);
    // Context: asyn (IOC initialisation), port lock held. Binds the standard
    // parameters now, or at the first connection when there is no camera yet.
    asynStatus addKxDriverFeatures() override KX_REQUIRES(this);
    // Context: asyn or poll, port lock held.
    // A start that cannot run leaves no acquisition behind: Acquire 0 and Status
    // idle are published, and the reason is printed with the sizes involved.
    asynStatus startCapture() override KX_REQUIRES(this);
    // Drains: when it returns no buffer of the stopped acquisition is queued
    // anywhere or will be published, and a new empty stream is ready.
    asynStatus stopCapture() override KX_REQUIRES(this);
    // Context: asyn, port lock held, after a write reached a camera feature.
    // Restarts a running capture whose buffers or stream no longer fit the camera.
    asynStatus checkCaptureSettings() override KX_REQUIRES(this);
    // Context: poll. Returns once the exit handler has run.
    void run() override;

    // Context: stream, no lock. Hands a filled buffer to the polling thread.
    void newBufferCallback(ArvStream *source);
    // Context: stream, at its start, no lock. Gives the stream thread the
    // polling thread's policy and priority when that one is real-time, so that
    // the polling thread never preempts the thread that feeds it.
    void followPollingPriority();
    // Context: device, no lock. Clears the connection and tells the supervisor.
    void controlLost();
    // Context: exit. Stops the camera, ends the polling and supervisor threads
    // and releases the stream and the camera, which gives up control of it.
    void shutdown();
    // Context: any thread but the port's own, without the port lock (the shell's
    // feature commands). Runs access with the port lock held on the connected
    // camera's GenICam tree; false, without running it, while there is none or
    // the camera does not answer.
    bool withGenICam(const std::function<void(ArvGc *tree)> &access);
    // Context: port lock held (inside withGenICam). Settings that a running
    // stream locks need capture stopped: stops it when it runs and says so.
    // Not annotated: the callers are withGenICam's access functions, which
    // hold the lock where the analysis cannot see it (through std::function).
    bool stopCaptureForSettings() KX_NO_THREAD_SAFETY_ANALYSIS;
    // Context: port lock held. Restarts capture if restart is set and ACQUIRE
    // still asks for it, then reads every feature back and publishes.
    void resumeAfterSettings(bool restart) KX_NO_THREAD_SAFETY_ANALYSIS;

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
    // What generic detector clients read on every camera port: the last error
    // or state as text, and the port's array pool.
    int StatusMessage = -1;
    int AcquireBusy = -1;
    int PoolAllocBuffers = -1;
    int PoolFreeBuffers = -1;
    int PoolUsedBuffers = -1;
    int PoolMaxBuffers = -1;
    int PoolMaxMemory = -1;
    int PoolUsedMemory = -1;
    // The shutter (KxAravisShutter.cpp), and settings the camera has only one of.
    int ShutterMode = -1;
    int ShutterControl = -1;
    int ShutterStatus = -1;
    int ShutterControlEPICS = -1;
    int ShutterStatusEPICS = -1;
    int ShutterEPICSSent = -1;
    int ShutterOpenDelay = -1;
    int ShutterCloseDelay = -1;
    int FrameType = -1;
    int NumExposures = -1;
    int NumExposuresCounter = -1;
    // One per entry of the stream counter table (KxAravisStatistics.cpp).
    std::vector<int> AravisStreamCounters;

private:
    friend struct KxAravisTestPeer;

    // Context: shell (construction). Creates the driver's parameters and gives
    // every row its access and start value.
    void createParameters();
    int indexOf(const Parameter &row);
    static std::vector<const Parameter *> streamCounterRows();

    // Context: asyn. The writes themselves; the public ones publish a refusal's
    // reason as the status message.
    asynStatus applyInt32(asynUser *pasynUser, epicsInt32 value) KX_REQUIRES(this);
    asynStatus applyInt64(asynUser *pasynUser, epicsInt64 value) KX_REQUIRES(this);
    asynStatus applyFloat64(asynUser *pasynUser, epicsFloat64 value) KX_REQUIRES(this);
    asynStatus applyOctet(asynUser *pasynUser, const char *value, size_t maxChars, size_t *nActual)
        KX_REQUIRES(this);
    asynStatus reportWrite(asynUser *pasynUser, asynStatus status) KX_REQUIRES(this);

    // Port lock held. The detector state with its text as the status message.
    void setStatus(int status) KX_REQUIRES(this);
    void setStatusMessage(const std::string &text) KX_REQUIRES(this);
    // Port lock held. An acquisition that was asked for ends without reaching
    // its end (a start that failed, the camera lost, a restart given up): the
    // reason becomes the status message and ACQUIRE_BUSY carries an error
    // status until the next start or write of ACQUIRE, so that a put with
    // completion to Acquire ends in alarm. ACQUIRE keeps a clean status: its
    // read-backs show Done.
    void acquisitionFailed(const std::string &why) KX_REQUIRES(this);
    // The shutter (KxAravisShutter.cpp): the values of SHUTTER_MODE.
    enum ShutterMode_t { ShutterModeNone = 0, ShutterModeEPICS = 1, ShutterModeDetector = 2 };
    // Context: asyn. Writes of the shutter's parameters and of the settings the
    // camera has one value of; false, and nothing done, for any other.
    bool writeShutterInt(asynUser *pasynUser, int function, epicsInt32 value, asynStatus *status) KX_REQUIRES(this);
    bool writeShutterFloat(asynUser *pasynUser, int function, epicsFloat64 value, asynStatus *status)
        KX_REQUIRES(this);
    asynStatus refuseShutter(asynUser *pasynUser, const std::string &why) KX_REQUIRES(this);
    // Context: asyn, ACQUIRE 0 to 1. With an EPICS shutter: opens it and starts
    // the camera at once, or leaves the start to the supervisor after the open
    // delay.
    asynStatus startWithShutter(asynUser *pasynUser, epicsInt32 value) KX_REQUIRES(this);
    // Port lock held, at every publication (callParamCallbacks, which the
    // analysis does not see holding it): an acquisition that ended closes the
    // shutter it opened; SHUTTER_STATUS follows. True while the acquisition
    // lasts for its clients: ACQUIRE is set, or the shutter's close delay runs.
    bool shutterFollowsAcquire(int acquire) KX_NO_THREAD_SAFETY_ANALYSIS;
    // Context: supervisor, port lock held. The delayed step once it is due, and
    // whether one is waiting (with its time).
    void runShutterStep(std::chrono::steady_clock::time_point now) KX_REQUIRES(this);
    bool shutterStepPending(std::chrono::steady_clock::time_point *due) const KX_REQUIRES(this);
    // Context: port lock held (not annotated: the base's hook is not). ACQUIRE
    // is set and the camera waits for the shutter's open delay: nothing runs
    // that a setting would have to restart.
    bool captureDeferred() const override KX_NO_THREAD_SAFETY_ANALYSIS
    {
        return mShutterStep == ShutterStep::StartCamera;
    }
    void setShutterEPICS(int open) KX_REQUIRES(this);
    // Context: asyn, connected. Sets the camera's output line to follow the
    // exposure, or refuses saying why; gives it back as it was.
    asynStatus chooseExposureOutputLine(asynUser *pasynUser) KX_REQUIRES(this);
    void releaseExposureOutputLine() KX_REQUIRES(this);
    // Port lock held, at a connection: the chosen output line set again.
    void reapplyExposureOutputLine() KX_REQUIRES(this);
    std::vector<std::string> availableEntries(const char *feature, GErrorHelper &err) KX_REQUIRES(this);
    // Port lock held. The pool's figures into their parameters (no callbacks).
    void updatePoolParams() KX_REQUIRES(this);

    // Context: asyn.
    bool isConnected() const KX_REQUIRES(this);
    // Publishes a refused write: Status shows the loss when the write would have
    // changed the parameter, and the caller gets the reason.
    void refuseWhileDisconnected(asynUser *pasynUser, bool changes) KX_REQUIRES(this);
    // Acquire 0 while disconnected: ends the acquisition without a camera call.
    void stopWhileDisconnected() KX_REQUIRES(this);
    // The camera does not answer: the caller gets the reason, nothing changes.
    void refuseWhileUnresponsive(asynUser *pasynUser) KX_REQUIRES(this);

    // Context: shell, asyn or supervisor; port lock held outside construction.
    // A camera object made beforehand (off the lock) is used instead of a new one.
    asynStatus connectToCamera(GObjectHolder<ArvCamera> prepared = GObjectHolder<ArvCamera>()) KX_REQUIRES(this);
    asynStatus makeCameraObject(GObjectHolder<ArvCamera> prepared = GObjectHolder<ArvCamera>()) KX_REQUIRES(this);
    void applyPacketDelay() KX_REQUIRES(this);
    asynStatus writeUnattendedInt(asynUser *pasynUser, int function, epicsInt32 value) KX_REQUIRES(this);
    void checkSocketBuffer() KX_REQUIRES(this);
    asynStatus makeStreamObject() KX_REQUIRES(this);
    // One attempt at a new stream with the current stream settings; no camera
    // object is made and nothing waits.
    asynStatus createStream() KX_REQUIRES(this);
    // The attempt itself, silent; err holds why it failed.
    bool tryCreateStream(GErrorHelper &err) KX_REQUIRES(this);
    void prepareStream() KX_REQUIRES(this);
    void applyStreamSettings() KX_REQUIRES(this);
    void bindFeatures(ArvDevice *newDevice) KX_REQUIRES(this);
    // The standard binding, once it was asked for and there is a device.
    void bindStandardFeatures() KX_REQUIRES(this);
    void watchControlLost() KX_REQUIRES(this);
    // Marks the camera's parameters current or not (port lock held).
    void publishConnection(bool connected) KX_REQUIRES(this);
    void releaseStream() KX_REQUIRES(this);
    void releaseCamera() KX_REQUIRES(this);

    // Context: asyn or poll, port lock held.
    asynStatus allocBuffer() KX_REQUIRES(this);
    // Ends a start that cannot run, saying why; always asynError.
    asynStatus abandonStart(const std::string &why) KX_REQUIRES(this);
    // Drops every buffer of the current acquisition: those queued in the stream
    // and those waiting in the message queue. Releases the stream.
    void discardBuffers() KX_REQUIRES(this);
    // Releases every buffer waiting in the message queue; any thread.
    void drainQueue();
    // Stream, or any thread once the stream's thread has ended.
    void noteDroppedFrame(bool dropped);
    void reportDroppedFrames();
    // Puts a consumed buffer back into circulation: to the stream at once when
    // nobody kept its array, else at the array's last release. Buffers are added
    // while consumers hold so many that fewer than the configured number are
    // left to the camera.
    void recycleBuffer(ArvBuffer *buffer) KX_REQUIRES(this);
    // Closes the current stream's buffer set before the stream goes; any thread
    // holding the port lock.
    void retireBuffers() KX_REQUIRES(this);

    // Context: any thread holding the port lock. Copies the current stream's
    // counters and the measured rates into the parameters (no callbacks).
    void updateStatistics() KX_REQUIRES(this);
    // Starts the rate measurement afresh (a new stream or a new acquisition).
    void resetRates() KX_REQUIRES(this);

    // The supervisor thread "aravisWatch": statistics while acquiring, the
    // stream watchdog and automatic reconnection. It sleeps without a time-out
    // unless one of them needs it, and takes the port lock only to act.
    // Its state belongs to it and is protected, as a whole, by the port lock
    // (mSupervisor is guarded); the driver's supervisor operations below keep it.
    class Supervisor : public epicsThreadRunable {
    public:
        using Clock = std::chrono::steady_clock;
        explicit Supervisor(KxAravis &driver) : mDriver(driver) {}
        void run() override;

        Clock::time_point mNextStatistics{};
        Clock::time_point mNextAttempt{};
        Clock::time_point mLossTime{};
        Clock::time_point mLastAttemptLine{};
        Clock::time_point mStallTime{};
        Clock::time_point mNextSizeCheck{};
        Clock::time_point mNextProbe{};          // the next probe of a camera that does not answer
        Clock::time_point mUnresponsiveSince{};  // since when it does not
        int mAttempts = 0;
        int mAttemptsSinceLine = 0;
        bool mReconnecting = false;  // a run of attempts is under way
        bool mResumeCapture = false; // continuous capture ran when the camera was lost
        bool mStallReported = false; // a stall was reported and no buffer came since
        int mStallRestarts = 0;

    private:
        KxAravis &mDriver;
    };
    enum WakeReason : int { WakeCapture = 1, WakeStatistics, WakeLost, WakeSettings, WakeExit, WakeUnresponsive, WakeShutter };
    // Context: any, never blocks.
    void wakeSupervisor(WakeReason reason);
    // Context: supervisor.
    void supervise();
    void noteLoss() KX_REQUIRES(this);
    void detachLostCamera(GObjectHolder<ArvStream> &lostStream, GObjectHolder<ArvCamera> &lostCamera) KX_REQUIRES(this);
    void attemptReconnect();
    void resumeInterruptedCapture() KX_REQUIRES(this);
    void watchStream(std::chrono::steady_clock::time_point now) KX_REQUIRES(this);
    // Context: supervisor, without the lock. Asks an unresponsive camera for
    // one register; an answer ends the unresponsive state.
    void probeCamera();
    void cameraAnswers() KX_REQUIRES(this);
    // Port lock held. A continuous capture that cannot run because the camera
    // does not answer or is lost waits to be resumed with automatic
    // reconnection on; true when it does.
    bool interruptCapture(const char *why) KX_REQUIRES(this);
    // Port lock held. Objects whose release may wait on the camera are released
    // by the supervisor, off the lock, when the camera does not answer.
    void releaseLater(GObject *object) KX_REQUIRES(this);
    // Takes the camera and its stream out of the driver (the caller releases
    // them off the lock) and unbinds the features. Port lock held.
    void detachCamera(GObjectHolder<ArvStream> &oldStream, GObjectHolder<ArvCamera> &oldCamera) KX_REQUIRES(this);
    // Context: asyn ("ARAVIS_RESET"), port lock held; the lock is let go while
    // the old camera is released and the camera is looked for.
    asynStatus resetConnection() KX_REQUIRES(this);
    // Context: stream, no lock.
    void noteBuffer();
    // Port lock held: bookkeeping of a capture that started or is stopping.
    void captureStarted() KX_REQUIRES(this);
    void captureStopping() KX_REQUIRES(this);

    // Port lock held. Restarts a running capture whose buffers or stream no
    // longer fit the camera's frame or packet size, and says so on traceMask.
    asynStatus restartIfOutdated(int traceMask, const char *functionName) KX_REQUIRES(this);

    // Context: poll, port lock held. processBuffer counts the frame and takes
    // its layout from the buffer's fields (KxAravisFrameLayout.h, a pure
    // step); publishFrame fills the array and hands it to the consumers.
    asynStatus processBuffer(ArvBuffer *buffer) KX_REQUIRES(this);
    asynStatus publishFrame(ArvBuffer *buffer, NDArray *pRaw, const kxaravis::FrameLayout &layout)
        KX_REQUIRES(this);
    // Context: asyn, connected. A write of COLOR_MODE or DATA_TYPE: the camera's
    // pixel format of that colour mode and data type, or a refusal saying why.
    asynStatus choosePixelFormat(asynUser *pasynUser, int function, int value) KX_REQUIRES(this);
    asynStatus lookupColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType, int *bayerFormat);
    asynStatus unpackMono12(ArvBuffer *buffer, ArvPixelFormat fmt, int width, int height,
                            size_t bufferSize, NDArray **ppUnpacked) KX_REQUIRES(this);

    // Constant after construction (null when it could not be created): the
    // queue from the stream thread to the polling thread.
    epicsMessageQueueId mMsgQId = nullptr;
    // 1 while the camera counts as connected. Written by the port's threads and
    // by "control-lost" on aravis's device thread, read without the lock.
    std::atomic<int> mConnectionValid{0};
    // Protected by the port lock; null when there is no camera object.
    GObjectHolder<ArvCamera> mCamera KX_GUARDED_BY(this);
    GObjectHolder<ArvStream> mStream KX_GUARDED_BY(this);
    // The buffers of the capture running on mStream, null between captures;
    // closed before mStream is released (KxAravisBuffers.h).
    std::shared_ptr<kxaravis::StreamBuffers> mBuffers KX_GUARDED_BY(this);
    ArvDevice *mDevice KX_GUARDED_BY(this) = nullptr; // belongs to camera
    ArvGc *mGenicam KX_GUARDED_BY(this) = nullptr;    // belongs to device
    // Constant after construction; absent: the first camera aravis finds.
    std::optional<std::string> mCameraName;
    // Protected by the port lock: the first parameter lookup asked for the
    // standard binding, and it was made on a camera.
    bool mStandardBindingAsked KX_GUARDED_BY(this) = false;
    bool mStandardBound KX_GUARDED_BY(this) = false;
    int mPayload KX_GUARDED_BY(this) = 0; // bytes per frame at the last capture start
    // Why the last capture start failed; empty after one that ran.
    std::string mStartFailure KX_GUARDED_BY(this);
    // GigE Vision packet size the current stream was made with; 0 for others.
    guint mStreamPacketSize KX_GUARDED_BY(this) = 0;
    // Constant after construction.
    int mEnableCaching = 0;
    // Stream thread only. Streams are replaced one after the other (the old one's
    // thread has ended before the next starts), so no two threads share them.
    int mConsecutiveBadFrames = 0;
    int mBadFramesPrior = 0;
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
    epicsThread mPollingLoop;
    // Constant after construction: the polling thread's policy and priority,
    // which the stream threads take.
    int mPollPolicy = SCHED_OTHER;
    struct sched_param mPollParam = {};
    // Protected by the port lock. Owns every feature, in creation order; never
    // shrinks while the driver lives.
    std::vector<std::unique_ptr<arvFeature>> mFeatureList KX_GUARDED_BY(this);
    // Set once by the exit handler; the polling thread then leaves the camera
    // and the stream alone. Read without the lock by the polling thread.
    std::atomic<bool> mExiting{false};

    // Every driver of the process, newest first, for the IOC-running hook; the
    // list only grows.
    KxAravis *mNextDriver = nullptr;
    friend void kxaravisIocRunning();

    // Supervisor. The queue carries WakeReason values; constant after construction.
    epicsMessageQueueId mWakeQ = nullptr;
    Supervisor mSupervisor KX_GUARDED_BY(this){*this};
    epicsThread mSupervisorLoop;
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
    long long mWarnedSocketBuffer KX_GUARDED_BY(this) = 0; // size last warned about, 0 none
    // Whether the camera answers (KxAravisHealth.h).
    // The callback runs where a camera call timed out, port lock held; the
    // analysis cannot follow it through the std::function.
    kxaravis::CameraHealth mHealth{[this]() KX_NO_THREAD_SAFETY_ANALYSIS {
        publishConnection(false);
        wakeSupervisor(WakeUnresponsive);
    }};
    // Protected by the port lock: released by the supervisor off the lock.
    std::vector<GObjectHolder<GObject>> mReleaseLater KX_GUARDED_BY(this);
    // A reset is looking for the camera with the lock let go (port lock).
    bool mResetting KX_GUARDED_BY(this) = false;
    // The shutter's delayed step, protected by the port lock: the camera's start
    // after the open delay, or the acquisition's end after the close delay.
    enum class ShutterStep { None, StartCamera, EndAcquisition };
    ShutterStep mShutterStep KX_GUARDED_BY(this) = ShutterStep::None;
    std::chrono::steady_clock::time_point mShutterDue KX_GUARDED_BY(this){};
    double mShutterStepDelay KX_GUARDED_BY(this) = 0.0; // seconds, the step's delay
    // An acquisition opened the EPICS shutter and closes it when it ends.
    bool mShutterHeld KX_GUARDED_BY(this) = false;
    // The close delay runs: ACQUIRE_BUSY stays 1 until it is over.
    bool mShutterClosing KX_GUARDED_BY(this) = false;
    // The output line that drives the shutter, with its mode and source before.
    struct OutputLine {
        std::string line;
        std::string previousMode;
        std::string previousSource;
    };
    std::optional<OutputLine> mShutterLine KX_GUARDED_BY(this);
    // Rate measurement and counter map, protected by the port lock.
    kxaravis::StreamStatistics mStatistics KX_GUARDED_BY(this);
};

// Context: shell. Creates a driver and returns 0, also when the camera is absent;
// -1, with nothing opened, when the port name is missing or already taken.
extern "C" int KxAravisConfig(const char *portName, const char *cameraName, int enableCaching,
                              size_t maxMemory, int priority, int stackSize);
