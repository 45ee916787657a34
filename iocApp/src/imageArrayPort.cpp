// Frames as arrays for records, off the frame path.
#include "imageArrayPort.h"

#include <cstring>
#include <type_traits>

#include <epicsExport.h>
#include <iocsh.h>

namespace {

// Takes frames from another port's NDARRAY_DATA callback, passes them through a queue to the
// port's own thread and offers the latest one to records as an array. onFrame, on the driver's
// thread, filters by enable flag and minimum interval and queues a reserved pointer; run receives
// it and publish, under the port lock, makes it mCurrent and updates the parameters. The array
// read methods all go through copyOut, which copies or converts from mCurrent under that same
// lock. One reference travels from onFrame through the queue to mCurrent and is released when the
// next frame replaces it.
const char *const kDriver = "ImageArrayPort";

// Element count of a frame: the product of its dimensions.
size_t elementsOf(const NDArray *pArray)
{
    // A frame without dimensions has no elements; without this check the empty product would give
    // 1.
    if (pArray->ndims <= 0)
        return 0;
    size_t n = 1;
    for (int i = 0; i < pArray->ndims; ++i)
        n *= pArray->dims[i].size;
    // Never more than the memory holds, whatever the dimensions say.
    size_t size = NDDataTypeSize(pArray->dataType);
    if (size == 0)
        return 0;
    // A 4 x 3 UInt16 frame gives n = 12, but if its dataSize were 16 bytes, 16 / 2 = 8 elements
    // would be returned, so copies and callbacks stay inside pData.
    return std::min(n, pArray->dataSize / size);
}

template <typename From, typename To> void convert(const void *from, To *to, size_t n)
{
    const From *src = static_cast<const From *>(from);
    for (size_t i = 0; i < n; ++i)
        to[i] = static_cast<To>(src[i]);
}

// Turns the frame's run-time type into the compile-time source type of convert. A type outside the
// list leaves `to` untouched.
template <typename To> void convertFrom(NDDataType_t type, const void *from, To *to, size_t n)
{
    switch (type) {
    case NDInt8: convert<epicsInt8>(from, to, n); break;
    case NDUInt8: convert<epicsUInt8>(from, to, n); break;
    case NDInt16: convert<epicsInt16>(from, to, n); break;
    case NDUInt16: convert<epicsUInt16>(from, to, n); break;
    case NDInt32: convert<epicsInt32>(from, to, n); break;
    case NDUInt32: convert<epicsUInt32>(from, to, n); break;
    case NDInt64: convert<epicsInt64>(from, to, n); break;
    case NDUInt64: convert<epicsUInt64>(from, to, n); break;
    case NDFloat32: convert<epicsFloat32>(from, to, n); break;
    case NDFloat64: convert<epicsFloat64>(from, to, n); break;
    }
}

// Whether a frame of `type` is already laid out as T (signedness aside, as
// a waveform of UCHAR reads through the Int8 interface).
template <typename T> bool sameLayout(NDDataType_t type)
{
    // Floating-point targets are decided here, because size alone would mislead: Int32 and Float32
    // both take 4 bytes, yet copying the bytes of one as the other would give meaningless values.
    // In the switch below, float frames read as integers fall to the default and are converted, as
    // are 64-bit integers.
    if (std::is_floating_point<T>::value)
        return (type == NDFloat32 && sizeof(T) == 4) || (type == NDFloat64 && sizeof(T) == 8);
    switch (type) {
    case NDInt8: case NDUInt8: return sizeof(T) == 1;
    case NDInt16: case NDUInt16: return sizeof(T) == 2;
    case NDInt32: case NDUInt32: return sizeof(T) == 4;
    default: return false;
    }
}

} // namespace

ImageArrayPort::ImageArrayPort(const char *portName, int queueSize)
    : asynPortDriver(portName, 1,
                     asynInt32Mask | asynFloat64Mask | asynInt8ArrayMask | asynInt16ArrayMask |
                         asynInt32ArrayMask | asynFloat32ArrayMask | asynFloat64ArrayMask,
                     0, 0, 1, 0, 0),
      mThread(*this, portName, epicsThreadGetStackSize(epicsThreadStackMedium), epicsThreadPriorityMedium)
{
    createParam("ARRAY_DATA", asynParamGenericPointer, &ArrayData);
    createParam("ARRAY_SIZE0", asynParamInt32, &ArraySize0);
    createParam("ARRAY_SIZE1", asynParamInt32, &ArraySize1);
    createParam("ARRAY_SIZE2", asynParamInt32, &ArraySize2);
    createParam("UNIQUE_ID", asynParamInt32, &UniqueId);
    createParam("TIME_STAMP", asynParamFloat64, &TimeStamp);
    createParam("COLOR_MODE", asynParamInt32, &ColorMode);
    createParam("DATA_TYPE", asynParamInt32, &DataType);
    createParam("ARRAY_COUNTER", asynParamInt32, &ArrayCounter);
    createParam("ENABLE_CALLBACKS", asynParamInt32, &EnableCallbacks);
    createParam("MIN_CALLBACK_TIME", asynParamFloat64, &MinCallbackTime);
    createParam("DROPPED_ARRAYS", asynParamInt32, &DroppedArrays);
    createParam("CUT_ARRAYS", asynParamInt32, &CutArrays);
    // Start values, so that a record reading one of these before the first frame gets 0 and not an
    // undefined-parameter status.
    for (int index : {ArraySize0, ArraySize1, ArraySize2, UniqueId, ColorMode, DataType, ArrayCounter,
                      DroppedArrays, CutArrays})
        setIntegerParam(index, 0);
    setDoubleParam(TimeStamp, 0.0);
    // This and the 0.0 below must agree with the initial values of mEnabled and mMinTime, which
    // are what onFrame really consults.
    setIntegerParam(EnableCallbacks, 1);
    setDoubleParam(MinCallbackTime, 0.0);
    // A message is just the pointer, so pixels are not copied; queueSize bounds how many frames
    // stay reserved while waiting.
    mQueue = epicsMessageQueueCreate(queueSize, sizeof(NDArray *));
}

ImageArrayPort *ImageArrayPort::create(const char *portName, int queueSize, const char *driverPort,
                                       std::string *error)
{
    if (!portName || !*portName || !driverPort || !*driverPort) {
        *error = "needs a port name and the driver's port";
        return nullptr;
    }
    if (queueSize < 1) {
        *error = "queue size must be positive, not " + std::to_string(queueSize);
        return nullptr;
    }
    if (findAsynPortDriver(portName)) {
        *error = std::string("port ") + portName + " already exists";
        return nullptr;
    }
    std::string why;
    // Connected before the port is built, so that a wrong driver port fails without leaving a port
    // registered under the new name.
    std::unique_ptr<asynParamClient> source = asynParamClient::connect(driverPort, "NDARRAY_DATA", &why);
    if (!source) {
        *error = std::string("port ") + driverPort + " publishes no frames (NDARRAY_DATA): " + why;
        return nullptr;
    }
    // Ports live as long as the IOC.
    ImageArrayPort *port = new ImageArrayPort(portName, queueSize);
    if (!port->mQueue) {
        *error = "cannot make the frame queue";
        return nullptr;
    }
    port->mSource = std::move(source);
    // The thread object was constructed before mQueue existed, so run may begin only now.
    // Subscribing comes last: from then on onFrame can be called at once, and both the queue and
    // its reader must be ready. The lambda keeps a raw pointer, which relies on the port not being
    // deleted.
    port->mThread.start();
    port->mSource->subscribeGenericPointer([port](void *pointer) { port->onFrame(static_cast<NDArray *>(pointer)); });
    return port;
}

void ImageArrayPort::onFrame(NDArray *pArray)
{
    if (!pArray || !mEnabled)
        return;
    double minTime = mMinTime;
    auto now = std::chrono::steady_clock::now();
    // With 0.5 s, frames arriving at 0.0, 0.2, 0.4 and 0.6 s yield those at 0.0 and 0.6. Frames
    // skipped here are not counted as dropped.
    if (minTime > 0.0 && now - mLastTaken < std::chrono::duration<double>(minTime))
        return;
    // Reserved before the send, since the port's thread may receive the frame immediately and
    // needs the reference to be there. If the queue is full, the reference is given back here.
    pArray->reserve();
    if (epicsMessageQueueTrySend(mQueue, &pArray, sizeof(pArray)) != 0) {
        pArray->release();
        ++mDropped;
        return;
    }
    // Set only after a successful send, so a dropped frame does not start a new interval and the
    // next one may be tried immediately.
    mLastTaken = now;
}

void ImageArrayPort::run()
{
    for (;;) {
        NDArray *pArray = nullptr;
        // Waits without the port lock, so records can go on reading the current frame between
        // arrivals. A failed or short receive is ignored.
        if (epicsMessageQueueReceive(mQueue, &pArray, sizeof(pArray)) != sizeof(pArray) || !pArray)
            continue;
        lock();
        publish(pArray);
        unlock();
    }
}

// Port lock held. The new frame replaces the one the records read.
void ImageArrayPort::publish(NDArray *pArray)
{
    if (mCurrent)
        mCurrent->release();
    // Takes over the reference made in onFrame, hence no reserve here.
    mCurrent = pArray;
    mCurrentCut = false;
    // Missing dimensions are shown as 0: a 640 x 480 mono frame gives 640, 480, 0.
    setIntegerParam(ArraySize0, pArray->ndims > 0 ? static_cast<int>(pArray->dims[0].size) : 0);
    setIntegerParam(ArraySize1, pArray->ndims > 1 ? static_cast<int>(pArray->dims[1].size) : 0);
    setIntegerParam(ArraySize2, pArray->ndims > 2 ? static_cast<int>(pArray->dims[2].size) : 0);
    setIntegerParam(UniqueId, pArray->uniqueId);
    setDoubleParam(TimeStamp, pArray->timeStamp);
    setIntegerParam(DataType, pArray->dataType);
    // Frames without a ColorMode attribute count as mono.
    int colorMode = NDColorModeMono;
    if (NDAttribute *attr = pArray->pAttributeList ? pArray->pAttributeList->find("ColorMode") : nullptr)
        attr->getValue(NDAttrInt32, &colorMode);
    setIntegerParam(ColorMode, colorMode);
    // The count lives in the parameter alone, so a value written to ARRAY_COUNTER is where
    // counting continues: after writing 0, the next frame gives 1.
    int counter = 0;
    getIntegerParam(ArrayCounter, &counter);
    setIntegerParam(ArrayCounter, counter + 1);
    setIntegerParam(DroppedArrays, mDropped.load());
    // Must precede the callbacks, so that they carry the frame's time and not that of an earlier
    // one.
    setTimeStamp(&pArray->epicsTS);
    callParamCallbacks();

    size_t n = elementsOf(pArray);
    // The array goes out after the parameters, so whoever reacts to it finds the geometry of the
    // same frame. Unsigned data passes through the signed interface of equal width with its bits
    // unchanged.
    switch (pArray->dataType) {
    case NDInt8: case NDUInt8: doCallbacksInt8Array(static_cast<epicsInt8 *>(pArray->pData), n, ArrayData, 0); break;
    case NDInt16: case NDUInt16: doCallbacksInt16Array(static_cast<epicsInt16 *>(pArray->pData), n, ArrayData, 0); break;
    case NDInt32: case NDUInt32: doCallbacksInt32Array(static_cast<epicsInt32 *>(pArray->pData), n, ArrayData, 0); break;
    case NDFloat32: doCallbacksFloat32Array(static_cast<epicsFloat32 *>(pArray->pData), n, ArrayData, 0); break;
    case NDFloat64: doCallbacksFloat64Array(static_cast<epicsFloat64 *>(pArray->pData), n, ArrayData, 0); break;
    // 64-bit integers have no array interface of their own: records read them converted.
    default: doCallbacksFloat64Array(nullptr, n, ArrayData, 0); break;
    }
}

template <typename T>
asynStatus ImageArrayPort::copyOut(asynUser *pasynUser, T *value, size_t nElements, size_t *nIn)
{
    *nIn = 0;
    if (pasynUser->reason != ArrayData) {
        asynSetErrorMessage(pasynUser, "%s: only ARRAY_DATA is an array", portName);
        return asynError;
    }
    // Before the first frame the read fails with *nIn at 0.
    if (!mCurrent)
        return asynParamUndefined;
    size_t total = elementsOf(mCurrent);
    size_t n = std::min(total, nElements);
    // For a frame of 1000 elements and a record of 600, n is 600 and mCut rises by one; a second,
    // smaller record reading the same frame adds nothing, as publish alone clears mCurrentCut.
    if (total > nElements && !mCurrentCut) {
        // Counted once per frame, however many records read it.
        mCurrentCut = true;
        setIntegerParam(CutArrays, ++mCut);
        if (!mWarnedCut)
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: frame %d has %zu elements, the record holds %zu: the rest is cut (warned once)\n",
                      kDriver, portName, mCurrent->uniqueId, total, nElements);
        mWarnedCut = true;
        callParamCallbacks();
    }
    // A UInt16 40000 read as Int16 is copied bit for bit and shows as -25536, which an unsigned
    // waveform reads back as 40000; read as Int32 it is converted to 40000.
    if (sameLayout<T>(mCurrent->dataType))
        memcpy(value, mCurrent->pData, n * sizeof(T));
    else
        convertFrom(mCurrent->dataType, mCurrent->pData, value, n);
    *nIn = n;
    // Hands the record the frame's own time, not the time of the read.
    pasynUser->timestamp = mCurrent->epicsTS;
    return asynSuccess;
}

asynStatus ImageArrayPort::readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements, size_t *nIn)
{
    return copyOut(pasynUser, value, nElements, nIn);
}
asynStatus ImageArrayPort::readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements, size_t *nIn)
{
    return copyOut(pasynUser, value, nElements, nIn);
}
asynStatus ImageArrayPort::readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements, size_t *nIn)
{
    return copyOut(pasynUser, value, nElements, nIn);
}
asynStatus ImageArrayPort::readFloat32Array(asynUser *pasynUser, epicsFloat32 *value, size_t nElements,
                                            size_t *nIn)
{
    return copyOut(pasynUser, value, nElements, nIn);
}
asynStatus ImageArrayPort::readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                            size_t *nIn)
{
    return copyOut(pasynUser, value, nElements, nIn);
}

// Accepts EnableCallbacks and the three counters, and refuses the rest because they describe the
// frame. The members are updated besides the parameters since the frame handling works from them.
asynStatus ImageArrayPort::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    if (pasynUser->reason == EnableCallbacks)
        mEnabled = value != 0;
    else if (pasynUser->reason != ArrayCounter && pasynUser->reason != DroppedArrays &&
             pasynUser->reason != CutArrays) {
        asynSetErrorMessage(pasynUser, "%s: parameter %d is read-only", portName, pasynUser->reason);
        return asynError;
    }
    // publish copies mDropped into the parameter with each frame, so a reset of the parameter
    // alone would be undone by the next one. mCut likewise supplies the next CUT_ARRAYS value.
    if (pasynUser->reason == DroppedArrays)
        mDropped = value;
    if (pasynUser->reason == CutArrays)
        mCut = value;
    return asynPortDriver::writeInt32(pasynUser, value);
}

asynStatus ImageArrayPort::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    // Written as !(value >= 0.0) so that NaN is refused too, which value < 0.0 would let through.
    if (pasynUser->reason != MinCallbackTime || !(value >= 0.0)) {
        asynSetErrorMessage(pasynUser, "%s: only MIN_CALLBACK_TIME (seconds, not negative) is written", portName);
        return asynError;
    }
    mMinTime = value;
    return asynPortDriver::writeFloat64(pasynUser, value);
}

void ImageArrayPort::report(FILE *fp, int details)
{
    // Shows -1 as the frame id until a first frame has been published.
    fprintf(fp, "Image array port %s: %d dropped, %d cut, current frame %d\n", portName, mDropped.load(), mCut,
            mCurrent ? mCurrent->uniqueId : -1);
    asynPortDriver::report(fp, details);
}

namespace {

const iocshArg imageArrayConfigArg0 = {"port", iocshArgString};
const iocshArg imageArrayConfigArg1 = {"queue size", iocshArgInt};
const iocshArg imageArrayConfigArg2 = {"driver port", iocshArgString};
const iocshArg *const imageArrayConfigArgs[] = {&imageArrayConfigArg0, &imageArrayConfigArg1,
                                                &imageArrayConfigArg2};
const iocshFuncDef imageArrayConfigDef = {"imageArrayConfig", 3, imageArrayConfigArgs};

void imageArrayConfigCall(const iocshArgBuf *args)
{
    std::string error;
    // Omitted arguments arrive as null strings or 0, which create refuses with a reason.
    if (!ImageArrayPort::create(args[0].sval, args[1].ival, args[2].sval, &error)) {
        fprintf(stderr, "imageArrayConfig: %s\n", error.c_str());
        // Marks the command as failed for the shell, so a script's error handling can react to it.
        iocshSetError(1);
    }
}

void imageArrayRegister() { iocshRegister(&imageArrayConfigDef, imageArrayConfigCall); }

} // namespace

extern "C" {
// Exports the registrar under this name, which a registrar() entry in a database definition must
// match for the command to be available in the shell.
epicsExportRegistrar(imageArrayRegister);
}
