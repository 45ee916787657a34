// A region of interest of a source's frames, published as new frames.
#include "roiPort.h"
#include "kxConsole.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <epicsExport.h>
#include <iocsh.h>

namespace {

// Cuts, bins, mirrors, converts and scales a region of a source's frames and hands it on as a new
// frame. On the consumer thread processArray copies the settings under the port lock, has
// makeRegion build the region without it and keeps the result in mOut; publishArray then sends
// mOut with the lock held and drops the reference. Settings are clipped to the frame by clip,
// while axisDims translates X, Y and Z into array dimensions. An unchanged, contiguous region
// becomes a view, other unchanged ones are copied row by row, and the rest go through the typed
// region templates.
const char *const kDriver = "RoiPort";
// The position of a letter here is the axis index used by the parameter arrays, by asked and by
// dimOf, so the three must keep the same order.
const char kAxisName[RoiPort::axes] = {'X', 'Y', 'Z'};

// Which array dimension holds X, Y and Z (-1: none) for a frame's layout.
void axisDims(const NDArray &array, int (&dimOf)[RoiPort::axes])
{
    dimOf[0] = 0;
    dimOf[1] = array.ndims >= 2 ? 1 : -1;
    dimOf[2] = array.ndims >= 3 ? 2 : -1;
    if (array.ndims != 3)
        return;
    // A frame of three dimensions without the attribute counts as mono, which leaves its third
    // dimension as Z.
    int colorMode = NDColorModeMono;
    if (NDAttribute *attr = array.pAttributeList->find("ColorMode"))
        attr->getValue(NDAttrInt32, &colorMode);
    // For example, a frame of 3 x 640 x 480 in RGB1 gives X dimension 1, Y dimension 2 and Z
    // dimension 0. Other modes keep the x, y, colour order set above.
    if (colorMode == NDColorModeRGB1) { // colour, x, y
        dimOf[0] = 1, dimOf[1] = 2, dimOf[2] = 0;
    } else if (colorMode == NDColorModeRGB2) { // x, colour, y
        dimOf[0] = 0, dimOf[1] = 2, dimOf[2] = 1;
    }
}

// Turns a computed double into an output element. Integer types are rounded and held to their
// range, because casting a double outside the range of an integer type is undefined in C++. For an
// 8-bit unsigned output, 300.2 becomes 255 and -4 becomes 0.
template <typename T> T saturate(double v)
{
    if (std::is_floating_point<T>::value)
        return static_cast<T>(v);
    // NaN compares false with both limits below, so without this test it would reach the integer
    // cast.
    if (std::isnan(v))
        return 0;
    // With the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    v = std::nearbyint(v);
    // The largest 64-bit integers are not doubles: compare against the double
    // just above the range instead.
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    // For a signed 64-bit type this rounds up to 2^63, one above the real maximum, so the test has
    // to be >= to keep 2^63 itself away from the cast.
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (v <= lo)
        return std::numeric_limits<T>::min();
    if (v >= hi)
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Output element (o0, o1, o2) is the sum over its bin block, divided by scale.
// spans are in array dimension order.
template <typename In, typename Out>
void regionOf(const In *in, const size_t (&n)[3], const RoiPort::Span (&s)[3], double scale, Out *out)
{
    // Strides are in elements, not bytes: dimension 0 is contiguous, one step in dimension 1 skips
    // n[0] elements and one in dimension 2 skips n[0] * n[1].
    const size_t stride1 = n[0], stride2 = n[0] * n[1];
    const double factor = 1.0 / scale;
    for (size_t o2 = 0; o2 < s[2].out; ++o2) {
        // Mirroring reverses the order of the bin blocks, not the pixels in a block, which makes
        // no difference to a sum. With offset 10, bin 2 and out 4, reversed output 0 starts at 10
        // + 3 * 2 = 16 and sums pixels 16 and 17.
        const size_t i2 = s[2].offset + (s[2].reverse ? s[2].out - 1 - o2 : o2) * s[2].bin;
        for (size_t o1 = 0; o1 < s[1].out; ++o1) {
            const size_t i1 = s[1].offset + (s[1].reverse ? s[1].out - 1 - o1 : o1) * s[1].bin;
            for (size_t o0 = 0; o0 < s[0].out; ++o0) {
                const size_t i0 = s[0].offset + (s[0].reverse ? s[0].out - 1 - o0 : o0) * s[0].bin;
                // Summing in double keeps a narrow input type from overflowing: four 8-bit pixels
                // of 200 add up to 800, and the type's limit is applied to the finished value
                // only.
                double sum = 0.0;
                for (size_t k2 = 0; k2 < s[2].bin; ++k2)
                    for (size_t k1 = 0; k1 < s[1].bin; ++k1) {
                        const In *row = in + (i2 + k2) * stride2 + (i1 + k1) * stride1 + i0;
                        for (size_t k0 = 0; k0 < s[0].bin; ++k0)
                            sum += static_cast<double>(row[k0]);
                    }
                *out++ = saturate<Out>(scale == 1.0 ? sum : sum * factor);
            }
        }
    }
}

// Second half of the type dispatch: the input type is already fixed and the output type is chosen
// here. There is no default case, so a type outside the list would leave the output buffer
// unwritten; writeInt32 holds ROI_DATA_TYPE to the listed types or roiSameType.
template <typename In>
void regionTo(NDDataType_t outType, const In *in, const size_t (&n)[3], const RoiPort::Span (&s)[3], double scale,
              void *out)
{
    switch (outType) {
    case NDInt8: regionOf(in, n, s, scale, static_cast<epicsInt8 *>(out)); break;
    case NDUInt8: regionOf(in, n, s, scale, static_cast<epicsUInt8 *>(out)); break;
    case NDInt16: regionOf(in, n, s, scale, static_cast<epicsInt16 *>(out)); break;
    case NDUInt16: regionOf(in, n, s, scale, static_cast<epicsUInt16 *>(out)); break;
    case NDInt32: regionOf(in, n, s, scale, static_cast<epicsInt32 *>(out)); break;
    case NDUInt32: regionOf(in, n, s, scale, static_cast<epicsUInt32 *>(out)); break;
    case NDInt64: regionOf(in, n, s, scale, static_cast<epicsInt64 *>(out)); break;
    case NDUInt64: regionOf(in, n, s, scale, static_cast<epicsUInt64 *>(out)); break;
    case NDFloat32: regionOf(in, n, s, scale, static_cast<epicsFloat32 *>(out)); break;
    case NDFloat64: regionOf(in, n, s, scale, static_cast<epicsFloat64 *>(out)); break;
    }
}

// First half of the type dispatch. Together with regionTo it instantiates regionOf for each pair
// of input and output types, so the pixel loops carry no type test.
void region(NDDataType_t inType, NDDataType_t outType, const void *in, const size_t (&n)[3],
            const RoiPort::Span (&s)[3], double scale, void *out)
{
    switch (inType) {
    case NDInt8: regionTo(outType, static_cast<const epicsInt8 *>(in), n, s, scale, out); break;
    case NDUInt8: regionTo(outType, static_cast<const epicsUInt8 *>(in), n, s, scale, out); break;
    case NDInt16: regionTo(outType, static_cast<const epicsInt16 *>(in), n, s, scale, out); break;
    case NDUInt16: regionTo(outType, static_cast<const epicsUInt16 *>(in), n, s, scale, out); break;
    case NDInt32: regionTo(outType, static_cast<const epicsInt32 *>(in), n, s, scale, out); break;
    case NDUInt32: regionTo(outType, static_cast<const epicsUInt32 *>(in), n, s, scale, out); break;
    case NDInt64: regionTo(outType, static_cast<const epicsInt64 *>(in), n, s, scale, out); break;
    case NDUInt64: regionTo(outType, static_cast<const epicsUInt64 *>(in), n, s, scale, out); break;
    case NDFloat32: regionTo(outType, static_cast<const epicsFloat32 *>(in), n, s, scale, out); break;
    case NDFloat64: regionTo(outType, static_cast<const epicsFloat64 *>(in), n, s, scale, out); break;
    }
}

} // namespace

// Creates the parameters and gives them defaults that pass a frame through whole: no offset, size
// 0 for up to the edge, bin 1, same type, scale 1. With these makeRegion takes its view path. No
// frames arrive yet, as create starts the port after construction.
RoiPort::RoiPort(const char *portName, int queueSize)
    : NDConsumerPort(portName, pluginType, queueSize, 0, 0)
{
    for (int a = 0; a < axes; ++a) {
        const std::string x(1, kAxisName[a]);
        createParam(("ROI_MIN_" + x).c_str(), asynParamInt32, &MinParam[a]);
        createParam(("ROI_SIZE_" + x).c_str(), asynParamInt32, &SizeParam[a]);
        createParam(("ROI_BIN_" + x).c_str(), asynParamInt32, &BinParam[a]);
        createParam(("ROI_REVERSE_" + x).c_str(), asynParamInt32, &ReverseParam[a]);
        createParam(("ROI_ENABLE_" + x).c_str(), asynParamInt32, &EnableParam[a]);
        setIntegerParam(MinParam[a], 0);
        setIntegerParam(SizeParam[a], 0);
        setIntegerParam(BinParam[a], 1);
        setIntegerParam(ReverseParam[a], 0);
        setIntegerParam(EnableParam[a], 1);
    }
    createParam("ROI_DATA_TYPE", asynParamInt32, &RoiDataType);
    createParam("ROI_SCALE", asynParamFloat64, &RoiScale);
    createParam("ROI_CLIPPED", asynParamInt32, &RoiClipped);
    createParam("ROI_VIEW", asynParamInt32, &RoiView);
    setIntegerParam(RoiDataType, roiSameType);
    setDoubleParam(RoiScale, 1.0);
    setIntegerParam(RoiClipped, 0);
    setIntegerParam(RoiView, 0);
    for (int index : {ArraySizeX, ArraySizeY, ArraySizeZ, ArraySize})
        setIntegerParam(index, 0);
}

RoiPort::~RoiPort()
{
    // The thread has to stop while this object is still a RoiPort, since it calls the virtual
    // processArray and publishArray and uses mOut. Only then can a region that was made but not
    // published be released here.
    stopConsumer();
    if (mOut)
        mOut->release();
}

RoiPort *RoiPort::create(const char *portName, int queueSize, const char *sourcePort, std::string *error)
{
    *error = refusalOfNewPort(portName, queueSize, sourcePort, "the source port");
    if (!error->empty())
        return nullptr;
    // The unique_ptr owns the port until it has started, so a failed startPort deletes it again
    // through the destructor. Starting after the constructor also means that virtual calls from
    // the consumer thread reach this class.
    std::unique_ptr<RoiPort> port(new RoiPort(portName, queueSize));
    if (!port->startPort(sourcePort, 0, error))
        return nullptr;
    // Ports live as long as the IOC.
    return port.release();
}

// Fits one axis to a frame and returns true when the request had to be changed. The steps depend
// on their order: the minimum is settled first, the size is limited by what is left after it, and
// the bin by that size. On an axis that has pixels, offset + size stays within extent and out is
// at least 1.
bool RoiPort::clip(const Axis &asked, size_t extent, Span *span)
{
    *span = Span();
    // An empty axis leaves the span with out 0, and returning here keeps extent - 1 below from
    // wrapping around.
    if (extent == 0)
        return false;
    if (!asked.enable) {
        span->size = span->out = extent;
        return false;
    }
    bool clipped = false;
    size_t min = static_cast<size_t>(std::max(asked.min, 0));
    // A start beyond the frame moves to the last pixel: 700 on an axis of 640 becomes 639, which
    // leaves a size of 1.
    if (min >= extent) {
        min = extent - 1;
        clipped = true;
    }
    // Size 0 means up to the edge and does not count as clipping. A minimum of 600 with a size of
    // 100 on 640 pixels is cut to 40 and does.
    size_t size = asked.size <= 0 ? extent - min : static_cast<size_t>(asked.size);
    if (size > extent - min) {
        size = extent - min;
        clipped = true;
    }
    size_t bin = static_cast<size_t>(std::max(asked.bin, 1));
    if (bin > size) {
        bin = size;
        clipped = true;
    }
    span->offset = min;
    span->bin = bin;
    // Rounds down: 10 pixels with a bin of 4 give 2 output pixels, and the size used shrinks to 8.
    // This does not set clipped.
    span->out = size / bin;
    // Pixels left over by the bin are not part of the region.
    span->size = span->out * bin;
    span->reverse = asked.reverse;
    return clipped;
}

// Builds the region of one frame and returns it with one reference that the caller must release,
// or null when the frame has an unsuitable layout or the pool gives no array. What clip had to
// change is collected in *clipped, empty when the request fitted. It reads no parameters, so it
// can run without the port lock.
NDArray *RoiPort::makeRegion(NDArray &in, const Axis (&asked)[axes], int outType, double scale,
                             std::string *clipped, Span (&spans)[axes])
{
    const size_t elementSize = NDDataTypeSize(in.dataType);
    // The byte count check keeps the loops below inside the buffer: they trust the dimensions,
    // which must not describe more memory than the array has.
    if (in.ndims < 1 || in.ndims > 3 || !in.pData || elementSize == 0 || in.getTotalBytes() > in.dataSize)
        return nullptr;
    int dimOf[axes];
    axisDims(in, dimOf);
    // Missing dimensions get size 1, so one set of three nested loops serves frames of one, two or
    // three dimensions.
    size_t n[3] = {1, 1, 1};
    for (int d = 0; d < in.ndims; ++d)
        n[d] = in.dims[d].size;
    // Spans in array dimension order; absent dimensions are one pixel.
    Span s[3];
    for (int d = 0; d < 3; ++d)
        s[d].size = s[d].out = n[d];
    clipped->clear();
    for (int a = 0; a < axes; ++a) {
        spans[a] = Span();
        if (dimOf[a] < 0)
            continue;
        // The settings come per axis but the span is stored per array dimension. For an RGB1 frame
        // the X settings therefore land in s[1].
        if (clip(asked[a], n[dimOf[a]], &s[dimOf[a]])) {
            char line[160];
            snprintf(line, sizeof line, "%s%c: min %d size %d bin %d of %zu pixels -> min %zu size %zu bin %zu",
                     clipped->empty() ? "" : "; ", kAxisName[a], asked[a].min, asked[a].size, asked[a].bin,
                     n[dimOf[a]], s[dimOf[a]].offset, s[dimOf[a]].size, s[dimOf[a]].bin);
            *clipped += line;
        }
        spans[a] = s[dimOf[a]];
    }

    const NDDataType_t type = outType == roiSameType ? in.dataType : static_cast<NDDataType_t>(outType);
    size_t outDims[3];
    for (int d = 0; d < in.ndims; ++d)
        outDims[d] = s[d].out;
    // Plain means that output elements are bit for bit input elements, which is what sharing or
    // copying memory requires. Any conversion, scale, bin or mirroring needs the pixel loops.
    bool plain = type == in.dataType && scale == 1.0;
    for (int d = 0; d < 3; ++d)
        plain = plain && s[d].bin == 1 && !s[d].reverse;

    NDArray *out = nullptr;
    if (plain) {
        // One block of memory when every dimension below the outermost one
        // taken in part is whole.
        bool block = true;
        // A dimension may be cut only if nothing above it has more than one entry, otherwise there
        // are gaps between the rows. Rows 100 to 199 of a 640 x 480 frame are one block; 320
        // columns of those rows are not; 320 columns of a single row are again.
        for (int d = 0; d < 2; ++d) {
            bool higherPart = false;
            for (int e = d + 1; e < 3; ++e)
                higherPart = higherPart || s[e].out > 1;
            if (higherPart && (s[d].offset != 0 || s[d].out != n[d]))
                block = false;
        }
        // Index of the region's first element: for full rows from row 100 of a 640 pixel wide
        // frame it is 0 + 640 * 100 = 64000, or byte 128000 with 16-bit pixels.
        const size_t first = s[0].offset + n[0] * (s[1].offset + n[1] * s[2].offset);
        if (block) {
            out = arrayPool->allocView(&in, in.ndims, outDims, first * elementSize);
        } else if ((out = arrayPool->alloc(in.ndims, outDims, type, 0, nullptr))) {
            // The output is packed, so the target advances by the region's row while each source
            // position is computed from the full frame's strides.
            const size_t rowBytes = s[0].out * elementSize;
            char *to = static_cast<char *>(out->pData);
            const char *from = static_cast<const char *>(in.pData);
            for (size_t o2 = 0; o2 < s[2].out; ++o2)
                for (size_t o1 = 0; o1 < s[1].out; ++o1, to += rowBytes)
                    memcpy(to, from + (s[0].offset + n[0] * (s[1].offset + o1 + n[1] * (s[2].offset + o2))) *
                                          elementSize,
                           rowBytes);
        }
    } else if ((out = arrayPool->alloc(in.ndims, outDims, type, 0, nullptr))) {
        region(in.dataType, type, in.pData, n, s, scale, out->pData);
    }
    if (!out)
        return nullptr;
    // Offset, binning and mirroring are given relative to the incoming frame, for consumers that
    // map the region back onto it.
    for (int d = 0; d < in.ndims; ++d) {
        out->dims[d].offset = s[d].offset;
        out->dims[d].binning = static_cast<int>(s[d].bin);
        out->dims[d].reverse = s[d].reverse;
    }
    // The region keeps the identity and time of its frame, so that results from it can be matched
    // with results from the source.
    out->uniqueId = in.uniqueId;
    out->timeStamp = in.timeStamp;
    out->epicsTS = in.epicsTS;
    in.pAttributeList->copy(out->pAttributeList);
    // Fewer than three colours are no colour frame any more.
    if (in.ndims == 3 && dimOf[2] >= 0 && s[dimOf[2]].out != 3 && s[dimOf[2]].out != n[dimOf[2]]) {
        epicsInt32 mono = NDColorModeMono;
        out->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &mono);
    }
    return out;
}

// Consumer thread, without the port lock: the settings are taken under it,
// the region is made outside it.
void RoiPort::processArray(NDArray &array)
{
    Axis asked[axes];
    int outType = roiSameType;
    double scale = 1.0;
    // One lock around the whole set keeps a write from changing half of the settings of a frame.
    lock();
    for (int a = 0; a < axes; ++a) {
        int reverse = 0, enable = 1;
        getIntegerParam(MinParam[a], &asked[a].min);
        getIntegerParam(SizeParam[a], &asked[a].size);
        getIntegerParam(BinParam[a], &asked[a].bin);
        getIntegerParam(ReverseParam[a], &reverse);
        getIntegerParam(EnableParam[a], &enable);
        asked[a].reverse = reverse != 0;
        asked[a].enable = enable != 0;
    }
    getIntegerParam(RoiDataType, &outType);
    getDoubleParam(RoiScale, &scale);
    unlock();

    std::string clipped;
    Span spans[axes];
    // A region still here was made but not published. It is released before the next one is made,
    // so its buffer is not kept from the pool.
    if (mOut) {
        mOut->release();
        mOut = nullptr;
    }
    mOut = makeRegion(array, asked, outType, scale, &clipped, spans);
    if (!mOut) {
        if (!mFailTold)
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: frame %d: no region made (a frame of %d dimensions, or the pool is full); said once "
                      "until a region is made again\n",
                      kDriver, portName, array.uniqueId, array.ndims);
        mFailTold = true;
        return;
    }
    mFailTold = false;
    mClipped = !clipped.empty();
    // The text holds the request, the extent and the result, so a change in any of them prints a
    // new line while a steady stream of equal frames stays quiet. A frame that fits empties
    // mClipTold, and the next clipping is told again.
    if (clipped != mClipTold) {
        if (mClipped)
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: the region does not fit frame %d, clipped: %s\n",
                      kDriver, portName, array.uniqueId, clipped.c_str());
        mClipTold = clipped;
    }
}

// Port lock held: the region's read-backs, then the region to the consumers
// after this port, with the frame's time stamp.
void RoiPort::publishArray(NDArray &array)
{
    // No region was made from this frame: the read-backs keep the values of the last one and
    // nothing is sent on.
    if (!mOut)
        return;
    // Takes over the reference, so neither the next processArray nor the destructor releases it a
    // second time.
    NDArray *out = mOut;
    mOut = nullptr;
    int dimOf[axes];
    axisDims(*out, dimOf);
    const int sizeParams[axes] = {ArraySizeX, ArraySizeY, ArraySizeZ};
    for (int a = 0; a < axes; ++a)
        setIntegerParam(sizeParams[a], dimOf[a] >= 0 ? static_cast<int>(out->dims[dimOf[a]].size) : 0);
    // The parameter is a 32-bit integer, so a larger byte count is shown as INT32_MAX instead of
    // wrapping to a negative number.
    setIntegerParam(ArraySize, static_cast<int>(std::min<size_t>(out->getTotalBytes(), INT32_MAX)));
    setIntegerParam(RoiClipped, mClipped ? 1 : 0);
    setIntegerParam(RoiView, out->viewOf() ? 1 : 0);
    // Switching the callbacks off stops the frames to later consumers, while the read-backs above
    // still follow the region and the reference is still dropped below.
    int arrayCallbacks = 1;
    getIntegerParam(ArrayCallbacks, &arrayCallbacks);
    if (arrayCallbacks)
        doCallbacksGenericPointer(out, NDArrayData, 0);
    out->release();
}

asynStatus RoiPort::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int reason = pasynUser->reason;
    if (isSharedParam(reason))
        return NDConsumerPort::writeInt32(pasynUser, value);
    // All checks come before the value is stored, so a refused write leaves the old setting in
    // force for the next frame.
    const char *refusal = nullptr;
    for (int a = 0; a < axes; ++a) {
        if ((reason == MinParam[a] || reason == SizeParam[a]) && value < 0)
            refusal = "a minimum or size is not negative";
        else if (reason == BinParam[a] && value < 1)
            refusal = "a bin is at least 1 pixel";
    }
    // The list of what may be written here; a new writable parameter has to be added or it is
    // refused as read-only. Reverse and enable take any value, as processArray tests them against
    // 0.
    bool known = reason == RoiDataType || reason == ArrayCallbacks;
    for (int a = 0; a < axes; ++a)
        known = known || reason == MinParam[a] || reason == SizeParam[a] || reason == BinParam[a] ||
                reason == ReverseParam[a] || reason == EnableParam[a];
    if (reason == RoiDataType && (value < 0 || value > roiSameType))
        refusal = "a data type is 0 (Int8) to 9 (Float64), or 10 (the input's)";
    if (!known)
        refusal = "this parameter is read-only";
    if (refusal) {
        asynSetErrorMessage(pasynUser, "%s: %s, not %d", portName, refusal, value);
        return asynError;
    }
    asynStatus status = asynPortDriver::writeInt32(pasynUser, value);
    callParamCallbacks();
    return status;
}

asynStatus RoiPort::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    if (pasynUser->reason != RoiScale)
        return NDConsumerPort::writeFloat64(pasynUser, value);
    // A zero or non-finite scale would spoil the factor 1 / scale in regionOf. Negative scales are
    // accepted and change the sign of the values.
    if (!std::isfinite(value) || value == 0.0) {
        asynSetErrorMessage(pasynUser, "%s: the scale divides every value: not %g", portName, value);
        return asynError;
    }
    asynStatus status = asynPortDriver::writeFloat64(pasynUser, value);
    callParamCallbacks();
    return status;
}

void RoiPort::report(FILE *fp, int details)
{
    int size[axes] = {}, clipped = 0;
    // The numbers are copied under the lock so that they belong to one frame, and printed after it
    // is released so that output does not hold up the port.
    lock();
    getIntegerParam(ArraySizeX, &size[0]);
    getIntegerParam(ArraySizeY, &size[1]);
    getIntegerParam(ArraySizeZ, &size[2]);
    getIntegerParam(RoiClipped, &clipped);
    unlock();
    fprintf(fp, "Region port %s: output %d x %d x %d%s\n", portName, size[0], size[1], size[2],
            clipped ? ", clipped" : "");
    NDConsumerPort::report(fp, details);
}

namespace {

// The shell keeps pointers to these definitions after registration, so they need static storage.
// The count in roiConfigDef must match the argument array, and roiConfigCall reads the arguments
// by the same positions.
const iocshArg roiConfigArg0 = {"port", iocshArgString};
const iocshArg roiConfigArg1 = {"queue size", iocshArgInt};
const iocshArg roiConfigArg2 = {"source port", iocshArgString};
const iocshArg *const roiConfigArgs[] = {&roiConfigArg0, &roiConfigArg1, &roiConfigArg2};
const iocshFuncDef roiConfigDef = {"roiConfig", 3, roiConfigArgs};

void roiConfigCall(const iocshArgBuf *args)
{
    std::string error;
    // The pointer is tested only for null, because a started port stays alive without an owner.
    // iocshSetError lets a startup script react to the failure.
    if (!RoiPort::create(args[0].sval, args[1].ival, args[2].sval, &error)) {
        kxConsoleError("roiConfig", nullptr, "%s", error.c_str());
        iocshSetError(1);
    }
}

void roiRegister() { iocshRegister(&roiConfigDef, roiConfigCall); }

} // namespace

extern "C" {
// Exports the registrar under its C name, so that a registrar entry in the IOC's database
// definition can find and call it at startup.
epicsExportRegistrar(roiRegister);
}
