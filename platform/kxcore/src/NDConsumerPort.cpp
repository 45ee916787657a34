// The parameters every frame consumer's records share.
#include "NDConsumerPort.h"

#include <cstring>

// The checks run in order and the first that fails gives the reason, so a null or empty name is
// refused before it reaches the port lookup. Whether the source exists is not tested here;
// startPort finds that out when it connects.
std::string NDConsumerPort::refusalOfNewPort(const char *portName, int queueSize, const char *sourcePort,
                                             const char *source)
{
    if (!portName || !*portName || !sourcePort || !*sourcePort)
        return std::string("needs a port name and ") + source;
    if (queueSize < 1)
        return "queue size must be positive, not " + std::to_string(queueSize);
    if (findAsynPortDriver(portName))
        return std::string("port ") + portName + " already exists";
    return "";
}

// A null name becomes "" because std::string cannot be built from null.
NDFrameConsumer::Settings NDConsumerPort::settingsFor(const char *portName, int queueSize)
{
    Settings s;
    s.name = portName ? portName : "";
    s.threadName = s.name;
    // Sizes below 1 become 1; a negative int cast straight to unsigned would ask for a queue of
    // billions of frames.
    s.queueSize = queueSize > 0 ? static_cast<unsigned int>(queueSize) : 1;
    s.idleTick = std::chrono::milliseconds(500);
    return s;
}

NDConsumerPort::NDConsumerPort(const char *portName, const char *pluginType, int queueSize, int interfaceMask,
                               int interruptMask)
    : NDConsumerPort(portName, pluginType, settingsFor(portName, queueSize), interfaceMask, interruptMask)
{
}

// The port base is built before the consumer base, and no frame can arrive during construction:
// the source is connected and the thread started only in startPort.
NDConsumerPort::NDConsumerPort(const char *portName, const char *pluginType, const Settings &settings,
                               int interfaceMask, int interruptMask)
    : asynNDArrayDriver(portName, 1, 0, 0,
                        interfaceMask | asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt32ArrayMask |
                            asynGenericPointerMask,
                        interruptMask | asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt32ArrayMask |
                            asynGenericPointerMask,
                        0, 1, 0, 0),
      NDFrameConsumer(settings)
{
    // isSharedParam treats the indexes from this parameter to BAYER_PATTERN as one unbroken range.
    // A new shared parameter belongs between the two; one created after the last needs mLastParam
    // moved.
    createParam("PORT_NAME_SELF", asynParamOctet, &PortNameSelf);
    createParam("PLUGIN_TYPE", asynParamOctet, &PluginType);
    createParam("NDARRAY_PORT", asynParamOctet, &NDArrayPort);
    createParam("NDARRAY_ADDR", asynParamInt32, &NDArrayAddress);
    createParam("ENABLE_CALLBACKS", asynParamInt32, &EnableCallbacks);
    createParam("BLOCKING_CALLBACKS", asynParamInt32, &BlockingCallbacks);
    createParam("MIN_CALLBACK_TIME", asynParamFloat64, &MinCallbackTime);
    createParam("QUEUE_SIZE", asynParamInt32, &QueueSize);
    createParam("QUEUE_USE", asynParamInt32, &QueueUse);
    createParam("QUEUE_FREE", asynParamInt32, &QueueFree);
    createParam("DROPPED_ARRAYS", asynParamInt32, &DroppedArrays);
    createParam("NDATTRIBUTES_FILE", asynParamOctet, &NDAttributesFile);
    createParam("POOL_ALLOC_BUFFERS", asynParamInt32, &PoolAllocBuffers);
    createParam("POOL_FREE_BUFFERS", asynParamInt32, &PoolFreeBuffers);
    createParam("POOL_USED_BUFFERS", asynParamInt32, &PoolUsedBuffers);
    createParam("POOL_MAX_BUFFERS", asynParamInt32, &PoolMaxBuffers);
    createParam("POOL_MAX_MEMORY", asynParamFloat64, &PoolMaxMemory);
    createParam("POOL_USED_MEMORY", asynParamFloat64, &PoolUsedMemory);
    createParam("ARRAY_SIZE0", asynParamInt32, &ArraySize0);
    createParam("ARRAY_SIZE1", asynParamInt32, &ArraySize1);
    createParam("ARRAY_SIZE2", asynParamInt32, &ArraySize2);
    createParam("ARRAY_NDIMENSIONS", asynParamInt32, &ArrayNDimensions);
    createParam("ARRAY_DIMENSIONS", asynParamInt32Array, &ArrayDimensions);
    createParam("UNIQUE_ID", asynParamInt32, &UniqueId);
    createParam("TIME_STAMP", asynParamFloat64, &TimeStamp);
    createParam("BAYER_PATTERN", asynParamInt32, &BayerPattern);
    mFirstParam = PortNameSelf;
    mLastParam = BayerPattern;

    setStringParam(PortNameSelf, portName ? portName : "");
    setStringParam(PluginType, pluginType ? pluginType : "");
    setStringParam(NDArrayPort, "");
    setStringParam(NDAttributesFile, "");
    // Gives the records a defined value before the first frame. ARRAY_DIMENSIONS is left out:
    // readInt32Array reports it undefined until a frame has come. POOL_MAX_BUFFERS keeps this 0,
    // as setQueueParams does not pass it on.
    for (int index : {NDArrayAddress, BlockingCallbacks, QueueUse, DroppedArrays, PoolAllocBuffers, PoolFreeBuffers,
                      PoolUsedBuffers, PoolMaxBuffers, ArraySize0, ArraySize1, ArraySize2, ArrayNDimensions,
                      UniqueId, DataType, ColorMode, BayerPattern})
        setIntegerParam(index, 0);
    setIntegerParam(EnableCallbacks, 1);
    // Taken from the consumer itself, so the records show the size in force; with nothing queued
    // yet, all of it is free.
    setIntegerParam(QueueSize, static_cast<int>(counters().queueSize));
    setIntegerParam(QueueFree, static_cast<int>(counters().queueSize));
    for (int index : {MinCallbackTime, TimeStamp, PoolMaxMemory, PoolUsedMemory})
        setDoubleParam(index, 0.0);
}

// Connects first, so that a bad source is reported before any thread exists. The port lock is
// taken only afterwards, because connecting takes the source's port lock. `error` must not be
// null.
bool NDConsumerPort::startPort(const std::string &sourcePort, int sourceAddress, std::string *error)
{
    std::string why;
    if (!connectSource(sourcePort, sourceAddress, &why)) {
        *error = "port " + sourcePort + " publishes no frames (NDARRAY_DATA): " + why;
        return false;
    }
    if (!startConsumer(error))
        return false;
    // The consumer thread is already running and may be setting the same parameters from a frame,
    // hence the lock.
    lock();
    setStringParam(NDArrayPort, sourcePort);
    setIntegerParam(NDArrayAddress, sourceAddress);
    setQueueParams();
    callParamCallbacks();
    unlock();
    return true;
}

bool NDConsumerPort::isSharedParam(int reason) const
{
    // ARRAY_COUNTER, DATA_TYPE and COLOR_MODE are created by the array driver base, outside the
    // index range, so they are tested by name.
    return (reason >= mFirstParam && reason <= mLastParam) || reason == ArrayCounter || reason == DataType ||
           reason == ColorMode;
}

// Runs for one frame at a time in either mode. The derived class's long work comes first, without
// the port lock, so that record reads and writes on this port do not wait for it.
void NDConsumerPort::processFrame(NDArray &array)
{
    processArray(array);
    lock();
    setFrameParams(array);
    publishArray(array);
    // Sent after publishArray, so that parameters the derived class sets there go out together
    // with those of the same frame.
    callParamCallbacks();
    int passOn = 1;
    getIntegerParam(ArrayCallbacks, &passOn);
    // outputArray is not asked for a frame while ARRAY_CALLBACKS is 0. The callback runs with this
    // port's lock held, so it is the frame path of the consumers after this one: a blocking one
    // does its whole work here, and this port's lock is held meanwhile.
    if (NDArray *out = passOn ? outputArray(array) : nullptr)
        doCallbacksGenericPointer(out, NDArrayData, 0);
    unlock();
}

void NDConsumerPort::setFrameParams(NDArray &array)
{
    // Keeps the index within dims even if the frame claims a negative number of dimensions or more
    // than 10. Unused entries stay 0: a 1024 x 768 frame gives ARRAY_SIZE0 1024, ARRAY_SIZE1 768
    // and ARRAY_SIZE2 0.
    const int ndims = std::max(0, std::min(array.ndims, maxDimensions));
    epicsInt32 dims[maxDimensions] = {};
    for (int i = 0; i < ndims; ++i)
        dims[i] = static_cast<epicsInt32>(array.dims[i].size);
    setIntegerParam(ArraySize0, dims[0]);
    setIntegerParam(ArraySize1, dims[1]);
    setIntegerParam(ArraySize2, dims[2]);
    setIntegerParam(ArrayNDimensions, ndims);
    setIntegerParam(UniqueId, array.uniqueId);
    setDoubleParam(TimeStamp, array.timeStamp);
    setIntegerParam(DataType, array.dataType);
    // A frame without these attributes counts as mono with pattern 0, rather than keeping the
    // values of the frame before it.
    int colorMode = NDColorModeMono, bayerPattern = 0;
    if (array.pAttributeList) {
        if (NDAttribute *attr = array.pAttributeList->find("ColorMode"))
            attr->getValue(NDAttrInt32, &colorMode);
        if (NDAttribute *attr = array.pAttributeList->find("BayerPattern"))
            attr->getValue(NDAttrInt32, &bayerPattern);
    }
    setIntegerParam(ColorMode, colorMode);
    setIntegerParam(BayerPattern, bayerPattern);
    // Counts on from the parameter, not from the consumer's own processed count, because clients
    // may write it: after a write of 100 the next frame gives 101.
    int counter = 0;
    getIntegerParam(ArrayCounter, &counter);
    setIntegerParam(ArrayCounter, counter + 1);
    setQueueParams();
    // Set before the callbacks, so that records updated by them carry the frame's time and not the
    // time of processing.
    setTimeStamp(&array.epicsTS);
    // The array goes out only when the shape changes: a run of 640 x 480 frames sends it once.
    // mNDims starts at -1, so the first frame sends it even with no dimensions. Comparing the
    // whole buffer works because unused entries are zero.
    if (ndims != mNDims || memcmp(dims, mDims, sizeof dims) != 0) {
        memcpy(mDims, dims, sizeof dims);
        mNDims = ndims;
        doCallbacksInt32Array(mDims, static_cast<size_t>(ndims), ArrayDimensions, 0);
    }
}

// Works from one snapshot of the counters, so use and free agree with each other. Port lock held;
// the caller sends the callbacks.
void NDConsumerPort::setQueueParams()
{
    const Counters c = counters();
    setIntegerParam(QueueSize, static_cast<int>(c.queueSize));
    setIntegerParam(QueueUse, static_cast<int>(c.queueUse));
    // After the queue shrinks, more frames may wait than its size. With 5 waiting and size 2 the
    // unsigned difference would wrap, so 0 is given; 3 waiting of 8 gives 5.
    setIntegerParam(QueueFree, c.queueUse >= c.queueSize ? 0 : static_cast<int>(c.queueSize - c.queueUse));
    setIntegerParam(DroppedArrays, static_cast<int>(c.dropped));
    // Without a source pool the pool parameters keep their last values.
    if (NDArrayPool *pool = sourcePool())
        setPoolParams(*pool, {PoolAllocBuffers, PoolFreeBuffers, PoolUsedBuffers, PoolMaxMemory, PoolUsedMemory});
}

void NDConsumerPort::consumerIdle(bool last)
{
    // On the last call the thread is about to end, and nothing is refreshed.
    if (last)
        return;
    lock();
    setQueueParams();
    callParamCallbacks();
    unlock();
}

// The second half of a write to NDARRAY_PORT, posted by writeOctet. A failed connect leaves the
// old source in place and frames keep coming from it.
void NDConsumerPort::changeSource(const std::string &port, int address)
{
    std::string error;
    const bool ok = connectSource(port, address, &error);
    if (!ok)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s: port %s publishes no frames (NDARRAY_DATA): %s\n",
                  portName, port.c_str(), error.c_str());
    lock();
    // Read back from the consumer, not from the arguments: if CAM2 was asked for and failed while
    // CAM1 is connected, the record returns to CAM1 with an error status. A later change that
    // succeeds clears that status.
    setStringParam(NDArrayPort, sourcePort());
    setIntegerParam(NDArrayAddress, sourceAddress());
    setParamStatus(NDArrayPort, ok ? asynSuccess : asynError);
    setQueueParams();
    callParamCallbacks();
    unlock();
}

// Each branch applies the value to the consumer, or refuses it, before the base class stores it,
// so a refused value never reaches the parameter. ARRAY_COUNTER needs only the storing. Other
// parameters are refused here, so a derived class handles its own writable ones before calling
// this.
asynStatus NDConsumerPort::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int reason = pasynUser->reason;
    std::string error;
    if (reason == EnableCallbacks) {
        setEnabled(value != 0);
    } else if (reason == BlockingCallbacks) {
        setBlocking(value != 0);
    } else if (reason == QueueSize) {
        if (!setQueueSize(value, &error)) {
            asynSetErrorMessage(pasynUser, "%s: %s", portName, error.c_str());
            return asynError;
        }
    } else if (reason == DroppedArrays) {
        if (value < 0) {
            asynSetErrorMessage(pasynUser, "%s: a dropped count is not negative", portName);
            return asynError;
        }
        resetDropped(static_cast<unsigned long long>(value));
    } else if (reason == NDArrayAddress) {
        // The drivers here publish every frame on address 0.
        if (value != 0) {
            asynSetErrorMessage(pasynUser, "%s: frames come on address 0 only, not %d", portName, value);
            return asynError;
        }
    } else if (reason != ArrayCounter) {
        asynSetErrorMessage(pasynUser, "%s: parameter %d is read-only", portName, reason);
        return asynError;
    }
    asynStatus status = asynPortDriver::writeInt32(pasynUser, value);
    // QUEUE_FREE follows from the size, so it is updated now and not at the next tick. The drop
    // count is read back because frames may have been dropped since it was set.
    if (reason == QueueSize || reason == DroppedArrays) {
        setQueueParams();
        callParamCallbacks();
    }
    return status;
}

asynStatus NDConsumerPort::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    // The order matters: setMinInterval applies the value as it checks it, so it must run only for
    // MIN_CALLBACK_TIME. 0.5 then takes at most two frames a second.
    if (pasynUser->reason != MinCallbackTime || !setMinInterval(value)) {
        asynSetErrorMessage(pasynUser, "%s: only MIN_CALLBACK_TIME (seconds, not negative) is written", portName);
        return asynError;
    }
    return asynPortDriver::writeFloat64(pasynUser, value);
}

asynStatus NDConsumerPort::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars, size_t *nActual)
{
    // The length is bounded by maxChars because the text need not end in a null character; a null
    // value is read as "".
    const std::string text(value ? value : "", value ? strnlen(value, maxChars) : 0);
    // Every refusal below then reports nothing written.
    if (nActual)
        *nActual = 0;
    if (pasynUser->reason == NDAttributesFile) {
        if (!text.empty()) {
            asynSetErrorMessage(pasynUser, "%s: this port adds no attributes; no attribute file is read",
                                portName);
            return asynError;
        }
        return asynPortDriver::writeOctet(pasynUser, value, maxChars, nActual);
    }
    if (pasynUser->reason != NDArrayPort) {
        asynSetErrorMessage(pasynUser, "%s: parameter %d is read-only", portName, pasynUser->reason);
        return asynError;
    }
    asynPortDriver *port = findAsynPortDriver(text.c_str());
    if (port == this) {
        asynSetErrorMessage(pasynUser, "%s: a port cannot take its own frames", portName);
        return asynError;
    }
    // The cast also gives null for a null pointer, so an unknown name and a port that is no array
    // driver are both refused here.
    if (!dynamic_cast<asynNDArrayDriver *>(port)) {
        asynSetErrorMessage(pasynUser, "%s: \"%s\" is not a port that publishes frames", portName, text.c_str());
        return asynError;
    }
    // Connecting takes the new source's port lock and unsubscribing the old
    // one's; neither may wait while this port's lock is held (a blocking
    // consumer's frame path holds the source's lock and waits for ours), so the
    // consumer thread does it.
    int address = 0;
    getIntegerParam(NDArrayAddress, &address);
    // The request captures copies, since it runs after this call has returned. Success here means
    // the change was accepted, not that the source is connected.
    if (!post([this, text, address] { changeSource(text, address); })) {
        asynSetErrorMessage(pasynUser, "%s: the port is stopping", portName);
        return asynError;
    }
    if (nActual)
        *nActual = text.size();
    // Shows the requested name at once. The port lock held here makes changeSource wait before it
    // sets the parameter, so its outcome comes last and is not overwritten.
    setStringParam(NDArrayPort, text);
    callParamCallbacks();
    return asynSuccess;
}

asynStatus NDConsumerPort::readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements, size_t *nIn)
{
    if (pasynUser->reason != ArrayDimensions)
        return asynNDArrayDriver::readInt32Array(pasynUser, value, nElements, nIn);
    // Still -1: no frame has been processed, which differs from a frame with 0 dimensions, read as
    // success with no elements.
    if (mNDims < 0) {
        *nIn = 0;
        return asynParamUndefined;
    }
    *nIn = std::min(nElements, static_cast<size_t>(mNDims));
    // Copies no more than the caller has room for: 2 elements asked of a 3-dimensional frame give
    // the first two sizes.
    memcpy(value, mDims, *nIn * sizeof *value);
    return asynSuccess;
}

void NDConsumerPort::report(FILE *fp, int details)
{
    // Skipped frames are not printed, so received may exceed the sum of processed, dropped and
    // queued.
    const Counters c = counters();
    fprintf(fp, "Frame consumer %s from %s: %llu received, %llu processed, %llu dropped, queue %u of %u%s\n",
            portName, sourcePort().c_str(), c.received, c.processed, c.dropped, c.queueUse, c.queueSize,
            blocking() ? ", blocking" : "");
    if (details > 0)
        asynNDArrayDriver::report(fp, details);
}
