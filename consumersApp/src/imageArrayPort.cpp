// Frames as arrays for records, off the frame path.
#include "imageArrayPort.h"
#include "kxConsole.h"

#include <cstring>
#include <memory>
#include <type_traits>

#include <epicsExport.h>
#include <iocsh.h>

namespace {

const char *const kDriver = "ImageArrayPort";

// Element count of a frame: the product of its dimensions.
size_t elementsOf(const NDArray *pArray)
{
    if (pArray->ndims <= 0)
        return 0;
    size_t n = 1;
    for (int i = 0; i < pArray->ndims; ++i)
        n *= pArray->dims[i].size;
    // Never more than the memory holds, whatever the dimensions say.
    size_t size = NDDataTypeSize(pArray->dataType);
    if (size == 0)
        return 0;
    return std::min(n, pArray->dataSize / size);
}

template <typename From, typename To> void convert(const void *from, To *to, size_t n)
{
    const From *src = static_cast<const From *>(from);
    for (size_t i = 0; i < n; ++i)
        to[i] = static_cast<To>(src[i]);
}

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
    : NDConsumerPort(portName, pluginType, queueSize,
                     asynInt8ArrayMask | asynInt16ArrayMask | asynFloat32ArrayMask | asynFloat64ArrayMask,
                     asynInt8ArrayMask | asynInt16ArrayMask | asynFloat32ArrayMask | asynFloat64ArrayMask)
{
    createParam("ARRAY_DATA", asynParamGenericPointer, &ArrayData);
    createParam("CUT_ARRAYS", asynParamInt32, &CutArrays);
    setIntegerParam(CutArrays, 0);
}

ImageArrayPort::~ImageArrayPort()
{
    stopConsumer();
    if (mCurrent)
        mCurrent->release();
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
    std::unique_ptr<ImageArrayPort> port(new ImageArrayPort(portName, queueSize));
    if (!port->startPort(driverPort, 0, error))
        return nullptr;
    // Ports live as long as the IOC.
    return port.release();
}

// Port lock held. The new frame replaces the one the records read.
void ImageArrayPort::publishArray(NDArray &array)
{
    array.reserve();
    if (mCurrent)
        mCurrent->release();
    mCurrent = &array;
    mCurrentCut = false;
    // The frame's parameters first, so that a client reading the array on its
    // update finds the geometry it has.
    callParamCallbacks();

    NDArray *pArray = mCurrent;
    size_t n = elementsOf(pArray);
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
    if constexpr (std::is_same<T, epicsInt32>::value)
        if (pasynUser->reason == ArrayDimensions)
            return NDConsumerPort::readInt32Array(pasynUser, value, nElements, nIn);
    if (pasynUser->reason != ArrayData) {
        asynSetErrorMessage(pasynUser, "%s: only ARRAY_DATA is an array", portName);
        return asynError;
    }
    if (!mCurrent)
        return asynParamUndefined;
    size_t total = elementsOf(mCurrent);
    size_t n = std::min(total, nElements);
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
    if (sameLayout<T>(mCurrent->dataType))
        memcpy(value, mCurrent->pData, n * sizeof(T));
    else
        convertFrom(mCurrent->dataType, mCurrent->pData, value, n);
    *nIn = n;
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

asynStatus ImageArrayPort::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    if (pasynUser->reason != CutArrays)
        return NDConsumerPort::writeInt32(pasynUser, value);
    mCut = value;
    return asynPortDriver::writeInt32(pasynUser, value);
}

void ImageArrayPort::report(FILE *fp, int details)
{
    fprintf(fp, "Image array port %s: %llu dropped, %d cut, current frame %d\n", portName, counters().dropped,
            mCut, mCurrent ? mCurrent->uniqueId : -1);
    NDConsumerPort::report(fp, details);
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
    if (!ImageArrayPort::create(args[0].sval, args[1].ival, args[2].sval, &error)) {
        kxConsoleError("imageArrayConfig", nullptr, "%s", error.c_str());
        iocshSetError(1);
    }
}

void imageArrayRegister() { iocshRegister(&imageArrayConfigDef, imageArrayConfigCall); }

} // namespace

extern "C" {
epicsExportRegistrar(imageArrayRegister);
}
