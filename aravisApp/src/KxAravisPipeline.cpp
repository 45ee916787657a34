// Acquisition pipeline: capture start and stop, the stream's buffers, the
// new-buffer callback on aravis's stream thread and the polling thread.
//
// A buffer's memory is the data area of an NDArray from the pool, so the camera
// writes each frame straight into the array that is published; buffer and
// array stay bound for the capture (KxAravisBuffers.h).
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "KxAravis.h"
#include "KxAravisPrivate.h"

using kxaravis::driverName;

// Number of buffers each capture start puts into circulation, and the least
// number left to the camera while consumers hold frames; also the depth of the
// hand-over queue.
static const int kNumBuffers = 20;

const char *ArvBufferStatusToString(ArvBufferStatus status)
{
    switch (status) {
    case ARV_BUFFER_STATUS_SUCCESS: return "Success";
    case ARV_BUFFER_STATUS_CLEARED: return "Buffer Cleared";
    case ARV_BUFFER_STATUS_TIMEOUT: return "Timeout";
    case ARV_BUFFER_STATUS_MISSING_PACKETS: return "Missing Pkts";
    case ARV_BUFFER_STATUS_WRONG_PACKET_ID: return "Wrong Pkt ID";
    case ARV_BUFFER_STATUS_SIZE_MISMATCH: return "Image>bufSize";
    case ARV_BUFFER_STATUS_FILLING: return "Filling";
    case ARV_BUFFER_STATUS_ABORTED: return "Aborted";
    default: return "Unknown";
    }
}

asynStatus KxAravis::startCapture()
{
    static const char *functionName = "start";
    GErrorHelper err;
    int imageMode = KxImageContinuous;
    getIntegerParam(ImageMode, &imageMode);

    mStartFailure.clear();
    if (!mCamera)
        return abandonStart("no camera");
    // A camera that does not answer is not asked again: each call would wait
    // out the same time-out with the port lock held.
    // Called only here, with the lock this function holds; the analysis does
    // not carry it into the lambda.
    auto unanswered = [&]() KX_NO_THREAD_SAFETY_ANALYSIS {
        if (!interruptCapture(mHealth.reason().c_str()))
            abandonStart(mHealth.reason());
        return asynError;
    };
    if (mHealth.unresponsive())
        return unanswered();

    if (imageMode == KxImageSingle) {
        arv_camera_set_acquisition_mode(mCamera.get(), ARV_ACQUISITION_MODE_SINGLE_FRAME, err.get());
    } else if (imageMode == KxImageMultiple) {
        if (mGCFeatureSet.getByName("AcquisitionFrameCount")) {
            int numImages = 0;
            getIntegerParam(NumImages, &numImages);
            arv_device_set_integer_feature_value(mDevice, "AcquisitionFrameCount", numImages, err.get());
        }
        arv_camera_set_acquisition_mode(mCamera.get(), ARV_ACQUISITION_MODE_MULTI_FRAME, err.get());
    } else {
        arv_camera_set_acquisition_mode(mCamera.get(), ARV_ACQUISITION_MODE_CONTINUOUS, err.get());
    }
    if (mHealth.note(err))
        return unanswered();

    setIntegerParam(NumImagesCounter, 0);
    setIntegerParam(NumExposuresCounter, 0);
    setStatus(KxStatusAcquire);

    // A stream keeps the packet size it was made with: one made before the
    // camera's packet size changed would cut every frame wrongly.
    bool outdated = false;
    if (mStream && mStreamPacketSize != 0)
        outdated = arv_camera_gv_get_packet_size(mCamera.get(), err.get()) != mStreamPacketSize;
    if (mHealth.note(err))
        return unanswered();
    if ((!mStream || outdated) && createStream() != asynSuccess)
        return mHealth.unresponsive() ? unanswered() : abandonStart("no stream to capture with");

    // aravis reports 0 when it cannot read the payload (a camera that stopped
    // answering); buffers of no size would never be filled.
    guint framePayload = arv_camera_get_payload(mCamera.get(), err.get());
    if (mHealth.note(err))
        return unanswered();
    if (framePayload == 0 || framePayload > static_cast<guint>(INT_MAX))
        return abandonStart("invalid payload size " + std::to_string(framePayload));
    mPayload = static_cast<int>(framePayload);

    retireBuffers();
    mBuffers = kxaravis::StreamBuffers::open(mStream.get(), *arrayPool, static_cast<size_t>(mPayload));
    for (int i = 0; i < kNumBuffers; i++) {
        if (allocBuffer() != asynSuccess) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: allocBuffer returned error\n", driverName,
                      functionName);
            size_t limit = arrayPool->getMaxMemory();
            char why[160];
            snprintf(why, sizeof why,
                     "%d of %d frame buffers of %d bytes queued; the pool holds %zu bytes, maxMemory %s%zu bytes", i,
                     kNumBuffers, mPayload, arrayPool->getMemorySize(), limit ? "" : "unlimited, ", limit);
            return abandonStart(why);
        }
    }
    arv_camera_start_acquisition(mCamera.get(), err.get());
    if (mHealth.note(err))
        return unanswered();
    if (err)
        return abandonStart(std::string("the camera did not start: ") + err.message());
    captureStarted();
    return asynSuccess;
}

// Records must not see an acquisition that never runs: Acquire and Status go
// back at once, and no buffer of the attempt stays behind. The reason goes to
// the trace and to the writer of ACQUIRE.
asynStatus KxAravis::abandonStart(const std::string &why)
{
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, "start", why.c_str());
    mStartFailure = why;
    if (mCamera && !mHealth.unresponsive()) {
        GErrorHelper err;
        arv_camera_stop_acquisition(mCamera.get(), err.get());
        mHealth.note(err);
    }
    discardBuffers();
    setIntegerParam(Acquire, 0);
    setStatus(KxStatusIdle);
    acquisitionFailed("capture cannot start: " + why);
    callParamCallbacks();
    return asynError;
}

asynStatus KxAravis::allocBuffer()
{
    static const char *functionName = "allocBuffer";
    if (!mStream || !mBuffers) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Cannot allocate buffer on a NULL stream\n",
                  driverName, functionName);
        return asynError;
    }
    if (!mBuffers->add()) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error allocating raw buffer\n", driverName,
                  functionName);
        return asynError;
    }
    return asynSuccess;
}

void KxAravis::retireBuffers()
{
    if (mBuffers) {
        mBuffers->close();
        mBuffers.reset();
    }
}

// The frame's buffer goes back to the stream once every consumer has let go of
// its array. While they hold frames, the camera keeps the configured number of
// empty buffers: new ones are added until the pool's limit refuses one.
void KxAravis::recycleBuffer(ArvBuffer *buffer)
{
    kxaravis::StreamBuffers::frameDone(buffer);
    if (!mBuffers || mBuffers->topUp(kNumBuffers))
        return;
    size_t limit = arrayPool->getMaxMemory();
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
              "%s:%s: consumers hold %d of %d frame buffers and the pool has no room for more (maxMemory %zu "
              "bytes): the camera has %d until they let go\n",
              driverName, "recycleBuffer", mBuffers->held(), mBuffers->count(), limit,
              mBuffers->count() - mBuffers->held());
}

void KxAravis::newBufferCallback(ArvStream *source)
{
    static const char *functionName = "newBufferCallback";
    ArvBuffer *buffer = arv_stream_try_pop_buffer(source);
    if (!buffer)
        return;
    noteBuffer();
    ArvBufferStatus status = arv_buffer_get_status(buffer);
    if (status == ARV_BUFFER_STATUS_SUCCESS) {
        // A good frame ends a run of bad ones; the next run's summary then counts
        // from its own start.
        mConsecutiveBadFrames = 0;
        mBadFramesPrior = 0;
        kxaravis::FrameMessage message = {buffer, mCaptureGeneration.load()};
        bool dropped = epicsMessageQueueTrySend(mMsgQId, &message, sizeof(message)) != 0;
        if (dropped)
            arv_stream_push_buffer(source, buffer);
        else
            mPollWake.wake();
        noteDroppedFrame(dropped);
        return;
    }

    arv_stream_push_buffer(source, buffer);
    // Bad frames never reach the polling thread; their counts reach the
    // parameters through the supervisor. Frames larger than the buffers mean the
    // camera's frame size changed without a write of ours: the supervisor looks.
    if (status == ARV_BUFFER_STATUS_SIZE_MISMATCH)
        mSizeCheckPending = true;
    if (!mStatisticsPending.exchange(true))
        wakeSupervisor(WakeStatistics);
    int n = ++mConsecutiveBadFrames;
    if (n < 10) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s bad frame status: %s\n", driverName,
                  functionName, ArvBufferStatusToString(status));
    } else if ((n - 10) % 1000 == 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s dad frame status: %s, %d msgs suppressed.\n",
                  driverName, functionName, ArvBufferStatusToString(status), n - mBadFramesPrior);
        mBadFramesPrior = n;
    }
}

// Frames lost to a full queue come in runs, one a frame while the consumer is
// behind. A run is reported in one line with its count when it ends (the next
// frame goes through) or, while it lasts, once a second; runs less than a second
// after the last line wait and share the next one. Stopping capture reports what
// is left.
void KxAravis::noteDroppedFrame(bool dropped)
{
    if (!dropped && mDroppedUnreported == 0)
        return;
    auto now = std::chrono::steady_clock::now();
    if (dropped && ++mDroppedUnreported == 1)
        mDropRunStart = now;
    const auto second = std::chrono::seconds(1);
    if (now - mDropReportTime >= second && (!dropped || now - mDropRunStart >= second)) {
        reportDroppedFrames();
        mDropReportTime = now;
    }
}

void KxAravis::reportDroppedFrames()
{
    if (mDroppedUnreported == 0)
        return;
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s message queue full, dropped %lu buffer%s\n",
              driverName, "newBufferCallback", mDroppedUnreported, mDroppedUnreported == 1 ? "" : "s");
    mDroppedUnreported = 0;
}

void KxAravis::drainQueue()
{
    if (!mMsgQId)
        return;
    kxaravis::FrameMessage message;
    while (epicsMessageQueueTryReceive(mMsgQId, &message, sizeof(message)) == static_cast<int>(sizeof(message)))
        g_object_unref(message.buffer);
}

// Releasing the stream ends its thread and drops the buffers it holds; from then
// on nothing is handed over. What is left in the queue is dropped here, and a
// buffer the polling thread took before is of an older generation, so it drops
// that too.
void KxAravis::discardBuffers()
{
    releaseStream();
    ++mCaptureGeneration;
    drainQueue();
    reportDroppedFrames();
}

// The stop itself cannot fail. A new stream that cannot be made now is reported
// and tried again by the next start, which fails if there is still none.
// A camera that does not answer is not told to stop (the stop would wait out
// the time-out); its stream is released off the lock, and the next start, once
// the camera answers, makes a new one.
asynStatus KxAravis::stopCapture()
{
    if (mCamera && !mHealth.unresponsive()) {
        GErrorHelper err;
        arv_camera_stop_acquisition(mCamera.get(), err.get());
        mHealth.note(err);
    }
    captureStopping();
    mSupervisor.mResumeCapture = false;
    setStatus(KxStatusIdle);
    discardBuffers();
    if (mCamera && !mHealth.unresponsive())
        createStream();
    return asynSuccess;
}

asynStatus KxAravis::checkCaptureSettings() { return restartIfOutdated(ASYN_TRACE_FLOW, "checkCaptureSettings"); }

asynStatus KxAravis::restartIfOutdated(int traceMask, const char *functionName)
{
    int acquiring = 0;
    getIntegerParam(Acquire, &acquiring);
    // A start that waits for the shutter reads the new size when it comes.
    if (!acquiring || captureDeferred() || !mCamera || mHealth.unresponsive())
        return asynSuccess;
    GErrorHelper err;
    guint newPayload = arv_camera_get_payload(mCamera.get(), err.get());
    if (mHealth.note(err))
        return asynError;
    guint packetSize = mStreamPacketSize ? arv_camera_gv_get_packet_size(mCamera.get(), err.get()) : 0;
    if (mHealth.note(err))
        return asynError;
    if (newPayload == static_cast<guint>(mPayload) && packetSize == mStreamPacketSize)
        return asynSuccess;
    asynPrint(pasynUserSelf, traceMask,
              "%s:%s: frame size %d -> %u bytes, packet size %u -> %u: capture restarted\n", driverName,
              functionName, mPayload, newPayload, mStreamPacketSize, packetSize);
    stopCapture();
    // The counts of the stream that ends (its failed frames too) are published
    // before the new stream's start from zero.
    callParamCallbacks();
    return startCapture();
}

void KxAravis::run()
{
    static const char *functionName = "run";
    while (!kxaravis::iocRunning && !mExiting)
        mWakeEvent.wait();
    // This thread holds no record's lock when it lets the port go: the records
    // a frame gives values to (and those of the consumers that run blocking
    // here) are processed on it then, at its priority, with no callback
    // thread to wake; unless the IOC set asynInlineScans 0.
    asynAllowInlineScans();

    // Every message waiting is taken before the thread sleeps again; it is
    // woken only when it sleeps (see KxAravisWake.h).
    auto take = [this](kxaravis::FrameMessage *message) {
        return epicsMessageQueueTryReceive(mMsgQId, message, sizeof(*message)) == static_cast<int>(sizeof(*message));
    };
    while (!mExiting) {
        kxaravis::FrameMessage message;
        if (!take(&message)) {
            mPollWake.prepare();
            // Looked at again once announced: a frame or the exit that came
            // before the announcement did not wake the thread.
            if (!take(&message)) {
                if (mExiting)
                    mPollWake.cancel();
                else
                    mPollWake.sleep();
                continue;
            }
            mPollWake.cancel();
        }
        ArvBuffer *buffer = message.buffer;

        asynPortLock held(*this); // to the end of this frame
        if (mExiting || message.generation != mCaptureGeneration) {
            // From a stopped acquisition, or the camera is being released: the
            // frame is dropped unconverted and nothing is started or stopped.
            g_object_unref(buffer);
            continue;
        }
        int acquire = 0;
        getIntegerParam(Acquire, &acquire);
        if (acquire) {
            processBuffer(buffer);
            int numImages = 0, numImagesCounter = 0, imageMode = KxImageContinuous;
            getIntegerParam(NumImages, &numImages);
            getIntegerParam(NumImagesCounter, &numImagesCounter);
            getIntegerParam(ImageMode, &imageMode);
            if (message.generation != mCaptureGeneration) {
                // A consumer stopped capture from its callback: the buffer belongs
                // to the stopped acquisition.
                g_object_unref(buffer);
            } else if (imageMode == KxImageSingle ||
                       (imageMode == KxImageMultiple && numImagesCounter >= numImages)) {
                g_object_unref(buffer);
                stopCapture();
                callParamCallbacks();
                // Published at once: no further frame or write may come to tell the
                // records that acquisition is over.
                setIntegerParam(Acquire, 0);
                callParamCallbacks();
                asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: acquisition completed\n", driverName,
                          functionName);
            } else {
                recycleBuffer(buffer);
            }
        } else {
            g_object_unref(buffer);
        }
    }
    drainQueue();
}
