// A port that shows a driver's frames as arrays, the way EPICS image viewers
// read them over Channel Access: a waveform record (asyn<Type>ArrayIn) on
// "ARRAY_DATA", beside the parameters every frame consumer has (the frame's
// geometry, type, colour mode, unique id and time stamp, the queue, the source;
// NDConsumerPort.h).
//
// It works off the frame path (NDFrameConsumer.h): the driver's array callback
// only reserves the frame and queues it, and the consumer thread makes it the
// frame the records read. A record reading "ARRAY_DATA" copies at most its own
// size (the rest is cut and counted, with one warning), in one block when its
// element type has the frame's size, else converted: values beyond what its
// elements hold (by the frame's signedness) saturate, are counted once a frame
// with one warning, and put the record in a minor HWLIMIT alarm. The port cannot block: reads run
// on the record's thread.
//
// Parameters of its own: ARRAY_DATA (the frame), CUT_ARRAYS (frames larger
// than the record), SATURATED_ARRAYS (frames with values the record's type
// does not hold).
#pragma once
#include <string>

#include "NDConsumerPort.h"

class ImageArrayPort : public NDConsumerPort {
public:
    static constexpr const char *pluginType = "NDPluginStdArrays";

    // Context: IOC shell. Subscribes to "NDARRAY_DATA" of `driverPort`; null
    // with the reason in *error when that port has none or `queueSize` is not
    // positive.
    static ImageArrayPort *create(const char *portName, int queueSize, const char *driverPort,
                                  std::string *error);
    ~ImageArrayPort() override;

    // Context: the reading record's thread, port lock held.
    asynStatus readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements, size_t *nIn) override;
    asynStatus readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements, size_t *nIn) override;
    asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements, size_t *nIn) override;
    asynStatus readFloat32Array(asynUser *pasynUser, epicsFloat32 *value, size_t nElements,
                                size_t *nIn) override;
    asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                size_t *nIn) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    void report(FILE *fp, int details) override;

private:
    ImageArrayPort(const char *portName, int queueSize);
    template <typename T> asynStatus copyOut(asynUser *pasynUser, T *value, size_t nElements, size_t *nIn);
    // Port lock held.
    void publishArray(NDArray &array) override;

    // Constant after construction.
    int ArrayData, CutArrays, SaturatedArrays;

    // Protected by the port lock: the frame the records read (one reference).
    NDArray *mCurrent = nullptr;
    int mCut = 0;
    bool mCurrentCut = false; // mCurrent has been counted as cut
    bool mWarnedCut = false;
    int mSaturated = 0;
    bool mCurrentSaturated = false; // mCurrent has been counted as saturated
    bool mWarnedSaturated = false;
};
