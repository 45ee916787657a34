// The supervisor thread "aravisWatch": what keeps a driver going unattended.
//
// - While acquiring it publishes the stream statistics at least once a second
//   and after bad frames (which never reach the polling thread).
// - The stream watchdog (ARAVIS_WATCHDOG seconds, 0 off) restarts capture when
//   no buffer of any status has arrived for that long.
// - Frames larger than the buffers make it read the camera's frame size, at
//   most once a second, and restart capture with buffers of the new size.
// - Automatic reconnection (ARAVIS_AUTO_RECONNECT): a lost camera is released
//   and looked for again every ARAVIS_RECONNECT_PERIOD seconds; on success the
//   settings clients made are written back and continuous capture resumes.
// - A camera that does not answer (KxAravisHealth.h) is probed off the lock,
//   once a second, until it answers; then every parameter is read back and,
//   with automatic reconnection on, the continuous capture it interrupted
//   resumes. A watchdog restart the camera refuses counts as a loss.
// - Objects whose release waits on a camera that does not answer (its streams)
//   are released here, off the lock.
// - The shutter's delays (KxAravisShutter.cpp): it starts the camera once the
//   open delay is over, and ends the acquisition once the close delay is.
//
// The thread waits on its wake-up queue, with a time-out only while one of
// these needs one, so an idle driver costs no wake-ups. It takes the port lock
// to act and never holds it while it waits or while it talks to a camera that
// may be gone: the slow parts of a reconnection (releasing the lost camera and
// its stream, each waiting for GigE Vision time-outs, and opening the camera
// again, which takes a second when it is absent) run off the lock.
#include <cmath>
#include <vector>
#include <cstring>
#include <ctime>

#include "KxAravis.h"
#include "KxAravisPrivate.h"
#include "epicsStdio.h"
#include "kxConsole.h"

using kxaravis::driverName;
using Clock = std::chrono::steady_clock;

namespace {

const double kStatisticsPeriodSeconds = 1.0;
// A camera that sends frames larger than the payload it reports would
// otherwise have its frame size read once a frame.
const double kSizeCheckPeriodSeconds = 1.0;
// Failed attempts that each print a line; later ones print at most one line a
// minute, with the number of attempts it stands for.
const int kAttemptsReportedEach = 5;
const double kAttemptLineSeconds = 60.0;
// A floor under the computed waits, so that rounding never makes the loop spin.
const double kMinWaitSeconds = 0.01;
// How often a camera that does not answer is asked again; each unanswered
// probe waits out aravis's time-out, off the lock.
const double kProbePeriodSeconds = 1.0;

long long steadyNs(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point fromSteadyNs(long long ns)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

double secondsFrom(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// A period beyond what the clock can count (a watchdog or reconnection period
// of 1e300 s is a valid setting) is the end of time, never an overflow.
Clock::time_point after(Clock::time_point t, double seconds)
{
    const double left = std::chrono::duration<double>(Clock::time_point::max() - t).count();
    if (!(seconds < left - 1.0))
        return Clock::time_point::max();
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Local wall-clock time with its offset from UTC, e.g. 2026-12-24T04:12:09+0100.
std::string wallClockNow()
{
    std::time_t t = std::time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

} // namespace

void KxAravis::Supervisor::run() { mDriver.supervise(); }

void KxAravis::wakeSupervisor(WakeReason reason)
{
    if (!mWakeQ)
        return;
    int message = reason;
    // A full queue already holds wake-ups; the supervisor looks at everything
    // each time it wakes, so nothing is lost.
    epicsMessageQueueTrySend(mWakeQ, &message, sizeof message);
}

void KxAravis::controlLost()
{
    mConnectionValid = 0;
    mLossPending = true;
    wakeSupervisor(WakeLost);
}

void KxAravis::supervise()
{
    double wait = -1.0; // no time-out
    for (;;) {
        int reason = 0;
        if (wait < 0)
            epicsMessageQueueReceive(mWakeQ, &reason, sizeof reason);
        else
            epicsMessageQueueReceiveWithTimeout(mWakeQ, &reason, sizeof reason, wait);
        if (mExiting)
            return;

        // The lost camera's objects leave the driver under the lock and are
        // released after it, when nothing can reach them any more.
        GObjectHolder<ArvStream> lostStream;
        GObjectHolder<ArvCamera> lostCamera;
        std::vector<GObjectHolder<GObject>> released;
        bool attempt = false;
        bool probe = false;

        {
            asynPortLock held(*this);
            if (mExiting)
                return;
            const Clock::time_point now = Clock::now();
            if (mLossPending.exchange(false))
                noteLoss();
            int autoReconnect = 0;
            getIntegerParam(AravisAutoReconnect, &autoReconnect);
            released.swap(mReleaseLater);
            if (mConnectionValid == 1) {
                // Connected again, by whatever means ("ARAVIS_RESET" too, which
                // resumes an interrupted capture itself).
                mSupervisor.mReconnecting = false;
            }
            if (mHealth.unresponsive() && mConnectionValid == 1 && mCamera) {
                if (mSupervisor.mUnresponsiveSince == Clock::time_point{}) {
                    mSupervisor.mUnresponsiveSince = now;
                    mSupervisor.mNextProbe = after(now, kProbePeriodSeconds);
                    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                              "%s:%s: camera '%s': %s; its calls fail at once until it answers again\n", driverName,
                              "health", mCameraName ? mCameraName->c_str() : "", mHealth.reason().c_str());
                    setStatusMessage("Camera does not answer: " + mHealth.reason());
                    callParamCallbacks();
                }
                probe = now >= mSupervisor.mNextProbe;
                if (probe)
                    mSupervisor.mNextProbe = after(now, kProbePeriodSeconds);
            } else if (!mHealth.unresponsive()) {
                mSupervisor.mUnresponsiveSince = Clock::time_point{}; // answered, or a new camera object
            }
            if (autoReconnect && mConnectionValid != 1 && !mResetting) {
                if (mCamera)
                    detachLostCamera(lostStream, lostCamera);
                attempt = now >= mSupervisor.mNextAttempt;
            }
            if (mCapturing && mConnectionValid == 1 && !mHealth.unresponsive()) {
                if (mStatisticsPending.exchange(false) || now >= mSupervisor.mNextStatistics) {
                    updateStatistics();
                    mSupervisor.mNextStatistics = after(now, kStatisticsPeriodSeconds);
                }
                watchStream(now);
                if (mSizeCheckPending && now >= mSupervisor.mNextSizeCheck) {
                    mSizeCheckPending = false;
                    mSupervisor.mNextSizeCheck = after(now, kSizeCheckPeriodSeconds);
                    restartIfOutdated(ASYN_TRACE_ERROR, "frameSize");
                }
            }
            runShutterStep(now);
            callParamCallbacks();

            // The next time-out: the earliest of what is running.
            wait = -1.0;
            auto consider = [&](Clock::time_point when) {
                double seconds = std::max(secondsFrom(now, when), kMinWaitSeconds);
                if (wait < 0 || seconds < wait)
                    wait = seconds;
            };
            if (mCapturing && mConnectionValid == 1 && !mHealth.unresponsive()) {
                consider(mSupervisor.mNextStatistics);
                double watchdog = 0.0;
                getDoubleParam(AravisWatchdog, &watchdog);
                if (watchdog > 0.0)
                    consider(after(fromSteadyNs(mLastBufferNs), watchdog));
                if (mSizeCheckPending)
                    consider(mSupervisor.mNextSizeCheck);
            }
            Clock::time_point shutterDue;
            if (shutterStepPending(&shutterDue))
                consider(shutterDue);
            if (autoReconnect && mConnectionValid != 1 && !attempt && !mResetting)
                consider(mSupervisor.mNextAttempt);
            if (mHealth.unresponsive() && mConnectionValid == 1 && !probe)
                consider(mSupervisor.mNextProbe);
        }

        released.clear();
        lostStream.reset();
        lostCamera.reset();
        if (attempt) {
            attemptReconnect();
            wait = 0.0; // look again at once: the attempt may have changed everything
        } else if (probe) {
            probeCamera();
            wait = 0.0;
        }
    }
}

// Port lock held. Always counted and time-stamped; with automatic reconnection
// on, the state shows it too.
void KxAravis::noteLoss()
{
    publishConnection(false);
    int losses = 0;
    getIntegerParam(AravisLosses, &losses);
    setIntegerParam(AravisLosses, losses + 1);
    setStringParam(AravisLastLoss, wallClockNow());
    mSupervisor.mLossTime = Clock::now();
    // Shown as it happens, so that clients that follow STATUS (a file port
    // ending its capture) learn of the loss without any write of their own.
    setStatus(KxStatusDisconnected);

    // Without automatic reconnection nothing brings a single or multiple
    // acquisition to its end: it ends here, as failed, so that a put with
    // completion to Acquire does not wait for frames that never come. (With
    // reconnection the supervisor ends it when it lets the camera go.)
    int autoReconnect = 0, imageMode = KxImageContinuous;
    getIntegerParam(AravisAutoReconnect, &autoReconnect);
    getIntegerParam(ImageMode, &imageMode);
    if (mCapturing && !autoReconnect && imageMode != KxImageContinuous) {
        int counter = 0, numImages = 0;
        getIntegerParam(NumImagesCounter, &counter);
        getIntegerParam(NumImages, &numImages);
        const int asked = imageMode == KxImageSingle ? 1 : numImages;
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: the camera loss ended a %s acquisition after %d of %d frames\n", driverName, "health",
                  imageMode == KxImageSingle ? "single" : "multiple", counter, asked);
        stopWhileDisconnected();
        setStatus(KxStatusDisconnected);
        char failure[120];
        snprintf(failure, sizeof failure, "Camera lost: the acquisition ended after %d of %d frames", counter, asked);
        acquisitionFailed(failure);
        callParamCallbacks();
    }
}

// Port lock held. Takes the lost camera and its stream out of the driver (the
// caller releases them off the lock), unbinds the features, and decides what
// becomes of the acquisition that ran.
void KxAravis::detachLostCamera(GObjectHolder<ArvStream> &lostStream, GObjectHolder<ArvCamera> &lostCamera)
{
    static const char *functionName = "reconnect";
    // A camera that answered but could not be connected (no stream) is let go
    // again within the same run of attempts: counted on, not announced anew.
    if (!mSupervisor.mReconnecting) {
        mSupervisor.mReconnecting = true;
        mSupervisor.mAttempts = 0;
        mSupervisor.mAttemptsSinceLine = 0;
        mSupervisor.mNextAttempt = Clock::now();
        double period = 0.0;
        getDoubleParam(AravisReconnectPeriod, &period);
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: camera '%s' lost; trying to reconnect every %g s\n", driverName, functionName,
                  mCameraName ? mCameraName->c_str() : "", period);
    }

    int imageMode = KxImageContinuous;
    getIntegerParam(ImageMode, &imageMode);
    char failure[120] = "";
    if (mCapturing) {
        mSupervisor.mResumeCapture = imageMode == KxImageContinuous;
        if (!mSupervisor.mResumeCapture) {
            int counter = 0, numImages = 0;
            getIntegerParam(NumImagesCounter, &counter);
            getIntegerParam(NumImages, &numImages);
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: the camera loss interrupted a %s acquisition after %d of %d frames; "
                      "it is not resumed\n",
                      driverName, functionName, imageMode == KxImageSingle ? "single" : "multiple",
                      counter, imageMode == KxImageSingle ? 1 : numImages);
            setIntegerParam(Acquire, 0);
            snprintf(failure, sizeof failure, "Camera lost: the acquisition ended after %d of %d frames",
                     counter, imageMode == KxImageSingle ? 1 : numImages);
        }
    }
    mCapturing = false;
    setStatus(KxStatusDisconnected);
    if (failure[0])
        acquisitionFailed(failure);
    detachCamera(lostStream, lostCamera);
}

void KxAravis::detachCamera(GObjectHolder<ArvStream> &oldStream, GObjectHolder<ArvCamera> &oldCamera)
{
    retireBuffers();
    if (mStream)
        arv_stream_set_emit_signals(mStream.get(), FALSE);
    oldStream = std::move(mStream);
    // The old device may still report a loss while it is released; that report
    // must not reach the connection made after it.
    if (mDevice)
        g_signal_handlers_disconnect_by_data(mDevice, this);
    bindFeatures(nullptr);
    mDevice = nullptr;
    mGenicam = nullptr;
    oldCamera = std::move(mCamera);
    // What the old stream handed over and the polling thread has not yet taken
    // belongs to an acquisition that ended.
    ++mCaptureGeneration;
    drainQueue();
}

void KxAravis::releaseLater(GObject *object)
{
    if (!object)
        return;
    mReleaseLater.emplace_back(object);
    wakeSupervisor(WakeSettings);
}

// A reset makes a new camera object. The old one and its stream are released
// and the camera looked for with the lock let go: releasing a camera that does
// not answer waits out GigE Vision time-outs (some 2.5 s for the stream and as
// much for the camera), and looking for an absent camera takes a second. The
// release of a camera that answers comes first: its device holds the camera's
// control channel, which a new camera object could not take while it lives.
asynStatus KxAravis::resetConnection()
{
    GErrorHelper err;
    const bool answering = mCamera && mConnectionValid == 1 && !mHealth.unresponsive();
    mConnectionValid = 0;
    if (answering) {
        arv_camera_stop_acquisition(mCamera.get(), err.get());
        mHealth.note(err);
    }
    setIntegerParam(Acquire, 0);
    captureStopping();
    GObjectHolder<ArvStream> oldStream;
    GObjectHolder<ArvCamera> oldCamera;
    detachCamera(oldStream, oldCamera);
    std::vector<GObjectHolder<GObject>> released;
    if (answering && !mHealth.unresponsive()) {
        released.swap(mReleaseLater);
    } else {
        // A camera that is gone or hangs would keep the reset (and the port's
        // request thread with it) for the time-outs of its releases: the
        // supervisor releases it, and the camera is looked for at once.
        releaseLater(G_OBJECT(oldStream.release()));
        releaseLater(G_OBJECT(oldCamera.release()));
    }
    mResetting = true;
    // The request's lock, let go and taken again with nothing between that
    // could leave early: asyn holds it around this request.
    unlock();
    released.clear();
    oldStream.reset();
    oldCamera.reset();
    GObjectHolder<ArvCamera> fresh(arv_camera_new(mCameraName ? mCameraName->c_str() : nullptr, err.get()));
    lock();
    mResetting = false;
    if (mExiting)
        return asynError;
    if (!fresh) {
        kxConsoleInfo("KxAravis", nullptr, "Looking for camera '%s'... ",
                      mCameraName ? mCameraName->c_str() : "");
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: No camera found, err=%s\n", driverName,
                  "makeCameraObject", err.message());
        return asynError;
    }
    return connectToCamera(std::move(fresh));
}

// Port lock held. The camera answered again while connected.
void KxAravis::cameraAnswers()
{
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: camera '%s' answers again after %.1f s\n", driverName,
              "health", mCameraName ? mCameraName->c_str() : "", secondsFrom(mSupervisor.mUnresponsiveSince, Clock::now()));
    mHealth.answered();
    mSupervisor.mUnresponsiveSince = Clock::time_point{};
    publishConnection(true);
    // A stop made meanwhile did not reach the camera.
    if (!mCapturing && mCamera) {
        GErrorHelper err;
        arv_camera_stop_acquisition(mCamera.get(), err.get());
        mHealth.note(err);
    }
    // Writes refused meanwhile left the camera as it was; what it holds is shown.
    mGCFeatureSet.readAll();
    if (mSupervisor.mResumeCapture)
        resumeInterruptedCapture();
    if (!mCapturing && !mSupervisor.mResumeCapture) {
        setIntegerParam(Acquire, 0);
        setStatus(KxStatusIdle);
    }
    callParamCallbacks();
}

// Context: supervisor, without the lock. The device is held for the probe, so
// that a reset or a loss meanwhile cannot release it underneath; if they did,
// its last release happens here, off the lock.
void KxAravis::probeCamera()
{
    GObjectHolder<ArvDevice> probed;
    {
        asynPortLock held(*this);
        if (mDevice && mConnectionValid == 1 && mHealth.unresponsive())
            probed.reset(ARV_DEVICE(g_object_ref(mDevice)));
    }
    if (!probed)
        return;
    GErrorHelper err;
    guint32 value = 0;
    // Register 0 exists on every device: the bootstrap version of a GigE Vision
    // camera, the ABRM version of a USB3 Vision one. It bypasses the register
    // cache, so an answer is the camera's. An error other than a time-out is an
    // answer too.
    arv_device_read_register(probed.get(), 0, &value, err.get());
    const bool timedOut = err && g_error_matches(err, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TIMEOUT);
    asynPortLock held(*this);
    if (!mExiting && probed.get() == mDevice && mConnectionValid == 1 && mHealth.unresponsive()) {
        mSupervisor.mNextProbe = after(Clock::now(), kProbePeriodSeconds);
        if (!timedOut)
            cameraAnswers();
    }
}

// Port lock held. What a start met when the camera did not answer: with
// automatic reconnection on, a continuous capture is kept asked for (ACQUIRE
// stays 1) and resumed once the camera answers again or is reconnected.
bool KxAravis::interruptCapture(const char *why)
{
    int imageMode = KxImageContinuous, autoReconnect = 0;
    getIntegerParam(ImageMode, &imageMode);
    getIntegerParam(AravisAutoReconnect, &autoReconnect);
    if (imageMode != KxImageContinuous || !autoReconnect)
        return false;
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
              "%s:%s: continuous acquisition interrupted: %s; it resumes once the camera is back\n", driverName,
              "start", why);
    mStartFailure = why;
    discardBuffers();
    mCapturing = false;
    mSupervisor.mResumeCapture = true;
    setIntegerParam(Acquire, 1);
    setStatus(KxStatusError);
    setStatusMessage(std::string("Acquisition interrupted: ") + why + "; it resumes once the camera is back");
    callParamCallbacks();
    return true;
}

// Context: supervisor, called without the lock. One attempt: the camera is
// opened off the lock and, once it answers, connected under it.
void KxAravis::attemptReconnect()
{
    static const char *functionName = "reconnect";
    GErrorHelper err;
    GObjectHolder<ArvCamera> fresh(arv_camera_new(mCameraName ? mCameraName->c_str() : nullptr, err.get()));
    const std::string why = err.message();

    // Released after the lock, off it, if it is not connected.
    asynPortLock held(*this);
    int autoReconnect = 0;
    getIntegerParam(AravisAutoReconnect, &autoReconnect);
    // Meanwhile the process may have begun to exit, a client may have switched
    // reconnection off or reconnected through "ARAVIS_RESET".
    if (mExiting || !autoReconnect || mConnectionValid == 1 || mResetting) {
        mSupervisor.mReconnecting = false;
        return;
    }
    const Clock::time_point now = Clock::now();
    double period = 5.0;
    getDoubleParam(AravisReconnectPeriod, &period);
    mSupervisor.mNextAttempt = after(now, period);
    // A camera absent from the start has no loss to count the time from.
    if (mSupervisor.mAttempts == 0 && mSupervisor.mLossTime == Clock::time_point{})
        mSupervisor.mLossTime = now;
    mSupervisor.mAttempts++;
    mSupervisor.mAttemptsSinceLine++;

    asynStatus status = asynError;
    if (fresh) {
        kxConsoleInfo("KxAravis", portName, "reconnecting to camera '%s'",
                      mCameraName ? mCameraName->c_str() : "");
        status = connectToCamera(std::move(fresh));
    }
    if (status == asynSuccess) {
        int reconnections = 0;
        getIntegerParam(AravisReconnections, &reconnections);
        setIntegerParam(AravisReconnections, reconnections + 1);
        kxConsoleInfo("KxAravis", portName, "camera '%s' back after %.1f s and %d attempt%s",
                      mCameraName ? mCameraName->c_str() : "", secondsFrom(mSupervisor.mLossTime, now),
                      mSupervisor.mAttempts, mSupervisor.mAttempts == 1 ? "" : "s");
        resumeInterruptedCapture();
        mSupervisor.mAttempts = 0;
        mSupervisor.mAttemptsSinceLine = 0;
    } else if (mSupervisor.mAttempts <= kAttemptsReportedEach ||
               secondsFrom(mSupervisor.mLastAttemptLine, now) >= kAttemptLineSeconds) {
        const char *reason = fresh ? "the connection failed" : why.c_str();
        if (mSupervisor.mAttemptsSinceLine > 1)
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: camera '%s' still unreachable after %d attempts (%d since the last line): %s; "
                      "next in %g s\n",
                      driverName, functionName, mCameraName ? mCameraName->c_str() : "", mSupervisor.mAttempts,
                      mSupervisor.mAttemptsSinceLine, reason, period);
        else
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: attempt %d to reach camera '%s' failed: %s; next in %g s\n", driverName,
                      functionName, mSupervisor.mAttempts, mCameraName ? mCameraName->c_str() : "", reason, period);
        mSupervisor.mLastAttemptLine = now;
        mSupervisor.mAttemptsSinceLine = 0;
    }
    if (status != asynSuccess)
        setStatus(KxStatusDisconnected);
    callParamCallbacks();
}

// Port lock held, connected again, by an attempt or by "ARAVIS_RESET" while
// attempts were under way: the continuous capture the loss interrupted goes on,
// whichever of the two made the connection.
void KxAravis::resumeInterruptedCapture()
{
    static const char *functionName = "reconnect";
    int autoReconnect = 0;
    getIntegerParam(AravisAutoReconnect, &autoReconnect);
    const bool resume = mSupervisor.mResumeCapture && autoReconnect;
    mSupervisor.mResumeCapture = false;
    if (resume) {
        setIntegerParam(Acquire, 1);
        // A start the camera does not answer keeps the capture asked for again.
        if (startCapture() != asynSuccess && !mSupervisor.mResumeCapture) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: continuous acquisition could not be resumed\n", driverName, functionName);
            setIntegerParam(Acquire, 0);
            setStatus(KxStatusIdle);
            acquisitionFailed("Continuous acquisition could not be resumed: " + mStartFailure);
        }
    }
    mSupervisor.mReconnecting = false;
}

// Port lock held, capturing and connected. A stream that has delivered no buffer
// at all for the watchdog's time is restarted; a camera that is alive but
// stopped sending recovers, a dead one meets "control-lost".
void KxAravis::watchStream(Clock::time_point now)
{
    static const char *functionName = "watchdog";
    double watchdog = 0.0;
    getDoubleParam(AravisWatchdog, &watchdog);
    const Clock::time_point last = fromSteadyNs(mLastBufferNs);
    if (mSupervisor.mStallReported && last > mSupervisor.mStallTime) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: the stream delivers again after %d restart%s\n",
                  driverName, functionName, mSupervisor.mStallRestarts, mSupervisor.mStallRestarts == 1 ? "" : "s");
        mSupervisor.mStallReported = false;
        mSupervisor.mStallRestarts = 0;
    }
    if (watchdog <= 0.0 || secondsFrom(last, now) < watchdog)
        return;

    int stalls = 0;
    getIntegerParam(AravisStalls, &stalls);
    setIntegerParam(AravisStalls, stalls + 1);
    if (!mSupervisor.mStallReported)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: no buffer for %.1f s while acquiring: the stream stalled; restarting capture\n",
                  driverName, functionName, secondsFrom(last, now));
    mSupervisor.mStallReported = true;
    mSupervisor.mStallRestarts++;
    stopCapture();
    const asynStatus started = startCapture();
    mSupervisor.mStallTime = Clock::now();
    mLastBufferNs = steadyNs(mSupervisor.mStallTime);
    int imageMode = KxImageContinuous, autoReconnect = 0;
    getIntegerParam(ImageMode, &imageMode);
    getIntegerParam(AravisAutoReconnect, &autoReconnect);
    if (started == asynSuccess || mSupervisor.mResumeCapture || imageMode != KxImageContinuous || !autoReconnect)
        return;
    // The camera answers but refuses the restart (it gave control to another
    // client, or lost ours: "Controller privilege required"): only a new
    // connection can bring the stream back, so it counts as a loss.
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: the restart failed (%s): camera '%s' treated as lost\n",
              driverName, functionName, mStartFailure.c_str(), mCameraName ? mCameraName->c_str() : "");
    mSupervisor.mResumeCapture = true;
    setIntegerParam(Acquire, 1);
    mConnectionValid = 0;
    mLossPending = true;
    wakeSupervisor(WakeLost);
}

void KxAravis::noteBuffer() { mLastBufferNs = steadyNs(Clock::now()); }

// Port lock held: the settings part of a capture start and stop.
void KxAravis::captureStarted()
{
    const Clock::time_point now = Clock::now();
    mLastBufferNs = steadyNs(now);
    mSupervisor.mNextStatistics = after(now, kStatisticsPeriodSeconds);
    resetRates();
    updateStatistics();
    setParamStatus(AcquireBusy, asynSuccess);
    mCapturing = true;
    wakeSupervisor(WakeCapture);
}

void KxAravis::captureStopping()
{
    if (mCapturing)
        updateStatistics();
    mCapturing = false;
    resetRates();
}
