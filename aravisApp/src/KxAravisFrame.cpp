// Frame conversion: one filled aravis buffer becomes one published NDArray.
//
// Every format but packed 12-bit is published in the memory aravis received it
// into (the buffer's own array); 16-bit shifts are applied there in place. Packed
// 12-bit frames are unpacked into a second array from the pool, since their
// 16-bit form is larger than the buffer.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "KxAravis.h"
#include "KxAravisFrameLayout.h"
#include "KxAravisPrivate.h"

using kxaravis::driverName;

using kxaravis::pixelFormatMono12p;

namespace kxaravis {

namespace {

// Both lookups below read this table from top to bottom, so the order of the rows is also the
// order of preference when several formats give the same kind of frame. frameLayout takes the
// sample size from the type column: NDUInt16 counts two bytes a sample and any other type one, so
// a row of a wider type needs a change there too.
const PixelFormatRow kPixelFormats[] = {
    {ARV_PIXEL_FORMAT_MONO_8, NDColorModeMono, NDUInt8, 0},
    {ARV_PIXEL_FORMAT_RGB_8_PACKED, NDColorModeRGB1, NDUInt8, 0},
    {ARV_PIXEL_FORMAT_BAYER_GR_8, NDColorModeBayer, NDUInt8, NDBayerGRBG},
    {ARV_PIXEL_FORMAT_BAYER_RG_8, NDColorModeBayer, NDUInt8, NDBayerRGGB},
    {ARV_PIXEL_FORMAT_BAYER_GB_8, NDColorModeBayer, NDUInt8, NDBayerGBRG},
    {ARV_PIXEL_FORMAT_BAYER_BG_8, NDColorModeBayer, NDUInt8, NDBayerBGGR},
    {ARV_PIXEL_FORMAT_MONO_16, NDColorModeMono, NDUInt16, 0},
    {ARV_PIXEL_FORMAT_MONO_14, NDColorModeMono, NDUInt16, 0},
    {ARV_PIXEL_FORMAT_MONO_12, NDColorModeMono, NDUInt16, 0},
    {pixelFormatMono12p, NDColorModeMono, NDUInt16, 0},
    {ARV_PIXEL_FORMAT_MONO_12_PACKED, NDColorModeMono, NDUInt16, 0},
    {ARV_PIXEL_FORMAT_MONO_10, NDColorModeMono, NDUInt16, 0},
    {ARV_PIXEL_FORMAT_RGB_12_PACKED, NDColorModeRGB1, NDUInt16, 0},
    {ARV_PIXEL_FORMAT_RGB_10_PACKED, NDColorModeRGB1, NDUInt16, 0},
    {ARV_PIXEL_FORMAT_BAYER_GR_12, NDColorModeBayer, NDUInt16, NDBayerGRBG},
    {ARV_PIXEL_FORMAT_BAYER_RG_12, NDColorModeBayer, NDUInt16, NDBayerRGGB},
    {ARV_PIXEL_FORMAT_BAYER_GB_12, NDColorModeBayer, NDUInt16, NDBayerGBRG},
    {ARV_PIXEL_FORMAT_BAYER_BG_12, NDColorModeBayer, NDUInt16, NDBayerBGGR},
};

// Sticks at SIZE_MAX once a product no longer fits, and stays there through a further factor:
// SIZE_MAX times 2 overflows again and gives SIZE_MAX. That lets frameLayout chain the factors 3
// and 2 without a check between them.
size_t timesSaturated(size_t value, size_t factor)
{
    size_t product = 0;
    return __builtin_mul_overflow(value, factor, &product) ? SIZE_MAX : product;
}

// The attribute has the compiler check the arguments against the format string, as it does for
// printf. It sits on a declaration of its own because GCC does not take it in this place on a
// definition.
std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *format, ...)
{
    // vsnprintf cuts the text at 255 characters and ends it with a zero, so a longer message loses
    // its tail rather than overrunning the array.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

// The result points into the constant table, so it stays valid for the life of the program and
// nobody frees it. The scan is linear, which is cheap for a table this short that is read once or
// twice a frame.
const PixelFormatRow *findPixelFormat(ArvPixelFormat format)
{
    for (const PixelFormatRow &row : kPixelFormats)
        if (row.format == format)
            return &row;
    return nullptr;
}

// Example: the camera is at Mono8, offers Mono12 and Mono10, and Mono with NDUInt16 is asked for.
// Mono8 does not fit, the rows of Mono16 and Mono14 are passed over as not offered, and Mono12 is
// kept as the first fit and returned at the end.
const PixelFormatRow *matchingPixelFormat(const std::vector<ArvPixelFormat> &offered, ArvPixelFormat current,
                                          int colorMode, int dataType)
{
    auto fits = [&](const PixelFormatRow &row) { return row.colorMode == colorMode && row.dataType == dataType; };
    auto isOffered = [&](ArvPixelFormat format) {
        return std::find(offered.begin(), offered.end(), format) != offered.end();
    };
    const PixelFormatRow *now = findPixelFormat(current);
    // The current format is accepted without a look at the offered list, so a request it already
    // meets succeeds even when that list is empty. choosePixelFormat then finds the format
    // unchanged and writes nothing to the camera.
    if (now && fits(*now))
        return now;
    const PixelFormatRow *first = nullptr;
    for (const PixelFormatRow &row : kPixelFormats) {
        if (!fits(row) || !isOffered(row.format))
            continue;
        if (now && row.bayerPattern != 0 && row.bayerPattern == now->bayerPattern)
            return &row;
        if (!first)
            first = &row;
    }
    return first;
}

// The layout is complete only when the result is FrameError::None. The error paths can leave it
// partly filled, and bytes is set last, after every check has passed. The message is written on
// errors only.
FrameError frameLayout(const BufferFields &f, FrameLayout *layout, std::string *message)
{
    // The camera sends its sizes as unsigned 32-bit numbers, which aravis hands
    // over as int: a size that is not positive is no image, and would wrap the
    // byte count below into matching the received size.
    if (f.width <= 0 || f.height <= 0) {
        *message = printed("bad image size, w: %d, h: %d", f.width, f.height);
        return FrameError::BadSize;
    }
    // Each side is widened before the multiplication, because the product of two valid int sizes
    // can exceed int: 65536 by 65536 is already 2^32.
    const size_t pixels = static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
    layout->packed12 = f.format == pixelFormatMono12p || f.format == ARV_PIXEL_FORMAT_MONO_12_PACKED;
    size_t received = f.receivedBytes;
    if (layout->packed12) {
        // Two pixels share three bytes, and an odd last pixel is not demanded: 5 by 3 is 15
        // pixels, so 7 pairs and 21 bytes are enough. The limit of INT_MAX pixels is there because
        // the unpackers take their pixel count as an int.
        const size_t pairBytes = 3 * (pixels / 2);
        if (pixels > static_cast<size_t>(INT_MAX) || f.receivedBytes < pairBytes) {
            *message = printed("packed frame too short, w: %d, h: %d, size: %zu, needed: %zu", f.width, f.height,
                               f.receivedBytes, pairBytes);
            return FrameError::PackedTooShort;
        }
        // Unpacked, the frame holds two bytes a pixel whatever arrived.
        received = 2 * pixels;
    }
    const PixelFormatRow *row = findPixelFormat(f.format);
    // This comes before any use of the row, since the dimensions and the expected size both depend
    // on its colour mode and type.
    if (!row) {
        *message = printed("unknown pixel format %d", static_cast<int>(f.format));
        return FrameError::UnknownFormat;
    }
    layout->pixel = *row;
    // Below 2^62 for positive int sizes; the factors for colour and 16-bit
    // samples saturate instead of wrapping, so no received size matches a frame
    // larger than memory.
    size_t expected = pixels;
    // Positions of width and height in dims. Mono and Bayer frames use 0 and 1; RGB1 keeps its
    // three samples a pixel in dimension 0, which moves them to 1 and 2.
    int xDim = 0, yDim = 1;
    // The caller's layout may come uninitialised. A two-dimensional frame never fills the third
    // entry, so it is cleared here; for RGB1 the height overwrites it further down.
    layout->dims[2] = NDDimension_t{};
    if (row->colorMode == NDColorModeRGB1) {
        layout->ndims = 3;
        layout->dims[0] = NDDimension_t{};
        layout->dims[0].size = 3;
        layout->dims[0].binning = 1;
        xDim = 1;
        yDim = 2;
        // A 640 by 480 RGB frame has 307200 pixels, so 921600 bytes with 8-bit samples and, after
        // the doubling below for 16-bit types, 1843200.
        expected = timesSaturated(expected, 3);
    } else {
        layout->ndims = 2;
    }
    layout->dims[xDim] = NDDimension_t{};
    layout->dims[xDim].size = static_cast<size_t>(f.width);
    layout->dims[xDim].offset = static_cast<size_t>(f.x);
    layout->dims[xDim].binning = f.binX;
    layout->dims[yDim] = NDDimension_t{};
    layout->dims[yDim].size = static_cast<size_t>(f.height);
    layout->dims[yDim].offset = static_cast<size_t>(f.y);
    layout->dims[yDim].binning = f.binY;
    if (row->dataType == NDUInt16)
        expected = timesSaturated(expected, 2);
    // The sizes must be equal, so a frame with surplus bytes is refused just like a short one.
    // Packed frames pass here, as both sides are then twice the pixel count; their real length was
    // tested above against the whole pairs.
    if (received != expected) {
        *message = printed("w: %d, h: %d, size: %zu, expected_size: %zu", f.width, f.height, received, expected);
        return FrameError::SizeMismatch;
    }
    layout->bytes = expected;
    return FrameError::None;
}

} // namespace kxaravis

// On a format missing from the table the three outputs keep what the caller put in them, and only
// the status tells. processBuffer calls this for its error message alone and ignores the outputs.
asynStatus KxAravis::lookupColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType, int *bayerFormat)
{
    if (const kxaravis::PixelFormatRow *row = kxaravis::findPixelFormat(fmt)) {
        *colorMode = row->colorMode;
        *dataType = row->dataType;
        *bayerFormat = row->bayerPattern;
        return asynSuccess;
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
    // Any direction other than left or right, AravisShiftNone included, leaves the pixels as they
    // are.
    if ((direction != paramValue(AravisShiftLeft) && direction != paramValue(AravisShiftRight)) || bits <= 0)
        return;
    if (bits >= 16) {
        memset(pixels, 0, count * sizeof(epicsUInt16));
        return;
    }
    const unsigned shift = static_cast<unsigned>(bits);
    if (direction == paramValue(AravisShiftLeft)) {
        // The pixel is promoted to int for the shift, and the largest case, 65535 shifted by 15,
        // still fits a 32-bit int. The cast back drops what went past bit 15: 0x1234 shifted left
        // by 4 is 0x12340 and is stored as 0x2340.
        for (size_t i = 0; i < count; i++)
            pixels[i] = static_cast<epicsUInt16>(pixels[i] << shift);
    } else {
        for (size_t i = 0; i < count; i++)
            pixels[i] = static_cast<epicsUInt16>(pixels[i] >> shift);
    }
}

// Drops the reference this pass holds on the unpacked array of a packed frame,
// whichever way the pass ends.
namespace {
// Lives on the stack of publishFrame, which hands the address of array to unpackMono12. It stays
// null for frames published from the buffer's own array, and then nothing is released. It must not
// be copied, since each copy would release the same reference.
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
    // The messages carry the name of the entry step, so every error about a frame has the same
    // prefix in the log.
    static const char *functionName = "processBuffer";
    // There is no null test here because processBuffer has already turned away a buffer without an
    // array before it calls publishFrame.
    NDArray *pRaw = kxaravis::StreamBuffers::arrayOf(buffer);
    size_t numPixels = (width > 0 && height > 0) ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
    size_t pairBytes = 3 * (numPixels / 2);
    // The same limits as in frameLayout, tested again on the values this method was given, because
    // the int conversion and the reads below depend on them.
    if (numPixels == 0 || numPixels > static_cast<size_t>(INT_MAX) || bufferSize < pairBytes) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: packed frame too short, w: %d, h: %d, size: %zu, needed: %zu\n", driverName,
                  functionName, width, height, bufferSize, pairBytes);
        return asynError;
    }

    int convertPixelFormat = paramValue(AravisConvertPixelFormatMono16Low);
    getIntegerParam(AravisConvertPixelFormat, &convertPixelFormat);
    bool leftShift = convertPixelFormat == paramValue(AravisConvertPixelFormatMono16High);

    size_t dims[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
    // The pool works out the size from the dimensions and the type, and supplies the memory. The
    // new array comes with one reference, which passes to the caller through ppUnpacked. That
    // pointer is set only on success, so after a failure the caller has nothing to release.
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
    if (fmt == pixelFormatMono12p)
        decompressMono12p(numPairPixels, leftShift, input, output);
    else
        decompressMono12Packed(numPairPixels, leftShift, input, output);

    // With 15 pixels the unpackers do 14, and the last one starts at byte 21. It needs both bytes
    // 21 and 22, so at least 23 received bytes; with fewer it stays 0.
    if (numPixels % 2) {
        epicsUInt16 last = 0;
        if (bufferSize >= pairBytes + 2) {
            unsigned b0 = input[pairBytes], b1 = input[pairBytes + 1];
            // The two formats split the 12 bits differently. For the value 0xABC, Mono12p sends
            // 0xBC and then 0xA in the low half of the second byte, while Mono12Packed sends 0xAB
            // and then 0xC there. With leftShift the pixel is stored as 0xABC0.
            unsigned value = fmt == pixelFormatMono12p ? b0 + 256 * (b1 & 0x0F) : 16 * b0 + (b1 & 0x0F);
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
    int arrayCounter = 0, numImages = 0, numImagesCounter = 0, imageMode = 0, binX = 1, binY = 1;
    double acquirePeriod = 0.0;
    getIntegerParam(ArrayCounter, &arrayCounter);
    getIntegerParam(NumImages, &numImages);
    getIntegerParam(NumImagesCounter, &numImagesCounter);
    getIntegerParam(ImageMode, &imageMode);
    getDoubleParam(AcquirePeriod, &acquirePeriod);
    getIntegerParam(BinX, &binX);
    getIntegerParam(BinY, &binY);

    // The counters move before the buffer is checked, so a rejected frame uses up a number too and
    // the uniqueId of the next published array skips one. publishFrame reads ArrayCounter back for
    // that id, so the new value has to be stored first.
    arrayCounter++;
    numImagesCounter++;
    setIntegerParam(ArrayCounter, arrayCounter);
    setIntegerParam(NumImagesCounter, numImagesCounter);
    // Each frame is one exposure: the camera sums none.
    setIntegerParam(NumExposuresCounter, 1);
    // The counter already includes this frame: with 100 images, 30 of them counted, and a period
    // of 0.1 s, the remaining time is 7 s.
    if (imageMode == KxImageMultiple)
        setDoubleParam(TimeRemaining, static_cast<double>(numImages - numImagesCounter) * acquirePeriod);

    NDArray *pRaw = kxaravis::StreamBuffers::arrayOf(buffer);
    if (!pRaw) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: where did this buffer come from?\n",
                  driverName, functionName);
        return asynError;
    }

    // The values follow the order of the members of BufferFields. The received size starts at 0
    // and is filled by the next call, of which only the size is wanted, not the data pointer.
    kxaravis::BufferFields fields{arv_buffer_get_image_pixel_format(buffer), arv_buffer_get_image_width(buffer),
                                  arv_buffer_get_image_height(buffer), arv_buffer_get_image_x(buffer),
                                  arv_buffer_get_image_y(buffer), 0, binX, binY};
    arv_buffer_get_data(buffer, &fields.receivedBytes);
    kxaravis::FrameLayout layout;
    std::string message;
    const kxaravis::FrameError error = kxaravis::frameLayout(fields, &layout, &message);
    // A rejected buffer ends here, before its array is touched. An unknown format gives two log
    // lines, one from lookupColorMode and one with the message of frameLayout.
    if (error != kxaravis::FrameError::None) {
        if (error == kxaravis::FrameError::UnknownFormat) {
            int colorMode = 0, dataType = 0, bayerFormat = 0;
            lookupColorMode(fields.format, &colorMode, &dataType, &bayerFormat); // says which format
        }
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, functionName, message.c_str());
        return asynError;
    }
    return publishFrame(buffer, pRaw, layout);
}

asynStatus KxAravis::publishFrame(ArvBuffer *buffer, NDArray *pRaw, const kxaravis::FrameLayout &layout)
{
    static const char *functionName = "processBuffer";
    int arrayCounter = 0, arrayCallbacks = 0, shiftDir = paramValue(AravisShiftNone), shiftBits = 0;
    getIntegerParam(ArrayCounter, &arrayCounter);
    getIntegerParam(ArrayCallbacks, &arrayCallbacks);
    getIntegerParam(AravisShiftDir, &shiftDir);
    getIntegerParam(AravisShiftBits, &shiftBits);
    // Width and height are the last two dimensions for both shapes: 0 and 1 for mono and Bayer, 1
    // and 2 for RGB1.
    const int width = static_cast<int>(layout.dims[layout.ndims - 2].size);
    const int height = static_cast<int>(layout.dims[layout.ndims - 1].size);

    NDArray *pArray = pRaw;
    ArrayReference unpacked;
    if (layout.packed12) {
        size_t received = 0;
        // The unpacking needs the length that arrived, not layout.bytes, which is the size after
        // unpacking. A packed 640 by 480 frame arrives as 460800 bytes and is published as 614400.
        arv_buffer_get_data(buffer, &received);
        if (unpackMono12(buffer, layout.pixel.format, width, height, received, &unpacked.array) != asynSuccess)
            return asynError;
        pArray = unpacked.array;
    }

    pArray->uniqueId = arrayCounter;
    // aravis gives the time in nanoseconds and the array holds seconds. The EPICS time stamp on
    // the next line is set separately, through updateTimeStamp.
    pArray->timeStamp = static_cast<double>(arv_buffer_get_timestamp(buffer)) / 1e9;
    updateTimeStamp(&pArray->epicsTS);
    // A recycled buffer's array still lists the attributes of its last frame.
    pArray->pAttributeList->clear();
    getAttributes(pArray->pAttributeList);
    int colorMode = layout.pixel.colorMode, bayerFormat = layout.pixel.bayerPattern;
    pArray->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayerFormat);
    pArray->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colorMode);
    // The buffer's own array is used again for frame after frame, so type and dimensions are
    // written each time. An unpacked array already has its sizes but not the offsets and binning,
    // which the pool was not given.
    pArray->dataType = layout.pixel.dataType;
    pArray->ndims = layout.ndims;
    for (int i = 0; i < layout.ndims; ++i)
        pArray->dims[i] = layout.dims[i];
    // Half the bytes is the number of samples, so all three colours of an RGB pixel are shifted.
    // For packed frames this adds to the shift of the unpacking: 0xABC stored high as 0xABC0 and
    // then shifted left by 4 becomes 0xBC00.
    if (layout.pixel.dataType == NDUInt16)
        shiftPixels(static_cast<epicsUInt16 *>(pArray->pData), layout.bytes / 2, shiftDir, shiftBits);

    // What records show of the frame describes the last one published, never one
    // that was rejected.
    setIntegerParam(ArraySizeX, width);
    setIntegerParam(ArraySizeY, height);
    setIntegerParam(ArraySizeZ, colorMode == NDColorModeRGB1 ? 3 : 0);
    setIntegerParam(ArraySize, static_cast<int>(layout.bytes));
    setIntegerParam(DataType, layout.pixel.dataType);
    setIntegerParam(ColorMode, colorMode);

    // With callbacks off only the array stays unsent; the parameters and statistics are still
    // updated. The call is made while the local reference to an unpacked array is held, and that
    // reference is dropped only when this method returns.
    if (arrayCallbacks) {
        asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: calling imageData callback\n", driverName,
                  functionName);
        doCallbacksGenericPointer(pArray, NDArrayData, 0);
    }

    updateStatistics();
    // Comes last, so that clients get the counters set in processBuffer and the sizes set above in
    // one round.
    callParamCallbacks();
    return asynSuccess;
}

namespace {
// Indexed by the values of NDColorMode_t and, below, NDDataType_t, so the names have to keep the
// order of those enumerations.
const char *const kColorModeNames[] = {"Mono", "Bayer", "RGB1", "RGB2", "RGB3", "YUV444", "YUV422", "YUV411"};
const char *const kDataTypeNames[] = {"Int8", "UInt8", "Int16", "UInt16", "Int32",
                                      "UInt32", "Int64", "UInt64", "Float32", "Float64"};
template <size_t N> const char *nameOf(const char *const (&names)[N], int value)
{
    // The value may come straight from a client's write, so one outside the table, such as -1 or
    // 42, is reported as "unknown" instead of being used as an index.
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "unknown";
}
} // namespace

// Clients of this family set the frame's colour mode and data type, not the
// camera's pixel format: the write picks the camera's format that gives them.
asynStatus KxAravis::choosePixelFormat(asynUser *pasynUser, int function, int value)
{
    GErrorHelper err;
    const ArvPixelFormat current = arv_camera_get_pixel_format(mCamera.get(), err.get());
    // A time-out also marks the camera unresponsive. Any other error stops the write as well,
    // since the choice below starts from the current format.
    if (mHealth.note(err) || err) {
        asynSetErrorMessage(pasynUser, "%s: the pixel format cannot be read: %s", driverName,
                            err ? err.message() : mHealth.reason().c_str());
        return asynError;
    }
    guint n = 0;
    // The list belongs to the caller. It is copied and freed before the error is looked at, so the
    // early return below leaks nothing. An error other than a time-out does not end the write;
    // with an empty list only the current format can still match.
    gint64 *formats = arv_camera_dup_available_pixel_formats(mCamera.get(), &n, err.get());
    std::vector<ArvPixelFormat> offered;
    for (guint i = 0; formats && i < n; i++)
        offered.push_back(static_cast<ArvPixelFormat>(formats[i]));
    g_free(formats);
    if (mHealth.note(err)) {
        asynSetErrorMessage(pasynUser, "%s: %s", driverName, mHealth.reason().c_str());
        return asynError;
    }
    const kxaravis::PixelFormatRow *now = kxaravis::findPixelFormat(current);
    // A write sets one of the two properties and the other is taken from the current format: at
    // Bayer 8-bit, writing NDUInt16 to DataType asks for Bayer 16-bit. If the table does not know
    // the current format, the other property falls back to Mono or NDUInt8.
    const int colorMode = function == ColorMode ? value : now ? now->colorMode : NDColorModeMono;
    const int dataType = function == DataType ? value : now ? now->dataType : NDUInt8;
    const kxaravis::PixelFormatRow *row = kxaravis::matchingPixelFormat(offered, current, colorMode, dataType);
    if (!row) {
        asynSetErrorMessage(pasynUser, "%s: the camera has no pixel format for %s %s frames", driverName,
                            nameOf(kDataTypeNames, dataType), nameOf(kColorModeNames, colorMode));
        return asynError;
    }
    asynStatus status = asynSuccess;
    if (row->format != current) {
        // KxGenICam::writeInt32 is given the pixel format parameter through the reason of the
        // asynUser, so it is swapped for this one call. It is put back whatever the status,
        // because the caller still uses the same asynUser for the parameter it was asked to write.
        const int reason = pasynUser->reason;
        pasynUser->reason = GCPixelFormat;
        status = KxGenICam::writeInt32(pasynUser, static_cast<epicsInt32>(row->format));
        pasynUser->reason = reason;
    }
    // Both parameters are set from the chosen row, so they agree with each other. After a failed
    // write they keep their former values.
    if (status == asynSuccess) {
        setIntegerParam(ColorMode, row->colorMode);
        setIntegerParam(DataType, row->dataType);
    }
    return status;
}
