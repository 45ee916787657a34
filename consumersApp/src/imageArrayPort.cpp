// Frames as arrays for records, off the frame path.
#include "imageArrayPort.h"
#include "kxConsole.h"

#include <alarm.h>
#include <cstring>
#include <limits>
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

// The integer type whose range a waveform of To holds for frames of From: its
// size, and the frame's signedness (the record's own is not known to the port:
// CHAR and UCHAR share an interface); a signed range for frames of floats.
template <typename From, typename To> struct RangeOf {
    static constexpr bool kUnsigned = std::is_unsigned<From>::value;
    using type = std::conditional_t<
        std::is_floating_point<To>::value, To,
        std::conditional_t<sizeof(To) == 1, std::conditional_t<kUnsigned, epicsUInt8, epicsInt8>,
                           std::conditional_t<sizeof(To) == 2, std::conditional_t<kUnsigned, epicsUInt16, epicsInt16>,
                                              std::conditional_t<kUnsigned, epicsUInt32, epicsInt32>>>>;
};

// Whether every value of From fits the range R.
template <typename From, typename R> constexpr bool fits()
{
    if (std::is_floating_point<R>::value)
        return std::is_integral<From>::value || sizeof(From) <= sizeof(R);
    if (std::is_floating_point<From>::value)
        return false;
    return sizeof(From) < sizeof(R) || (sizeof(From) == sizeof(R) && std::is_signed<From>::value == std::is_signed<R>::value);
}

// GCC's -O2 vectorizes only loops that need no run-time checks or remainder;
// these conversions run over whole frames, eight times faster vectorized.
#if defined(__GNUC__) && !defined(__clang__)
#define KX_VECTORIZED __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define KX_VECTORIZED
#endif

// Converts n values; those beyond the waveform's range become its nearest end
// (NaN: 0) rather than wrapping. True when any did.
template <typename From, typename To> KX_VECTORIZED bool convert(const void *from, To *__restrict to, size_t n)
{
    using R = typename RangeOf<From, To>::type;
    const From *__restrict src = static_cast<const From *>(from);
    if constexpr (fits<From, R>()) {
        for (size_t i = 0; i < n; ++i)
            to[i] = static_cast<To>(static_cast<R>(src[i]));
        return false;
    } else {
        // Both ends as From: the lowest is exact; above the highest starts at
        // its successor, a power of two, exact in a float too.
        const From lo = static_cast<From>(std::numeric_limits<R>::lowest());
        const From above = std::is_floating_point<R>::value
                               ? static_cast<From>(std::numeric_limits<R>::max())
                               : static_cast<From>(static_cast<From>(std::numeric_limits<R>::max() / 2 + 1) * 2);
        bool saturated = false;
        for (size_t i = 0; i < n; ++i) {
            From v = src[i];
            R out;
            if (v >= lo && (std::is_floating_point<R>::value ? v <= above : v < above)) {
                out = static_cast<R>(v);
            } else {
                saturated = true;
                out = v < lo ? std::numeric_limits<R>::lowest()
                             : v > lo ? std::numeric_limits<R>::max() : R(0);
            }
            to[i] = static_cast<To>(out);
        }
        return saturated;
    }
}

template <typename To> bool convertFrom(NDDataType_t type, const void *from, To *to, size_t n)
{
    switch (type) {
    case NDInt8: return convert<epicsInt8>(from, to, n);
    case NDUInt8: return convert<epicsUInt8>(from, to, n);
    case NDInt16: return convert<epicsInt16>(from, to, n);
    case NDUInt16: return convert<epicsUInt16>(from, to, n);
    case NDInt32: return convert<epicsInt32>(from, to, n);
    case NDUInt32: return convert<epicsUInt32>(from, to, n);
    case NDInt64: return convert<epicsInt64>(from, to, n);
    case NDUInt64: return convert<epicsUInt64>(from, to, n);
    case NDFloat32: return convert<epicsFloat32>(from, to, n);
    case NDFloat64: return convert<epicsFloat64>(from, to, n);
    }
    return false;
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
    createParam("SATURATED_ARRAYS", asynParamInt32, &SaturatedArrays);
    setIntegerParam(CutArrays, 0);
    setIntegerParam(SaturatedArrays, 0);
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
    *error = refusalOfNewPort(portName, queueSize, driverPort, "the driver's port");
    if (!error->empty())
        return nullptr;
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
    mCurrentSaturated = false;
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
    if (sameLayout<T>(mCurrent->dataType)) {
        memcpy(value, mCurrent->pData, n * sizeof(T));
    } else if (convertFrom(mCurrent->dataType, mCurrent->pData, value, n)) {
        // The record shows the frame as far as its type holds it, in alarm.
        pasynUser->alarmStatus = HW_LIMIT_ALARM;
        pasynUser->alarmSeverity = MINOR_ALARM;
        if (!mCurrentSaturated) {
            mCurrentSaturated = true;
            setIntegerParam(SaturatedArrays, ++mSaturated);
            if (!mWarnedSaturated)
                asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                          "%s:%s: frame %d has values beyond what the record's %zu-byte elements hold: "
                          "they are saturated (warned once)\n",
                          kDriver, portName, mCurrent->uniqueId, sizeof(T));
            mWarnedSaturated = true;
            callParamCallbacks();
        }
    }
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
    if (pasynUser->reason == SaturatedArrays) {
        mSaturated = value;
        return asynPortDriver::writeInt32(pasynUser, value);
    }
    if (pasynUser->reason != CutArrays)
        return NDConsumerPort::writeInt32(pasynUser, value);
    mCut = value;
    return asynPortDriver::writeInt32(pasynUser, value);
}

void ImageArrayPort::report(FILE *fp, int details)
{
    fprintf(fp, "Image array port %s: %llu dropped, %d cut, %d saturated, current frame %d\n", portName,
            counters().dropped, mCut, mSaturated, mCurrent ? mCurrent->uniqueId : -1);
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
