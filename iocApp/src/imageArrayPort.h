// A port that shows a driver's frames as arrays, the way EPICS image viewers
// read them over Channel Access: a waveform record (asyn<Type>ArrayIn) on
// "ARRAY_DATA" and the frame's geometry, type, colour mode, unique id and time
// stamp as parameters.
//
// It works off the frame path: the driver's array callback only reserves the
// frame and hands it to a small queue (a full queue drops the frame and counts
// it; the driver never waits), and the port's own thread publishes it. A record
// reading "ARRAY_DATA" copies at most its own size (the rest is cut and
// counted, with one warning), converting only when its element type differs
// from the frame's. The port cannot block: reads run on the record's thread.
//
// Parameters: ARRAY_DATA (the frame), ARRAY_SIZE0/1/2, UNIQUE_ID, TIME_STAMP,
// COLOR_MODE, DATA_TYPE, ARRAY_COUNTER (frames published), ENABLE_CALLBACKS
// (0: frames are ignored), MIN_CALLBACK_TIME (seconds between published frames,
// 0: every one), DROPPED_ARRAYS (full queue), CUT_ARRAYS (larger than the record).
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <epicsMessageQueue.h>
#include <epicsThread.h>

#include "NDArray.h"
#include "asynClient.h"
#include "asynPortDriver.h"

class ImageArrayPort : public asynPortDriver, public epicsThreadRunable {
public:
    // Context: IOC shell. Subscribes to "NDARRAY_DATA" of `driverPort`; null
    // with the reason in *error when that port has none or `queueSize` is not
    // positive.
    static ImageArrayPort *create(const char *portName, int queueSize, const char *driverPort,
                                  std::string *error);

    // Context: the reading record's thread, port lock held.
    asynStatus readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements, size_t *nIn) override;
    asynStatus readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements, size_t *nIn) override;
    asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements, size_t *nIn) override;
    asynStatus readFloat32Array(asynUser *pasynUser, epicsFloat32 *value, size_t nElements,
                                size_t *nIn) override;
    asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                size_t *nIn) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    void report(FILE *fp, int details) override;

    // Context: the port's thread "<port>". Publishes each queued frame.
    void run() override;

private:
    ImageArrayPort(const char *portName, int queueSize);
    // Context: the driver's publishing thread, driver's port lock held.
    void onFrame(NDArray *pArray);
    template <typename T> asynStatus copyOut(asynUser *pasynUser, T *value, size_t nElements, size_t *nIn);
    void publish(NDArray *pArray);

    // Constant after construction.
    int ArrayData, ArraySize0, ArraySize1, ArraySize2, UniqueId, TimeStamp, ColorMode, DataType,
        ArrayCounter, EnableCallbacks, MinCallbackTime, DroppedArrays, CutArrays;
    epicsMessageQueueId mQueue = nullptr;
    std::unique_ptr<asynParamClient> mSource;
    epicsThread mThread;

    // Written by the port's own writes, read by the driver's thread.
    std::atomic<bool> mEnabled{true};
    std::atomic<double> mMinTime{0.0};
    // The driver's thread only.
    std::chrono::steady_clock::time_point mLastTaken{};
    // Counted on the driver's thread, published by the port's.
    std::atomic<int> mDropped{0};

    // Protected by the port lock: the frame the records read (one reference).
    NDArray *mCurrent = nullptr;
    int mCut = 0;
    bool mCurrentCut = false; // mCurrent has been counted as cut
    bool mWarnedCut = false;
};
