// Acquisition pipeline: capture start and stop, pool-backed buffers, the
// new-buffer callback on aravis's stream thread and the polling thread.
//
// A buffer's memory is the data area of an NDArray from the pool, so the camera
// writes each frame straight into the array that is published. The buffer holds
// the pool's reference on the array and drops it in its destroy notify.
#include <climits>

#include "KxAravis.h"
#include "KxAravisPrivate.h"

using kxaravis::driverName;

// Number of buffers each capture start puts into circulation; also the depth of
// the hand-over queue.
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

static void destroyBuffer(gpointer data)
{
    if (data)
        static_cast<NDArray *>(data)->release();
}

asynStatus KxAravis::startCapture()
{
    static const char *functionName = "start";
    GErrorHelper err;
    int imageMode = KxImageContinuous;
    getIntegerParam(ImageMode, &imageMode);

    if (!camera)
        return asynError;

    if (imageMode == KxImageSingle) {
        arv_camera_set_acquisition_mode(camera.get(), ARV_ACQUISITION_MODE_SINGLE_FRAME, err.get());
    } else if (imageMode == KxImageMultiple) {
        if (mGCFeatureSet.getByName("AcquisitionFrameCount")) {
            int numImages = 0;
            getIntegerParam(NumImages, &numImages);
            arv_device_set_integer_feature_value(device, "AcquisitionFrameCount", numImages, err.get());
        }
        arv_camera_set_acquisition_mode(camera.get(), ARV_ACQUISITION_MODE_MULTI_FRAME, err.get());
    } else {
        arv_camera_set_acquisition_mode(camera.get(), ARV_ACQUISITION_MODE_CONTINUOUS, err.get());
    }

    setIntegerParam(NumImagesCounter, 0);
    setIntegerParam(Status, KxStatusAcquire);

    // aravis reports 0 when it cannot read the payload (a camera that stopped
    // answering); buffers of no size would never be filled.
    guint framePayload = arv_camera_get_payload(camera.get(), err.get());
    if (framePayload == 0 || framePayload > static_cast<guint>(INT_MAX)) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: invalid payload size %u\n", driverName,
                  functionName, framePayload);
        return asynError;
    }
    payload = static_cast<int>(framePayload);

    for (int i = 0; i < kNumBuffers; i++) {
        if (allocBuffer() != asynSuccess) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: allocBuffer returned error\n", driverName,
                      functionName);
            return asynError;
        }
    }
    arv_camera_start_acquisition(camera.get(), err.get());
    captureStarted();
    return asynSuccess;
}

asynStatus KxAravis::allocBuffer()
{
    static const char *functionName = "allocBuffer";
    if (!stream) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Cannot allocate buffer on a NULL stream\n",
                  driverName, functionName);
        return asynError;
    }
    size_t dims[2] = {1, 1};
    NDArray *pRaw = arrayPool->alloc(2, dims, NDInt8, static_cast<size_t>(payload), nullptr);
    if (!pRaw) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error allocating raw buffer\n", driverName,
                  functionName);
        return asynError;
    }
    ArvBuffer *buffer = arv_buffer_new_full(static_cast<size_t>(payload), pRaw->pData, pRaw, destroyBuffer);
    arv_stream_push_buffer(stream.get(), buffer);
    return asynSuccess;
}

// A consumer that kept the array holds a reference of its own; the memory is then
// still in use and the buffer cannot be refilled. Otherwise the same buffer goes
// back to the stream, which spares an object and a pool round trip per frame.
void KxAravis::replaceBuffer(ArvBuffer *buffer)
{
    NDArray *pRaw = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));
    if (stream && pRaw && pRaw->getReferenceCount() == 1 && pRaw->dataSize == static_cast<size_t>(payload)) {
        arv_stream_push_buffer(stream.get(), buffer);
        return;
    }
    g_object_unref(buffer);
    allocBuffer();
}

void KxAravis::newBufferCallback(ArvStream *stream)
{
    static const char *functionName = "newBufferCallback";
    ArvBuffer *buffer = arv_stream_try_pop_buffer(stream);
    if (!buffer)
        return;
    noteBuffer();
    ArvBufferStatus status = arv_buffer_get_status(buffer);
    if (status == ARV_BUFFER_STATUS_SUCCESS) {
        // A good frame ends a run of bad ones; the next run's summary then counts
        // from its own start.
        nConsecutiveBadFrames = 0;
        nBadFramesPrior = 0;
        if (epicsMessageQueueTrySend(msgQId, &buffer, sizeof(buffer)) != 0) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s message queue full, dropped buffer\n",
                      driverName, functionName);
            arv_stream_push_buffer(stream, buffer);
        }
        return;
    }

    arv_stream_push_buffer(stream, buffer);
    // Bad frames never reach the polling thread; their counts reach the
    // parameters through the supervisor.
    if (!mStatisticsPending.exchange(true))
        wakeSupervisor(WakeStatistics);
    int n = ++nConsecutiveBadFrames;
    if (n < 10) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s bad frame status: %s\n", driverName,
                  functionName, ArvBufferStatusToString(status));
    } else if ((n - 10) % 1000 == 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s dad frame status: %s, %d msgs suppressed.\n",
                  driverName, functionName, ArvBufferStatusToString(status), n - nBadFramesPrior);
        nBadFramesPrior = n;
    }
}

asynStatus KxAravis::stopCapture()
{
    if (camera)
        arv_camera_stop_acquisition(camera.get(), nullptr);
    captureStopping();
    setIntegerParam(Status, KxStatusIdle);
    return makeStreamObject();
}

void KxAravis::run()
{
    static const char *functionName = "run";
    while (!kxaravis::iocRunning)
        epicsThreadSleep(0.1);

    for (;;) {
        ArvBuffer *buffer = nullptr;
        if (epicsMessageQueueReceiveWithTimeout(msgQId, &buffer, sizeof(buffer), 0.005) < 0)
            continue;

        lock();
        if (mExiting) {
            // The camera is being released or gone: the frame is dropped
            // unconverted and nothing is started or stopped any more.
            g_object_unref(buffer);
            unlock();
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
            if (imageMode == KxImageSingle ||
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
                replaceBuffer(buffer);
            }
        } else {
            g_object_unref(buffer);
        }
        unlock();
    }
}
