// Frame conversion: one filled aravis buffer becomes one published NDArray.
//
// Every format but packed 12-bit is published in the memory aravis received it
// into (the buffer's own array); 16-bit shifts are applied there in place. Packed
// 12-bit frames are unpacked into a second array from the pool, since their
// 16-bit form is larger than the buffer.
#include <climits>
#include <cstdint>
#include <cstring>

#include "KxAravis.h"
#include "KxAravisPrivate.h"

using kxaravis::driverName;

static const ArvPixelFormat kMono12p = static_cast<ArvPixelFormat>(0x010C0047u);
static const ArvPixelFormat kMono12Packed = static_cast<ArvPixelFormat>(0x010C0006u);

struct PixLookup {
    ArvPixelFormat fmt;
    int colorMode;   // NDColorMode_t
    int dataType;    // NDDataType_t
    int bayerFormat; // NDBayerPattern_t; 0 for formats that are not Bayer
};

static const PixLookup pix_lookup[] = {
    {static_cast<ArvPixelFormat>(0x01080001u), NDColorModeMono, NDUInt8, 0},              // Mono8
    {static_cast<ArvPixelFormat>(0x02180014u), NDColorModeRGB1, NDUInt8, 0},              // RGB8
    {static_cast<ArvPixelFormat>(0x01080008u), NDColorModeBayer, NDUInt8, NDBayerGRBG},   // BayerGR8
    {static_cast<ArvPixelFormat>(0x01080009u), NDColorModeBayer, NDUInt8, NDBayerRGGB},   // BayerRG8
    {static_cast<ArvPixelFormat>(0x0108000Au), NDColorModeBayer, NDUInt8, NDBayerGBRG},   // BayerGB8
    {static_cast<ArvPixelFormat>(0x0108000Bu), NDColorModeBayer, NDUInt8, NDBayerBGGR},   // BayerBG8
    {static_cast<ArvPixelFormat>(0x01100007u), NDColorModeMono, NDUInt16, 0},             // Mono16
    {static_cast<ArvPixelFormat>(0x01100025u), NDColorModeMono, NDUInt16, 0},             // Mono14
    {static_cast<ArvPixelFormat>(0x01100005u), NDColorModeMono, NDUInt16, 0},             // Mono12
    {kMono12p, NDColorModeMono, NDUInt16, 0},                                             // Mono12p
    {kMono12Packed, NDColorModeMono, NDUInt16, 0},                                        // Mono12Packed
    {static_cast<ArvPixelFormat>(0x01100003u), NDColorModeMono, NDUInt16, 0},             // Mono10
    {static_cast<ArvPixelFormat>(0x0230001Au), NDColorModeRGB1, NDUInt16, 0},             // RGB12
    {static_cast<ArvPixelFormat>(0x02300018u), NDColorModeRGB1, NDUInt16, 0},             // RGB10
    {static_cast<ArvPixelFormat>(0x01100010u), NDColorModeBayer, NDUInt16, NDBayerGRBG},  // BayerGR12
    {static_cast<ArvPixelFormat>(0x01100011u), NDColorModeBayer, NDUInt16, NDBayerRGGB},  // BayerRG12
    {static_cast<ArvPixelFormat>(0x01100012u), NDColorModeBayer, NDUInt16, NDBayerGBRG},  // BayerGB12
    {static_cast<ArvPixelFormat>(0x01100013u), NDColorModeBayer, NDUInt16, NDBayerBGGR},  // BayerBG12
};

asynStatus KxAravis::lookupColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType, int *bayerFormat)
{
    for (const PixLookup &row : pix_lookup) {
        if (row.fmt == fmt) {
            *colorMode = row.colorMode;
            *dataType = row.dataType;
            *bayerFormat = row.bayerFormat;
            return asynSuccess;
        }
    }
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Could not find a match for pixel format: %d\n",
              driverName, "lookupColorMode", static_cast<int>(fmt));
    return asynError;
}

// Shift counts outside 0..15 are defined here rather than left to the shift
// operator: 16 and above move every bit out (all pixels 0), a negative count
// shifts nothing.
static void shiftPixels(epicsUInt16 *pixels, size_t count, int direction, int bits)
{
    if ((direction != AravisShiftLeft && direction != AravisShiftRight) || bits <= 0)
        return;
    if (bits >= 16) {
        memset(pixels, 0, count * sizeof(epicsUInt16));
        return;
    }
    const unsigned shift = static_cast<unsigned>(bits);
    if (direction == AravisShiftLeft) {
        for (size_t i = 0; i < count; i++)
            pixels[i] = static_cast<epicsUInt16>(pixels[i] << shift);
    } else {
        for (size_t i = 0; i < count; i++)
            pixels[i] = static_cast<epicsUInt16>(pixels[i] >> shift);
    }
}

static size_t timesSaturated(size_t value, size_t factor)
{
    size_t product = 0;
    return __builtin_mul_overflow(value, factor, &product) ? SIZE_MAX : product;
}

// Drops the reference this pass holds on the unpacked array of a packed frame,
// whichever way the pass ends.
namespace {
struct ArrayReference {
    NDArray *array = nullptr;
    ~ArrayReference()
    {
        if (array)
            array->release();
    }
};
} // namespace

// Unpacks a Mono12p or Mono12Packed frame into a new 16-bit array. The pairs go
// through the (replaceable) unpackers; an odd last pixel, which they leave alone,
// is converted here from its two bytes, or set to 0 when the frame ends before
// them, so a published frame never carries stale memory.
asynStatus KxAravis::unpackMono12(ArvBuffer *buffer, ArvPixelFormat fmt, int width, int height,
                                  size_t bufferSize, NDArray **ppUnpacked)
{
    static const char *functionName = "processBuffer";
    NDArray *pRaw = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));
    size_t numPixels = (width > 0 && height > 0) ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
    size_t pairBytes = 3 * (numPixels / 2);
    if (numPixels == 0 || numPixels > static_cast<size_t>(INT_MAX) || bufferSize < pairBytes) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: packed frame too short, w: %d, h: %d, size: %zu, needed: %zu\n", driverName,
                  functionName, width, height, bufferSize, pairBytes);
        return asynError;
    }

    int convertPixelFormat = AravisConvertPixelFormatMono16Low;
    getIntegerParam(AravisConvertPixelFormat, &convertPixelFormat);
    bool leftShift = convertPixelFormat == AravisConvertPixelFormatMono16High;

    size_t dims[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
    NDArray *pUnpacked = arrayPool->alloc(2, dims, NDUInt16, 0, nullptr);
    if (!pUnpacked) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: no memory for the unpacked frame, w: %d, h: %d\n", driverName, functionName,
                  width, height);
        return asynError;
    }

    epicsUInt8 *input = static_cast<epicsUInt8 *>(pRaw->pData);
    epicsUInt16 *output = static_cast<epicsUInt16 *>(pUnpacked->pData);
    // Only whole pairs go to the unpackers, so they never look at bytes beyond
    // the last pair whatever their kernel reads.
    int numPairPixels = static_cast<int>(numPixels & ~static_cast<size_t>(1));
    if (fmt == kMono12p)
        decompressMono12p(numPairPixels, leftShift, input, output);
    else
        decompressMono12Packed(numPairPixels, leftShift, input, output);

    if (numPixels % 2) {
        epicsUInt16 last = 0;
        if (bufferSize >= pairBytes + 2) {
            unsigned b0 = input[pairBytes], b1 = input[pairBytes + 1];
            unsigned value = fmt == kMono12p ? b0 + 256 * (b1 & 0x0F) : 16 * b0 + (b1 & 0x0F);
            last = static_cast<epicsUInt16>(leftShift ? value << 4 : value);
        }
        output[numPixels - 1] = last;
    }
    *ppUnpacked = pUnpacked;
    return asynSuccess;
}

asynStatus KxAravis::processBuffer(ArvBuffer *buffer)
{
    static const char *functionName = "processBuffer";
    int arrayCounter = 0, numImages = 0, numImagesCounter = 0, imageMode = 0, arrayCallbacks = 0;
    int shiftDir = AravisShiftNone, shiftBits = 0, binX = 1, binY = 1;
    double acquirePeriod = 0.0;
    getIntegerParam(ArrayCounter, &arrayCounter);
    getIntegerParam(NumImages, &numImages);
    getIntegerParam(NumImagesCounter, &numImagesCounter);
    getIntegerParam(ImageMode, &imageMode);
    getIntegerParam(ArrayCallbacks, &arrayCallbacks);
    getDoubleParam(AcquirePeriod, &acquirePeriod);
    getIntegerParam(AravisShiftDir, &shiftDir);
    getIntegerParam(AravisShiftBits, &shiftBits);
    getIntegerParam(BinX, &binX);
    getIntegerParam(BinY, &binY);

    arrayCounter++;
    numImagesCounter++;
    setIntegerParam(ArrayCounter, arrayCounter);
    setIntegerParam(NumImagesCounter, numImagesCounter);
    if (imageMode == KxImageMultiple)
        setDoubleParam(TimeRemaining, static_cast<double>(numImages - numImagesCounter) * acquirePeriod);

    NDArray *pRaw = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));
    if (!pRaw) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: where did this buffer come from?\n",
                  driverName, functionName);
        return asynError;
    }

    ArvPixelFormat fmt = arv_buffer_get_image_pixel_format(buffer);
    int width = arv_buffer_get_image_width(buffer);
    int height = arv_buffer_get_image_height(buffer);
    int xOffset = arv_buffer_get_image_x(buffer);
    int yOffset = arv_buffer_get_image_y(buffer);
    size_t size = 0;
    arv_buffer_get_data(buffer, &size);
    // The camera sends its sizes as unsigned 32-bit numbers, which aravis hands
    // over as int: a size that is not positive is no image, and would wrap the
    // byte count below into matching the received size.
    if (width <= 0 || height <= 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: bad image size, w: %d, h: %d\n", driverName,
                  functionName, width, height);
        return asynError;
    }

    NDArray *pArray = pRaw;
    ArrayReference unpacked;
    if (fmt == kMono12p || fmt == kMono12Packed) {
        if (unpackMono12(buffer, fmt, width, height, size, &unpacked.array) != asynSuccess)
            return asynError;
        pArray = unpacked.array;
        size = 2 * static_cast<size_t>(width) * static_cast<size_t>(height);
    }

    pArray->uniqueId = arrayCounter;
    pArray->timeStamp = static_cast<double>(arv_buffer_get_timestamp(buffer)) / 1e9;
    updateTimeStamp(&pArray->epicsTS);
    // A recycled buffer's array still lists the attributes of its last frame.
    pArray->pAttributeList->clear();
    getAttributes(pArray->pAttributeList);

    int colorMode = 0, dataType = 0, bayerFormat = 0;
    if (lookupColorMode(fmt, &colorMode, &dataType, &bayerFormat) != asynSuccess) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: unknown pixel format %d\n", driverName,
                  functionName, static_cast<int>(fmt));
        return asynError;
    }
    pArray->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayerFormat);
    pArray->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colorMode);

    pArray->dataType = static_cast<NDDataType_t>(dataType);

    int xDim = 0, yDim = 1;
    // Below 2^62 for positive int sizes; the factors for colour and 16-bit
    // samples saturate instead of wrapping, so no received size matches a frame
    // larger than memory.
    size_t expectedSize = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (colorMode == NDColorModeMono || colorMode == NDColorModeBayer) {
        pArray->ndims = 2;
    } else if (colorMode == NDColorModeRGB1) {
        pArray->ndims = 3;
        pArray->dims[0].size = 3;
        pArray->dims[0].offset = 0;
        pArray->dims[0].binning = 1;
        xDim = 1;
        yDim = 2;
        expectedSize = timesSaturated(expectedSize, 3);
    } else {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: unknown colorMode %d\n", driverName,
                  functionName, colorMode);
        return asynError;
    }
    pArray->dims[xDim].size = static_cast<size_t>(width);
    pArray->dims[xDim].offset = static_cast<size_t>(xOffset);
    pArray->dims[xDim].binning = binX;
    pArray->dims[yDim].size = static_cast<size_t>(height);
    pArray->dims[yDim].offset = static_cast<size_t>(yOffset);
    pArray->dims[yDim].binning = binY;

    if (dataType == NDUInt16) {
        expectedSize = timesSaturated(expectedSize, 2);
        shiftPixels(static_cast<epicsUInt16 *>(pArray->pData), size / 2, shiftDir, shiftBits);
    }

    if (size != expectedSize) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: w: %d, h: %d, size: %zu, expected_size: %zu\n",
                  driverName, functionName, width, height, size, expectedSize);
        return asynError;
    }

    // What records show of the frame describes the last one published, never one
    // that was rejected.
    setIntegerParam(ArraySizeX, width);
    setIntegerParam(ArraySizeY, height);
    setIntegerParam(ArraySizeZ, colorMode == NDColorModeRGB1 ? 3 : 0);
    setIntegerParam(ArraySize, static_cast<int>(size));
    setIntegerParam(DataType, dataType);
    setIntegerParam(ColorMode, colorMode);

    if (arrayCallbacks) {
        asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: calling imageData callback\n", driverName,
                  functionName);
        doCallbacksGenericPointer(pArray, NDArrayData, 0);
    }

    updateStatistics();
    callParamCallbacks();
    return asynSuccess;
}
