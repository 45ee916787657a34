// A frame consumer that is also a port: the parameters every consumer's records
// share (db/kxConsumer.template), and, being an array driver itself, a source of
// frames for consumers after it.
//
// Parameters (records in kxConsumer.template):
//   PORT_NAME_SELF, PLUGIN_TYPE        this port's name and kind (read only)
//   NDARRAY_PORT, NDARRAY_ADDR         the source; writable at run time. A name
//                                      that is no array port, or this port, is
//                                      refused; frames are published on address 0.
//   ENABLE_CALLBACKS                   0: frames are ignored
//   BLOCKING_CALLBACKS                 1: frames processed on the source's thread
//   MIN_CALLBACK_TIME                  seconds between frames taken, 0: all
//   QUEUE_SIZE, QUEUE_USE, QUEUE_FREE  the queue (size writable at run time)
//   DROPPED_ARRAYS                     frames that found the queue full (writable)
//   ARRAY_COUNTER                      frames processed (writable)
//   ARRAY_SIZE0/1/2, ARRAY_NDIMENSIONS, ARRAY_DIMENSIONS (Int32 array),
//   UNIQUE_ID, TIME_STAMP, DATA_TYPE, COLOR_MODE, BAYER_PATTERN
//                                      the last frame processed
//   POOL_ALLOC_BUFFERS, POOL_FREE_BUFFERS, POOL_USED_BUFFERS, POOL_MAX_BUFFERS,
//   POOL_MAX_MEMORY, POOL_USED_MEMORY (MB)
//                                      the pool the frames come from (the source's)
//   NDATTRIBUTES_FILE                  only "" (this port adds no attributes)
//
// A derived consumer implements processArray (without the port lock: long work
// such as a file write goes here) and publishArray (port lock held, after the
// last-frame parameters are set and before they are sent). Each frame then goes
// on to the consumers whose source is this port (its own NDARRAY_DATA, while
// ARRAY_CALLBACKS is 1): the frame itself, unless the consumer overrides
// outputArray to give one of its own making. Between frames the consumer
// thread refreshes the queue, drop and pool parameters twice a second.
#pragma once
#include <string>

#include "NDFrameConsumer.h"
#include "asynNDArrayDriver.h"

class NDConsumerPort : public asynNDArrayDriver, public NDFrameConsumer {
public:
    static constexpr int maxDimensions = 10;

    // A thread named after the port, the queue size, and the idle tick that keeps
    // the queue and pool records current between frames.
    static Settings settingsFor(const char *portName, int queueSize);
    // Why a port-making command cannot make `portName` with `queueSize` on
    // `sourcePort`; empty when it can. `source` names the source in the reason
    // ("the driver's port", "the source port").
    static std::string refusalOfNewPort(const char *portName, int queueSize, const char *sourcePort,
                                        const char *source);

    // Context: the requesting record's thread, port lock held.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars, size_t *nActual) override;
    asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements, size_t *nIn) override;
    void report(FILE *fp, int details) override;

protected:
    // `pluginType` is the kind generic clients check ("NDPluginStdArrays" ...);
    // the masks are added to those of the shared parameters. The consumer's
    // settings default to settingsFor(portName, queueSize).
    NDConsumerPort(const char *portName, const char *pluginType, int queueSize, int interfaceMask,
                   int interruptMask);
    NDConsumerPort(const char *portName, const char *pluginType, const Settings &settings, int interfaceMask,
                   int interruptMask);

    // Connects to the source and starts the thread; false with the reason.
    // \context any thread
    bool startPort(const std::string &sourcePort, int sourceAddress, std::string *error);

    // \context consumer thread, or the source's frame path in blocking mode
    virtual void processArray(NDArray &array) {}
    // Port lock held.
    virtual void publishArray(NDArray &array) {}
    // The frame the consumers after this one get for `array`; null: none.
    // Port lock held.
    virtual NDArray *outputArray(NDArray &array) { return &array; }

    // Whether a write to `reason` is one of ours; the derived class refuses
    // the rest.
    bool isSharedParam(int reason) const;

    // Constant after construction.
    int PortNameSelf, PluginType, NDArrayPort, NDArrayAddress, EnableCallbacks, BlockingCallbacks,
        MinCallbackTime, QueueSize, QueueUse, QueueFree, DroppedArrays, NDAttributesFile, PoolAllocBuffers,
        PoolFreeBuffers, PoolUsedBuffers, PoolMaxBuffers, PoolMaxMemory, PoolUsedMemory, ArraySize0, ArraySize1,
        ArraySize2, ArrayNDimensions, ArrayDimensions, UniqueId, TimeStamp, BayerPattern;

    // Refreshes the queue, drop and pool parameters; a derived class that
    // overrides it calls it.
    // \context consumer thread
    void consumerIdle(bool last) override;

private:
    void processFrame(NDArray &array) final;
    // Port lock held.
    void setFrameParams(NDArray &array);
    void setQueueParams();
    // Context: consumer thread, without the port lock.
    void changeSource(const std::string &port, int address);

    int mFirstParam = 0, mLastParam = 0;
    // Protected by the port lock: the last frame's dimensions.
    epicsInt32 mDims[maxDimensions] = {};
    int mNDims = -1;
};
