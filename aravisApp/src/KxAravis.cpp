// KxAravis construction, camera connection and reconnection, integer writes,
// report, exit handler and the "aravisConfig" shell command.
#include "KxAravis.h"

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"
#include "KxAravisPrivate.h"
#include "kxVersion.h"
#include "kxConsole.h"

using kxaravis::driverName;
using kxaravis::iocRunning;

const char *const kxaravis::driverName = "KxAravis";
std::atomic<int> kxaravis::iocRunning{0};

// Every driver, newest first; drivers are never destroyed, so the list also
// keeps each one reachable for leak checkers.
static std::atomic<KxAravis *> gDrivers{nullptr};

// The flag is set before the drivers are woken, and each polling thread looks at
// it before it waits: a driver made at any moment is either woken or sees it.
void kxaravisIocRunning()
{
    iocRunning = 1;
    for (KxAravis *d = gDrivers.load(); d; d = d->mNextDriver)
        d->mWakeEvent.signal();
}

static void setIocRunningFlag(initHookState state)
{
    if (state == initHookAfterIocRunning)
        kxaravisIocRunning();
}

// Context: device. A lost camera clears the flag: integer writes then fail until
// "ARAVIS_RESET" reconnects, or the supervisor does with automatic reconnection
// on; without it, capture and Status are left as they are.
static void controlLostCallback(ArvDevice *, KxAravis *pPvt) { pPvt->controlLost(); }

// Shortest reconnection period and watchdog time a client may set: below them
// the driver would do little but retry.
static const double kMinPeriodSeconds = 0.1;

static void aravisShutdown(void *arg) { static_cast<KxAravis *>(arg)->shutdown(); }

namespace {
// What exit releases on a thread of its own, shared with it: the exit handler
// may stop waiting and return while the thread still waits on the camera.
struct Teardown {
    GObjectHolder<ArvStream> heldStream;
    GObjectHolder<ArvCamera> heldCamera;
    std::vector<GObjectHolder<GObject>> later;
    std::atomic<bool> stopped{false};
    std::atomic<bool> streamReleased{false};
    std::promise<void> done;
    bool stop = false;      // a connected camera that answers is told to stop
    bool answering = false; // it had not been found unresponsive
    bool lost = false;      // its loss was noticed
};
} // namespace

KxAravis::KxAravis(const char *portName, const char *cameraName, int enableCaching,
                   size_t maxMemory, int priority, int stackSize)
    : KxGenICam(portName, maxMemory, priority, stackSize),
      mEnableCaching(enableCaching),
      mPollingLoop(*this, "aravisPoll",
                  stackSize > 0 ? static_cast<unsigned int>(stackSize)
                                : epicsThreadGetStackSize(epicsThreadStackMedium),
                  epicsThreadPriorityHigh),
      mSupervisorLoop(mSupervisor, "aravisWatch", epicsThreadGetStackSize(epicsThreadStackMedium),
                     epicsThreadPriorityMedium)
{
    // Read once, before any stream: the polling thread drops its own policy for
    // a moment whenever it makes a stream (newStream).
    if (pthread_getschedparam(epicsThreadGetPosixThreadId(mPollingLoop.getId()), &mPollPolicy, &mPollParam) != 0)
        mPollPolicy = SCHED_OTHER;
    mNextDriver = gDrivers.load();
    while (!gDrivers.compare_exchange_weak(mNextDriver, this)) {
    }
    if (cameraName)
        mCameraName = cameraName;

    mMsgQId = epicsMessageQueueCreate(20, sizeof(kxaravis::FrameMessage));
    if (!mMsgQId) {
        kxConsoleError(driverName, portName, "epicsMessageQueueCreate failure");
        return;
    }

    createParameters();
    updatePoolParams();
    setStringParam(DriverVersion, KXARAVIS_VERSION);
    char versionString[32];
    snprintf(versionString, sizeof(versionString), "%d.%d.%d", ARAVIS_MAJOR_VERSION,
             ARAVIS_MINOR_VERSION, ARAVIS_MICRO_VERSION);
    setStringParam(SDKVersion, versionString);

    mWakeQ = epicsMessageQueueCreate(16, sizeof(int));

    arv_enable_interface("Fake");
    if (connectToCamera() != asynSuccess)
        setStatusMessage("Camera not connected");

    epicsAtExit3(aravisShutdown, this, "aravisShutdown");
    initHookRegister(setIocRunningFlag);
    mPollingLoop.start();
    if (mWakeQ)
        mSupervisorLoop.start();
    else
        kxConsoleError(
            driverName, portName,
            "no supervisor queue: statistics only with frames, no watchdog, no automatic reconnection");
}

GenICamFeature *KxAravis::createFeature(GenICamFeatureSet *set, const std::string &asynName,
                                        asynParamType asynType, int asynIndex,
                                        const std::string &featureName, GCFeatureType_t featureType)
{
    auto feature = std::make_unique<arvFeature>(set, asynName, asynType, asynIndex, featureName,
                                                featureType, mDevice);
    arvFeature *pFeature = feature.get();
    mFeatureList.push_back(std::move(feature));
    return pFeature;
}

void KxAravis::bindFeatures(ArvDevice *newDevice)
{
    for (auto &feature : mFeatureList)
        feature->initialize(newDevice);
}

// The standard parameters are bound once, to the first camera there is: a
// binding made without one would find no node and leave them unbound for good,
// reporting success for writes that never reach the camera.
asynStatus KxAravis::addKxDriverFeatures()
{
    mStandardBindingAsked = true;
    bindStandardFeatures();
    return asynSuccess;
}

void KxAravis::bindStandardFeatures()
{
    if (!mStandardBindingAsked || mStandardBound || !mDevice || !mGenicam)
        return;
    mStandardBound = true;
    KxGenICam::addKxDriverFeatures();
}

// Releasing the stream joins its thread and releases the buffers it still holds,
// and with them their arrays; the buffers consumers hold are freed when they
// let go, never pushed to the released stream.
void KxAravis::releaseStream()
{
    retireBuffers();
    if (mStream) {
        arv_stream_set_emit_signals(mStream.get(), FALSE);
        if (mHealth.unresponsive())
            releaseLater(G_OBJECT(mStream.release()));
        else
            mStream.reset();
    }
}

// The stream goes first: it holds the camera's device, and with a GigE Vision
// camera the device's control channel, so a new camera object could not take
// control while it lived. The features hold borrowed pointers into the device,
// so they are unbound before the camera object goes: a failed reconnection must
// not leave them pointing into a released device.
void KxAravis::releaseCamera()
{
    releaseStream();
    bindFeatures(nullptr);
    mDevice = nullptr;
    mGenicam = nullptr;
    mCamera.reset();
}

asynStatus KxAravis::connectToCamera(GObjectHolder<ArvCamera> prepared)
{
    GErrorHelper err;
    const bool answering = mConnectionValid == 1 && !mHealth.unresponsive();
    mConnectionValid = 0;
    if (mCamera && answering) {
        arv_camera_stop_acquisition(mCamera.get(), err.get());
        mHealth.note(err);
    }
    setIntegerParam(Acquire, 0);
    captureStopping();

    asynStatus status = makeCameraObject(std::move(prepared));
    // The old stream has gone with the old camera object (or with the lost
    // camera, before a reconnection): what it handed over and the polling thread
    // has not yet taken belongs to an acquisition that ended, never to the next.
    ++mCaptureGeneration;
    drainQueue();
    if (status != asynSuccess)
        return status;

    arv_camera_stop_acquisition(mCamera.get(), err.get());
    if (mHealth.note(err)) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, "connectToCamera",
                  mHealth.reason().c_str());
        return asynError;
    }
    setStatus(KxStatusIdle);

    if (ARV_IS_GV_DEVICE(mDevice)) {
        guint64 freq = arv_gv_device_get_timestamp_tick_frequency(ARV_GV_DEVICE(mDevice), err.get());
        // Nothing depends on the frequency: said on the trace, not at every connection.
        asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "KxAravis: Your tick frequency is %lu\n",
                  static_cast<unsigned long>(freq));
        if (freq != 0)
            asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "So your timestamp resolution is %f ns\n",
                      1e9 / static_cast<double>(freq));
        else
            asynPrint(pasynUserSelf, ASYN_TRACE_FLOW,
                      "So your camera doesn't provide timestamps. Using system clock instead\n");
    }

    bindFeatures(mDevice);
    bindStandardFeatures();
    if (ARV_IS_GV_DEVICE(mDevice)) {
        setIntegerParam(AravisPacketSize, static_cast<int>(arv_camera_gv_get_packet_size(mCamera.get(), err.get())));
        applyPacketDelay();
    }

    status = makeStreamObject();
    if (status != asynSuccess)
        return status;

    watchControlLost();
    mConnectionValid = 1;
    publishConnection(true);

    // The camera may hold other values than the parameters (it was restarted,
    // or another client changed it meanwhile). With automatic reconnection on,
    // the settings clients made are the ones that count and go back to the
    // camera; either way every parameter then shows what the camera holds.
    int autoReconnect = 0;
    getIntegerParam(AravisAutoReconnect, &autoReconnect);
    if (autoReconnect)
        restoreClientSettings();
    reapplyExposureOutputLine();
    mGCFeatureSet.readAll();
    return asynSuccess;
}

// Clients of every parameter bound to a camera feature learn with the next
// publication whether its value is current: asynDisconnected from a loss until
// the next connection (records show COMM/INVALID), asynSuccess after it.
void KxAravis::publishConnection(bool connected)
{
    asynStatus status = connected ? asynSuccess : asynDisconnected;
    for (auto &feature : mFeatureList)
        setParamStatus(feature->getAsynIndex(), status);
}

// Port lock held, GigE Vision device. -1 leaves the camera's own delay.
void KxAravis::applyPacketDelay()
{
    static const char *functionName = "applyPacketDelay";
    int delay = -1;
    getIntegerParam(AravisPacketDelay, &delay);
    if (delay < 0 || !mCamera || !ARV_IS_GV_DEVICE(mDevice))
        return;
    if (!arv_device_get_feature(mDevice, "GevSCPD")) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: the camera has no inter-packet delay node GevSCPD; ARAVIS_PACKET_DELAY %d ignored\n",
                  driverName, functionName, delay);
        return;
    }
    GErrorHelper err;
    arv_camera_gv_set_packet_delay(mCamera.get(), delay, err.get());
    if (err)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: inter-packet delay %d ns refused: %s\n", driverName,
                  functionName, delay, err.message());
}

// The stream retry makes a camera object of its own, whose loss must be noticed
// as well; a device is watched once however it was made.
void KxAravis::watchControlLost()
{
    gpointer handler = reinterpret_cast<gpointer>(G_CALLBACK(controlLostCallback));
    if (!g_signal_handler_find(mDevice, GSignalMatchType(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0,
                               nullptr, handler, this))
        g_signal_connect_data(mDevice, "control-lost", G_CALLBACK(controlLostCallback), this, nullptr,
                              GConnectFlags(0));
}

asynStatus KxAravis::makeCameraObject(GObjectHolder<ArvCamera> prepared)
{
    static const char *functionName = "makeCameraObject";
    GErrorHelper err;

    if (mCamera)
        releaseCamera();
    mDevice = nullptr;
    mGenicam = nullptr;

    kxConsoleInfo("KxAravis", nullptr, "Looking for camera '%s'... ", mCameraName ? mCameraName->c_str() : "");
    if (prepared)
        mCamera = std::move(prepared);
    else
        mCamera.reset(arv_camera_new(mCameraName ? mCameraName->c_str() : nullptr, err.get()));
    if (!mCamera) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: No camera found, err=%s\n", driverName,
                  functionName, err.message());
        return asynError;
    }
    mDevice = arv_camera_get_device(mCamera.get());
    if (!mDevice) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: No device associated with camera\n",
                  driverName, functionName);
        return asynError;
    }
    mHealth.answered();
    mHealth.attach(mDevice);
    if (ARV_IS_GV_DEVICE(mDevice))
        arv_gv_device_auto_packet_size(ARV_GV_DEVICE(mDevice), err.get());
    mGenicam = arv_device_get_genicam(mDevice);
    if (!mGenicam) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: No genicam element associated with camera\n",
                  driverName, functionName);
        return asynError;
    }
    arv_gc_set_register_cache_policy(mGenicam, mEnableCaching ? ARV_REGISTER_CACHE_POLICY_ENABLE
                                                             : ARV_REGISTER_CACHE_POLICY_DISABLE);
    return asynSuccess;
}

static void newBufferCallbackC(ArvStream *source, KxAravis *pPvt) { pPvt->newBufferCallback(source); }

// aravis starts a stream's thread with the scheduling policy and priority of
// the thread that makes the stream: the shell's at the first connection, the
// port's or the polling thread's after a stop of capture or a reconnection. So
// the calling thread takes the ordinary policy for the call, and the stream
// thread sets its own at its start (followPollingPriority), the same whichever
// thread made it.
static void streamThreadCallback(void *user, ArvStreamCallbackType type, ArvBuffer *)
{
    if (type == ARV_STREAM_CALLBACK_TYPE_INIT)
        static_cast<KxAravis *>(user)->followPollingPriority();
}

static ArvStream *newStream(ArvCamera *forCamera, KxAravis *driver, GError **error)
{
    int policy = SCHED_OTHER;
    struct sched_param param = {};
    const pthread_t self = pthread_self();
    bool changed = false;
    if (pthread_getschedparam(self, &policy, &param) == 0 && policy != SCHED_OTHER) {
        struct sched_param ordinary = {};
        changed = pthread_setschedparam(self, SCHED_OTHER, &ordinary) == 0;
    }
    ArvStream *made = arv_camera_create_stream(forCamera, streamThreadCallback, driver, error);
    if (changed)
        pthread_setschedparam(self, policy, &param);
    return made;
}

void KxAravis::followPollingPriority()
{
    if (mPollPolicy == SCHED_OTHER)
        return;
    int error = pthread_setschedparam(pthread_self(), mPollPolicy, &mPollParam);
    if (error != 0)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:followPollingPriority: the stream thread keeps the ordinary policy: %s\n", driverName,
                  strerror(error));
}

// The retry makes a new camera object at once: what failed is this camera
// object's view of the device, and opening the camera again is what takes time,
// not a wait of ours with the port lock held.
asynStatus KxAravis::makeStreamObject()
{
    static const char *functionName = "makeStreamObject";
    GErrorHelper err;
    if (tryCreateStream(err))
        return asynSuccess;
    if (!mCamera)
        return asynError;
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
              "%s:%s: Making stream failed, err=%s, retrying with a new camera object...\n", driverName,
              functionName, err.message());
    asynStatus status = makeCameraObject();
    if (status != asynSuccess)
        return status;
    bindFeatures(mDevice);
    watchControlLost();
    GErrorHelper again;
    if (tryCreateStream(again))
        return asynSuccess;
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Making stream failed, err=%s\n", driverName, functionName,
              again.message());
    return asynError;
}

asynStatus KxAravis::createStream()
{
    GErrorHelper err;
    if (tryCreateStream(err))
        return asynSuccess;
    if (mCamera)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Making stream failed, err=%s\n", driverName,
                  "createStream", err.message());
    return asynError;
}

bool KxAravis::tryCreateStream(GErrorHelper &err)
{
    releaseStream();
    if (!mCamera)
        return false;
    if (mHealth.unresponsive()) {
        g_set_error(err.get(), ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TIMEOUT, "%s", mHealth.reason().c_str());
        return false;
    }
    mStream.reset(newStream(mCamera.get(), this, err.get()));
    if (!mStream) {
        mHealth.note(err);
        return false;
    }
    prepareStream();
    return true;
}

// A GigE Vision stream's thread reads the three packet properties as it runs,
// and sizes its socket again for every frame, so new values set here apply from
// the next packet or frame on. The socket settings are left as aravis makes them
// unless they differ from the parameters: a client asked for others.
void KxAravis::applyStreamSettings()
{
    if (!ARV_IS_GV_STREAM(mStream.get()))
        return;
    int frameRetention = 0, pktResend = 0, pktTimeout = 0;
    getIntegerParam(AravisFrameRetention, &frameRetention);
    getIntegerParam(AravisPktResend, &pktResend);
    getIntegerParam(AravisPktTimeout, &pktTimeout);
    g_object_set(mStream.get(), "packet-resend", static_cast<int>(pktResend), "packet-timeout",
                 static_cast<guint>(pktTimeout), "frame-retention", static_cast<guint>(frameRetention),
                 nullptr);

    int socketBuffer = ARV_GV_STREAM_SOCKET_BUFFER_FIXED, socketBufferSize = 0;
    getIntegerParam(AravisSocketBuffer, &socketBuffer);
    getIntegerParam(AravisSocketBufferSize, &socketBufferSize);
    ArvGvStreamSocketBuffer streamSocketBuffer = ARV_GV_STREAM_SOCKET_BUFFER_FIXED;
    int streamSocketBufferSize = 0;
    g_object_get(mStream.get(), "socket-buffer", &streamSocketBuffer, "socket-buffer-size", &streamSocketBufferSize,
                 nullptr);
    if (socketBuffer != streamSocketBuffer || socketBufferSize != streamSocketBufferSize) {
        g_object_set(mStream.get(), "socket-buffer", static_cast<ArvGvStreamSocketBuffer>(socketBuffer),
                     "socket-buffer-size", socketBufferSize, nullptr);
        checkSocketBuffer();
    }
}

// A GigE Vision stream keeps the packet size the camera had when it was made;
// the driver remembers it to notice a change (checkCaptureSettings) and shows it.
void KxAravis::prepareStream()
{
    mStreamPacketSize = 0;
    if (ARV_IS_GV_STREAM(mStream.get())) {
        GErrorHelper err;
        mStreamPacketSize = arv_camera_gv_get_packet_size(mCamera.get(), err.get());
        setIntegerParam(AravisPacketSize, static_cast<int>(mStreamPacketSize));
    }
    applyStreamSettings();
    arv_stream_set_emit_signals(mStream.get(), TRUE);
    g_signal_connect_data(mStream.get(), "new-buffer", G_CALLBACK(newBufferCallbackC), this, nullptr,
                          GConnectFlags(0));
}

// The kernel caps a socket's receive buffer at net.core.rmem_max without telling
// the program that asked, and a capped buffer loses packets at high rates: say
// so once per size asked, with the command that raises the limit. In automatic
// mode aravis asks for the frame size (at most the size set).
void KxAravis::checkSocketBuffer()
{
    static const char *functionName = "makeStreamObject";
    int mode = ARV_GV_STREAM_SOCKET_BUFFER_FIXED, size = 0;
    getIntegerParam(AravisSocketBuffer, &mode);
    getIntegerParam(AravisSocketBufferSize, &size);
    long long asked = size;
    if (mode == ARV_GV_STREAM_SOCKET_BUFFER_AUTO) {
        GErrorHelper err;
        long long frame = mCamera ? static_cast<long long>(arv_camera_get_payload(mCamera.get(), err.get())) : 0;
        asked = size > 0 ? std::min<long long>(frame, size) : frame;
    }
    long long rmemMax = 0;
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    if (asked <= 0 || !(limit >> rmemMax) || asked <= rmemMax) {
        mWarnedSocketBuffer = 0;
        return;
    }
    if (asked == mWarnedSocketBuffer)
        return;
    mWarnedSocketBuffer = asked;
    kxConsoleError(driverName, portName,
                   "the stream asks for a socket buffer of %lld bytes but the kernel caps it at "
                   "net.core.rmem_max = %lld bytes; raise the limit with: sysctl -w net.core.rmem_max=%lld",
                   asked, rmemMax, asked);
    asynPrint(pasynUserSelf, ASYN_TRACE_WARNING,
              "%s:%s: socket buffer of %lld bytes capped by net.core.rmem_max = %lld\n", driverName, functionName,
              asked, rmemMax);
}

// The unattended-operation settings are the driver's own: they are taken also
// while the camera is away (reconnection can be switched off then). The socket
// settings apply to the current stream at once, the others from the next
// connection or supervisor wake-up.
asynStatus KxAravis::writeUnattendedInt(asynUser *pasynUser, int function, epicsInt32 value)
{
    const char *reasonName = "unknownReason";
    getParamName(0, function, &reasonName);
    bool valid = true;
    if (function == AravisAutoReconnect || function == AravisSocketBuffer)
        valid = value == 0 || value == 1;
    else if (function == AravisSocketBufferSize)
        valid = value >= 0;
    else if (function == AravisPacketDelay)
        valid = value >= -1;
    else
        valid = false;
    if (!valid) {
        asynSetErrorMessage(pasynUser, "%s: %d is not a valid value of %s", driverName, value, reasonName);
        return asynError;
    }
    setIntegerParam(function, value);
    if (function == AravisPacketDelay && mCamera && mConnectionValid == 1)
        applyPacketDelay();
    if ((function == AravisSocketBuffer || function == AravisSocketBufferSize) && mStream)
        applyStreamSettings();
    if (function == AravisAutoReconnect)
        wakeSupervisor(WakeSettings);
    return asynSuccess;
}

asynStatus KxAravis::applyFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int function = pasynUser->reason;
    const char *reasonName = "unknownReason";
    getParamName(0, function, &reasonName);
    asynStatus shutterStatus = asynSuccess;
    if (writeShutterFloat(pasynUser, function, value, &shutterStatus))
        return shutterStatus;
    if (function == AravisReconnectPeriod || function == AravisWatchdog) {
        const bool off = function == AravisWatchdog && value == 0.0;
        if (!std::isfinite(value) || (!off && value < kMinPeriodSeconds)) {
            asynSetErrorMessage(pasynUser, "%s: %s must be %s%g s or more, not %g", driverName, reasonName,
                                function == AravisWatchdog ? "0 (off) or " : "", kMinPeriodSeconds, value);
            asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:writeFloat64 error, function=%d %s, value=%g\n",
                      driverName, function, reasonName, value);
            return asynError;
        }
        setDoubleParam(function, value);
        wakeSupervisor(WakeSettings);
        callParamCallbacks();
        return asynSuccess;
    }
    if (!isReadOnly(function) && isConnected() && mHealth.unresponsive()) {
        refuseWhileUnresponsive(pasynUser);
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:writeFloat64 error, status=%d function=%d %s, value=%f\n",
                  driverName, asynError, function, reasonName, value);
        return asynError;
    }
    if (isReadOnly(function) || isConnected())
        return KxGenICam::writeFloat64(pasynUser, value);
    double current = 0;
    // NaN differs from everything, itself included: a change.
    refuseWhileDisconnected(pasynUser, getDoubleParam(function, &current) != asynSuccess || !(current == value));
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:writeFloat64 error, status=%d function=%d %s, value=%f\n",
              driverName, asynError, function, reasonName, value);
    return asynError;
}

asynStatus KxAravis::applyInt32(asynUser *pasynUser, epicsInt32 value)
{
    int function = pasynUser->reason;
    const char *reasonName = "unknownReason";
    getParamName(0, function, &reasonName);
    asynStatus status = asynSuccess;
    if (function == Acquire) {
        mStartFailure.clear();
        // A new request: the failure of the last acquisition is no longer its state.
        setParamStatus(AcquireBusy, asynSuccess);
    }

    int acquiring = 0;
    getIntegerParam(Acquire, &acquiring);
    if (writeShutterInt(pasynUser, function, value, &status)) {
        // The shutter's settings are the driver's own, taken with or without a
        // camera; the output line's mode asks for one itself.
    } else if (function == AravisReset) {
        status = resetConnection();
        if (status == asynSuccess)
            resumeInterruptedCapture();
    } else if (function == AravisAutoReconnect || function == AravisSocketBuffer ||
               function == AravisSocketBufferSize || function == AravisPacketDelay) {
        status = writeUnattendedInt(pasynUser, function, value);
    } else if (isReadOnly(function)) {
        status = refuseReadOnly(pasynUser, "writeInt32");
    } else if (function == Acquire && value == 0 && !isConnected()) {
        stopWhileDisconnected();
    } else if (!isConnected()) {
        // A refused write leaves the parameter as it was. A parameter that holds
        // no value yet cannot be shown unchanged, so it counts as a change.
        int current = 0;
        refuseWhileDisconnected(pasynUser, getIntegerParam(function, &current) != asynSuccess || current != value);
        if (function == AravisConnection)
            return asynError;
        status = asynError;
    } else if (function == AravisConnection) {
        callParamCallbacks();
        return asynSuccess;
    } else if (function == AravisFrameRetention || function == AravisPktResend ||
               function == AravisPktTimeout) {
        // Stream properties apply to the current stream at once, and to every
        // stream made later. aravis takes the times as unsigned microseconds
        // and the resend mode as never or always: anything else would become
        // a wait of 71 minutes or a property left as it was, with success.
        const bool valid = function == AravisPktResend ? value == 0 || value == 1 : value >= 0;
        if (!valid) {
            asynSetErrorMessage(pasynUser, "%s: %d is not a valid value of %s", driverName, value, reasonName);
            status = asynError;
        } else {
            status = setIntegerParam(function, value);
            if (mStream)
                applyStreamSettings();
        }
    } else if (function == AravisShiftDir || function == AravisShiftBits ||
               function == AravisConvertPixelFormat) {
        // Pixel options apply from the next frame on.
        status = setIntegerParam(function, value);
    } else if (mHealth.unresponsive() && !(function == Acquire && value == 0)) {
        refuseWhileUnresponsive(pasynUser);
        status = asynError;
    } else if (function == ColorMode || function == DataType) {
        status = choosePixelFormat(pasynUser, function, value);
    } else if (function == Acquire && value != 0 && acquiring == 0) {
        status = startWithShutter(pasynUser, value);
    } else {
        status = KxGenICam::writeInt32(pasynUser, value);
    }

    callParamCallbacks();
    if (status != asynSuccess) {
        if (function == Acquire && value != 0 && !mStartFailure.empty())
            asynSetErrorMessage(pasynUser, "%s: capture cannot start: %s", driverName, mStartFailure.c_str());
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:writeInt32 error, status=%d function=%d %s, value=%d\n",
                  driverName, status, function, reasonName, value);
        return status;
    }
    asynPrint(pasynUser, ASYN_TRACEIO_DRIVER, "%s:writeInt32: function=%d %s, value=%d\n", driverName,
              function, reasonName, value);
    return asynSuccess;
}

namespace {
// The user's buffer keeps the text of an earlier request until a new one is set.
void forgetError(asynUser *pasynUser)
{
    if (pasynUser->errorMessage && pasynUser->errorMessageSize > 0)
        pasynUser->errorMessage[0] = '\0';
}
} // namespace

asynStatus KxAravis::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    forgetError(pasynUser);
    const asynStatus status = applyInt32(pasynUser, value);
    // The connection check is refused once a second while the camera is gone:
    // no news, and it would hide the message that says why it went.
    return pasynUser->reason == AravisConnection ? status : reportWrite(pasynUser, status);
}

asynStatus KxAravis::writeInt64(asynUser *pasynUser, epicsInt64 value)
{
    forgetError(pasynUser);
    return reportWrite(pasynUser, applyInt64(pasynUser, value));
}

asynStatus KxAravis::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    forgetError(pasynUser);
    return reportWrite(pasynUser, applyFloat64(pasynUser, value));
}

asynStatus KxAravis::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars, size_t *nActual)
{
    forgetError(pasynUser);
    return reportWrite(pasynUser, applyOctet(pasynUser, value, maxChars, nActual));
}

// Clients that never see the writer's error (a screen, another client's put)
// read why a write was refused in the status message.
asynStatus KxAravis::reportWrite(asynUser *pasynUser, asynStatus status)
{
    if (status != asynSuccess && pasynUser->errorMessage && pasynUser->errorMessage[0]) {
        setStatusMessage(pasynUser->errorMessage);
        callParamCallbacks();
    }
    return status;
}

void KxAravis::setStatus(int status)
{
    setIntegerParam(Status, status);
    switch (status) {
    case KxStatusIdle: setStatusMessage("Idle"); break;
    case KxStatusAcquire: setStatusMessage("Acquiring"); break;
    case KxStatusError: setStatusMessage("Error"); break;
    case KxStatusDisconnected: setStatusMessage("Camera disconnected"); break;
    default: break;
    }
}

void KxAravis::setStatusMessage(const std::string &text) { setStringParam(StatusMessage, text); }

void KxAravis::acquisitionFailed(const std::string &why)
{
    setStatusMessage(why);
    setParamStatus(AcquireBusy, asynError);
}

asynStatus KxAravis::callParamCallbacks(int list, int addr)
{
    int acquire = 0;
    if (getIntegerParam(Acquire, &acquire) == asynSuccess) {
        setIntegerParam(AcquireBusy, shutterFollowsAcquire(acquire) ? 1 : 0);
    }
    return KxGenICam::callParamCallbacks(list, addr);
}

bool KxAravis::isConnected() const { return mCamera && mConnectionValid == 1; }

// A client must be able to end what it started whatever became of the camera.
// Nothing here talks to the camera, which may be gone and would hold the port
// for its time-outs: the acquisition ends for the driver (no frame of it is
// published, a reconnection does not resume it), and the stream goes with the
// camera at the next connection.
void KxAravis::stopWhileDisconnected()
{
    setIntegerParam(Acquire, 0);
    captureStopping();
    ++mCaptureGeneration;
    drainQueue();
    mSupervisor.mResumeCapture = false;
    setStatus(KxStatusIdle);
}

void KxAravis::refuseWhileDisconnected(asynUser *pasynUser, bool changes)
{
    // Once shown, the state is not set again: that would replace the message
    // of a refused write with the state's own, once a second by the
    // connection check.
    int status = KxStatusIdle;
    getIntegerParam(Status, &status);
    if (changes && status != KxStatusDisconnected)
        setStatus(KxStatusDisconnected);
    callParamCallbacks();
    asynSetErrorMessage(pasynUser, "%s: camera disconnected, write refused", portName);
}

void KxAravis::refuseWhileUnresponsive(asynUser *pasynUser)
{
    callParamCallbacks();
    asynSetErrorMessage(pasynUser, "%s: %s, write refused", portName, mHealth.reason().c_str());
}

// Float, 64-bit and string writes are refused while disconnected as integer
// writes are: a camera that is gone would hold the port lock for seconds of
// time-outs per node call, and report success for a value never set.
asynStatus KxAravis::applyInt64(asynUser *pasynUser, epicsInt64 value)
{
    const int function = pasynUser->reason;
    const bool refuse = !isReadOnly(function) && (!isConnected() || mHealth.unresponsive());
    if (!refuse)
        return KxGenICam::writeInt64(pasynUser, value);
    epicsInt64 current = 0;
    if (isConnected())
        refuseWhileUnresponsive(pasynUser);
    else
        refuseWhileDisconnected(pasynUser, getInteger64Param(function, &current) != asynSuccess || current != value);
    const char *reasonName = "unknownReason";
    getParamName(0, function, &reasonName);
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:writeInt64 error, status=%d function=%d %s, value=%lld\n",
              driverName, asynError, function, reasonName, static_cast<long long>(value));
    return asynError;
}

// Strings of the framework are the parameter library's own and are stored
// whatever the camera's state; only those bound to a feature are the camera's.
asynStatus KxAravis::applyOctet(asynUser *pasynUser, const char *value, size_t maxChars, size_t *nActual)
{
    const int function = pasynUser->reason;
    if (isReadOnly(function) || (isConnected() && !mHealth.unresponsive()) || !mGCFeatureSet.getByIndex(function))
        return KxGenICam::writeOctet(pasynUser, value, maxChars, nActual);
    std::string current;
    const std::string text(value ? value : "", value ? strnlen(value, maxChars) : 0);
    if (isConnected())
        refuseWhileUnresponsive(pasynUser);
    else
        refuseWhileDisconnected(pasynUser, getStringParam(function, current) != asynSuccess || current != text);
    if (nActual)
        *nActual = 0;
    const char *reasonName = "unknownReason";
    getParamName(0, function, &reasonName);
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:writeOctet error, status=%d function=%d %s, value=%s\n",
              driverName, asynError, function, reasonName, text.c_str());
    return asynError;
}

void KxAravis::report(FILE *fp, int details)
{
    fprintf(fp, "Aravis GigE detector %s\n", portName);
    if (details > 0) {
        int nx = 0, ny = 0, dataType = 0;
        getIntegerParam(SizeX, &nx);
        getIntegerParam(SizeY, &ny);
        getIntegerParam(DataType, &dataType);
        fprintf(fp, "  NX, NY:            %d  %d\n", nx, ny);
        fprintf(fp, "  Data type:         %d\n", dataType);
    }
    KxGenICam::report(fp, details);
}

// The polling thread may be converting a frame or stopping capture when the
// process ends; the port lock makes the camera work wait for it instead of
// pulling the camera away underneath. The camera and its stream leave the
// driver under the lock (the stream's signals off first, so nothing is handed
// over any more); the polling thread is then woken and waited for, outside the
// lock it may be waiting for, and the supervisor, told to end, likewise.
//
// Exit must not wait on a camera that does not answer: the stop of its
// acquisition and the releases of the stream and the camera object, which give
// the camera back (the stream channel, then the control channel) but each wait
// out GigE Vision time-outs when it is gone, run on a thread of their own,
// waited for until the exit's deadline; a camera known to be unresponsive is
// not told to stop. What is not done by then is said and left to the end of the
// process.
void KxAravis::shutdown()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2000);
    epicsStdoutPrintf("KxAravis: Stopping %s... ", portName);

    auto teardown = std::make_shared<Teardown>();
    {
        asynPortLock held(*this);
        mExiting = true;
        wakeSupervisor(WakeExit);
        teardown->answering = !mHealth.unresponsive();
        teardown->stop = mCamera && mConnectionValid == 1 && teardown->answering;
        teardown->lost = mConnectionValid != 1;
        mConnectionValid = 0;
        detachCamera(teardown->heldStream, teardown->heldCamera);
        teardown->later.swap(mReleaseLater);
    }

    mWakeEvent.signal();
    // The thread looks at mExiting before it sleeps and after every message.
    mPollWake.wake();
    mPollingLoop.exitWait();
    // The supervisor may be probing the camera or looking for it, off the lock.
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    const bool supervisorEnded = mSupervisorLoop.exitWait(std::max(left, 0.1));

    std::future<void> released = teardown->done.get_future();
    const bool hadCamera = static_cast<bool>(teardown->heldCamera);
    // A supervisor still busy with a camera is joined by the releaser once it
    // ends, should the process live that long.
    std::thread releaser([this, teardown, supervisorEnded] {
        if (teardown->stop)
            arv_camera_stop_acquisition(teardown->heldCamera.get(), nullptr);
        teardown->stopped = true;
        teardown->later.clear();
        teardown->heldStream.reset();
        teardown->streamReleased = true;
        teardown->heldCamera.reset();
        teardown->done.set_value();
        if (!supervisorEnded)
            mSupervisorLoop.exitWait();
    });
    const bool ready = released.wait_until(std::max(deadline, Clock::now() + std::chrono::milliseconds(100))) ==
                       std::future_status::ready;
    if (ready)
        drainQueue();
    if (ready && supervisorEnded)
        releaser.join();
    else
        releaser.detach();
    if (ready && supervisorEnded && (teardown->stop || !hadCamera)) {
        epicsStdoutPrintf("KxAravis: OK\n");
        return;
    }
    // Said item by item, so that whoever starts the IOC again knows what the
    // camera may still hold.
    std::string undone;
    auto add = [&undone](const char *what) {
        if (!undone.empty())
            undone += "; ";
        undone += what;
    };
    if (hadCamera && (!teardown->stop || !teardown->stopped))
        add("its acquisition was not stopped");
    if (!ready && !teardown->streamReleased)
        add("its stream channel was not closed");
    if (!ready && hadCamera)
        add("its control channel was not given up (the camera frees it when its heartbeat time-out runs out)");
    if (!supervisorEnded)
        add("the supervisor thread still waits on it");
    epicsStdoutPrintf("\nKxAravis: %s: camera '%s' %s; left at exit: %s\n", portName,
                      mCameraName ? mCameraName->c_str() : "",
                      teardown->lost         ? "is lost"
                      : teardown->answering ? "did not answer in time"
                                            : "does not answer",
                      undone.c_str());
}

bool KxAravis::withGenICam(const std::function<void(ArvGc *tree)> &access)
{
    asynPortLock held(*this);
    if (!mCamera || !mGenicam || mConnectionValid != 1 || mHealth.unresponsive())
        return false;
    access(mGenicam);
    return true;
}

bool KxAravis::stopCaptureForSettings()
{
    int acquiring = 0;
    getIntegerParam(Acquire, &acquiring);
    if (!acquiring || captureDeferred())
        return false;
    stopCapture();
    return true;
}

void KxAravis::resumeAfterSettings(bool restart)
{
    int acquiring = 0;
    getIntegerParam(Acquire, &acquiring);
    if (restart && acquiring)
        startCapture();
    readStatus();
}

extern "C" int KxAravisConfig(const char *portName, const char *cameraName, int enableCaching,
                              size_t maxMemory, int priority, int stackSize)
{
    // Refused before anything is opened: a second driver on a taken name could
    // never be reached by its port, yet it would open the camera again (and, with
    // a GigE Vision camera, fight the first driver for control).
    if (portName == nullptr || *portName == '\0') {
        kxConsoleError("KxAravis", nullptr, "aravisConfig needs a port name; no camera opened");
        return -1;
    }
    if (findAsynPortDriver(portName) != nullptr) {
        kxConsoleError("KxAravis", nullptr, "port %s already exists; no camera opened for a second one",
                       portName);
        return -1;
    }
    new KxAravis(portName, cameraName, enableCaching, maxMemory, priority, stackSize);
    return 0;
}

static const iocshArg KxAravisConfigArg0 = {"Port name", iocshArgString};
static const iocshArg KxAravisConfigArg1 = {"Camera name", iocshArgString};
static const iocshArg KxAravisConfigArg2 = {"enable caching", iocshArgInt};
static const iocshArg KxAravisConfigArg3 = {"maxMemory", iocshArgInt};
static const iocshArg KxAravisConfigArg4 = {"priority", iocshArgInt};
static const iocshArg KxAravisConfigArg5 = {"stackSize", iocshArgInt};
static const iocshArg *const KxAravisConfigArgs[] = {&KxAravisConfigArg0, &KxAravisConfigArg1,
                                                     &KxAravisConfigArg2, &KxAravisConfigArg3,
                                                     &KxAravisConfigArg4, &KxAravisConfigArg5};
static const iocshFuncDef configKxAravis = {
    "aravisConfig", 6, KxAravisConfigArgs};

// The one place where the command's result reaches the shell: a failed command
// stops a script run with stop on error.
static void reportCommandStatus(int status) { iocshSetError(status != 0 ? 1 : 0); }

static void configKxAravisCallFunc(const iocshArgBuf *args)
{
    // aravis's own debug output; a null selection switches it off.
    arv_debug_enable(getenv("ARV_DEBUG"));
    reportCommandStatus(KxAravisConfig(args[0].sval, args[1].sval, args[2].ival,
                                       static_cast<size_t>(args[3].ival), args[4].ival, args[5].ival));
}

static void KxAravisRegister(void) { iocshRegister(&configKxAravis, configKxAravisCallFunc); }

extern "C" {
epicsExportRegistrar(KxAravisRegister);
}
