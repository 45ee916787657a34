// Conversion of single buffers with exact contents and received sizes into
// published arrays: geometry and types per pixel format, the size rule, 16-bit
// shifts, 12-bit unpacking with odd and short frames, and pool exhaustion.
// Buffers are made by a standalone simulated camera and handed to the driver's
// conversion directly, with the port lock held as the polling thread holds it.
#include <gtest/gtest.h>

#include <cstring>

#include "KxAravisFrameLayout.h"
#include "aravisTestSupport.h"

using namespace kxtest;

namespace {

// Every test of the Conversion fixture talks to this one port, so a parameter set by one test is
// still set in the next unless SetUp or the test itself puts it back.
const char *kPort = "ARVCONV";

// The driver is made on the first call and then kept for the rest of the process, since the static
// pointer is never deleted here. Counters therefore run on from test to test, and tests compare
// them with a value read beforehand.
KxAravis &driver()
{
    static KxAravis *d = makeDriver(kPort, "Fake_1");
    return *d;
}

const ArvPixelFormat kMono8 = ARV_PIXEL_FORMAT_MONO_8;
const ArvPixelFormat kRGB8 = ARV_PIXEL_FORMAT_RGB_8_PACKED;
const ArvPixelFormat kBayerGR8 = ARV_PIXEL_FORMAT_BAYER_GR_8;
const ArvPixelFormat kBayerRG12 = ARV_PIXEL_FORMAT_BAYER_RG_12;
const ArvPixelFormat kMono12 = ARV_PIXEL_FORMAT_MONO_12;
const ArvPixelFormat kMono16 = ARV_PIXEL_FORMAT_MONO_16;
// Taken from the driver's own namespace, while the other codes are aravis constants. It and
// kMono12Packed both put two pixels into three bytes, but split the first pixel's bits
// differently; Unpack12 works both out.
const ArvPixelFormat kMono12p = kxaravis::pixelFormatMono12p;
const ArvPixelFormat kMono12Packed = ARV_PIXEL_FORMAT_MONO_12_PACKED;

// A test sets parameters through the port, hands a buffer to convert(), and then looks at three
// results: the returned status, the arrays the collector received and the error text the trace
// captured. The driver is shared, but the collector and the capture are new for each test.
class Conversion : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(&driver(), nullptr);
        // A fresh collector starts at zero frames, which the tests expecting a count of 0 after
        // rejected buffers depend on.
        frames = std::make_unique<FrameCollector>(kPort, 4096);
        trace = std::make_unique<TraceCapture>(kPort, ASYN_TRACE_ERROR);
        // Shifting and placement change pixel values and outlive the test that set them, so each
        // test starts from no shift and low placement. The number of shift bits is not put back,
        // because it has no effect without a direction.
        setInt("ARAVIS_SHIFT_DIR", AravisShiftNone);
        setInt("ARAVIS_CONVERT_PIXEL_FORMAT", AravisConvertPixelFormatMono16Low);
        setInt("ARRAY_CALLBACKS", 1);
    }
    // A failed ASSERT returns only from this helper, not from the calling test, which goes on with
    // the old value; the parameter's name in the message shows which one was refused.
    void setInt(const char *param, int value) { ASSERT_EQ(putInt(kPort, param, value), asynSuccess) << param; }
    // Makes a buffer, converts it under the port lock and gives back the reference it got from
    // makeBuffer. A buffer that could not be made also yields asynError, just like a rejected one,
    // so tests of a particular rejection look for its trace message as well.
    asynStatus convert(int width, int height, ArvPixelFormat format, size_t received,
                       const std::vector<uint8_t> &bytes)
    {
        ArvBuffer *buffer = makeBuffer(driver(), width, height, format, received, bytes);
        if (!buffer)
            return asynError;
        driver().lock();
        asynStatus status = KxAravisTestPeer::processBuffer(driver(), buffer);
        driver().unlock();
        g_object_unref(buffer);
        return status;
    }
    // Reads the first n 16-bit words in the byte order of the host. At most the frame's own bytes
    // are copied, so words beyond the end of a short frame stay 0 instead of being read from
    // outside it.
    std::vector<epicsUInt16> words(const Frame &f, size_t n)
    {
        std::vector<epicsUInt16> out(n);
        memcpy(out.data(), f.bytes.data(), std::min(n * 2, f.bytes.size()));
        return out;
    }
    // Held by pointer because both attach to the port by name, and the port exists only once SetUp
    // has called driver().
    std::unique_ptr<FrameCollector> frames;
    std::unique_ptr<TraceCapture> trace;
};

TEST_F(Conversion, GeometryAndTypesPerFormat)
{
    // Row order matters: the checks after the loop expect the parameters to describe the last row.
    struct Row {
        const char *name;
        ArvPixelFormat format;
        int width, height;
        // Width times height times channels times bytes per channel: RGB8 needs 100 * 50 * 3 =
        // 15000, and BayerRG12 needs 8 * 4 * 2 = 64 because each unpacked 12-bit pixel occupies a
        // whole 16-bit word.
        size_t bytes;
        int ndims;
        // In the array's own order, so RGB1 has the 3 colours first and the width second. The
        // third entry of a two-dimensional row is filler that the loop over ndims never reads.
        size_t dims[3];
        NDDataType_t dataType;
        int colorMode, bayer;
    } rows[] = {
        {"Mono8", kMono8, 40, 20, 800, 2, {40, 20, 0}, NDUInt8, NDColorModeMono, 0},
        {"RGB8", kRGB8, 100, 50, 15000, 3, {3, 100, 50}, NDUInt8, NDColorModeRGB1, 0},
        {"BayerGR8", kBayerGR8, 8, 4, 32, 2, {8, 4, 0}, NDUInt8, NDColorModeBayer, NDBayerGRBG},
        {"BayerRG12", kBayerRG12, 8, 4, 64, 2, {8, 4, 0}, NDUInt16, NDColorModeBayer, NDBayerRGGB},
        {"Mono16", kMono16, 8, 4, 64, 2, {8, 4, 0}, NDUInt16, NDColorModeMono, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = frames->count();
        ASSERT_EQ(convert(row.width, row.height, row.format, row.bytes, {1, 2, 3}), asynSuccess)
            << trace->text();
        ASSERT_EQ(frames->count(), before + 1);
        Frame f = frames->frames().back();
        ASSERT_EQ(f.ndims, row.ndims);
        for (int d = 0; d < row.ndims; d++)
            EXPECT_EQ(f.dims[d], row.dims[d]) << "dimension " << d;
        // The colour axis is no sensor direction, so it must keep offset 0 and binning 1 whatever
        // the image has.
        if (row.ndims == 3) {
            EXPECT_EQ(f.offsets[0], 0u);
            EXPECT_EQ(f.binning[0], 1);
        }
        EXPECT_EQ(f.dataType, row.dataType);
        EXPECT_EQ(f.colorMode, row.colorMode);
        EXPECT_EQ(f.bayerPattern, row.bayer);
        EXPECT_DOUBLE_EQ(f.timeStamp, 1234.567890123);
        // The id equals the counter after this frame has been counted, not before.
        EXPECT_EQ(f.uniqueId, getInt(kPort, "ARRAY_COUNTER"));
        // The parameters that describe the frame follow it.
        EXPECT_EQ(getInt(kPort, "ARRAY_SIZE"), static_cast<int>(row.bytes));
        EXPECT_EQ(getInt(kPort, "DATA_TYPE"), row.dataType);
        EXPECT_EQ(getInt(kPort, "COLOR_MODE"), row.colorMode);
        // X and Y are the image's width and height even for RGB, where they are not the first two
        // dimensions of the array. The colour count goes to Z, which is 0 for a two-dimensional
        // frame.
        EXPECT_EQ(getInt(kPort, "ARRAY_SIZE_X"), row.width);
        EXPECT_EQ(getInt(kPort, "ARRAY_SIZE_Y"), row.height);
        EXPECT_EQ(getInt(kPort, "ARRAY_SIZE_Z"), row.colorMode == NDColorModeRGB1 ? 3 : 0);
    }
    // A rejected frame leaves them describing the last published one.
    ASSERT_EQ(convert(40, 20, kMono8, 801, {1}), asynError);
    // These are the values of the Mono16 row, 8 * 4 * 2 = 64 bytes and width 8. Had the rejected
    // frame been written to the parameters, they would read about 800 bytes and width 40.
    EXPECT_EQ(getInt(kPort, "ARRAY_SIZE"), 64);
    EXPECT_EQ(getInt(kPort, "COLOR_MODE"), NDColorModeMono);
    EXPECT_EQ(getInt(kPort, "ARRAY_SIZE_X"), 8);
}

// The frame's offsets and the binning parameters land on the x and y
// dimensions, which follow the colour axis for RGB.
TEST_F(Conversion, OffsetsAndBinningPerDimension)
{
    setInt("BIN_X", 2);
    setInt("BIN_Y", 4);
    // The binnings are read back and the frames compared with what was read, so the test holds
    // even if the camera settles on values other than 2 and 4. They only have to differ, or
    // swapped axes would go unnoticed.
    int binX = getInt(kPort, "BIN_X"), binY = getInt(kPort, "BIN_Y");
    ASSERT_NE(binX, binY) << "the camera must keep two different binnings";
    struct Row {
        const char *name;
        ArvPixelFormat format;
        size_t bytes;
        // Indices of the x and y dimensions in the array: 0 and 1 for Mono8, 1 and 2 for RGB8,
        // where index 0 is the colour.
        int xDim, yDim;
    } rows[] = {{"Mono8", kMono8, 32, 0, 1}, {"RGB8", kRGB8, 96, 1, 2}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Calls makeBuffer directly because convert() has no offset arguments. The x offset 3 and
        // y offset 5 differ from each other, as do width 8 and height 4, so a mix-up of axes shows
        // in each check.
        ArvBuffer *buffer = makeBuffer(driver(), 8, 4, row.format, row.bytes, {9}, 3, 5);
        ASSERT_NE(buffer, nullptr);
        driver().lock();
        asynStatus status = KxAravisTestPeer::processBuffer(driver(), buffer);
        driver().unlock();
        g_object_unref(buffer);
        ASSERT_EQ(status, asynSuccess) << trace->text();
        Frame f = frames->frames().back();
        EXPECT_EQ(f.dims[row.xDim], 8u);
        EXPECT_EQ(f.offsets[row.xDim], 3u);
        EXPECT_EQ(f.binning[row.xDim], binX);
        EXPECT_EQ(f.dims[row.yDim], 4u);
        EXPECT_EQ(f.offsets[row.yDim], 5u);
        EXPECT_EQ(f.binning[row.yDim], binY);
    }
    // SetUp does not touch the binning, so it has to be put back here for the tests that follow on
    // the same driver.
    setInt("BIN_X", 1);
    setInt("BIN_Y", 1);
}

// Every pixel format the driver knows, by aravis's own names for the codes.
TEST_F(Conversion, PixelFormatTable)
{
    struct Row {
        const char *name;
        ArvPixelFormat format;
        // Formats with more than 8 bits per channel all map to NDUInt16. The 0 given for formats
        // without a Bayer pattern is also the value of NDBayerRGGB, so the pattern means something
        // only together with NDColorModeBayer.
        int colorMode, dataType, bayer;
    } rows[] = {
        {"Mono8", ARV_PIXEL_FORMAT_MONO_8, NDColorModeMono, NDUInt8, 0},
        {"RGB8", ARV_PIXEL_FORMAT_RGB_8_PACKED, NDColorModeRGB1, NDUInt8, 0},
        {"BayerGR8", ARV_PIXEL_FORMAT_BAYER_GR_8, NDColorModeBayer, NDUInt8, NDBayerGRBG},
        {"BayerRG8", ARV_PIXEL_FORMAT_BAYER_RG_8, NDColorModeBayer, NDUInt8, NDBayerRGGB},
        {"BayerGB8", ARV_PIXEL_FORMAT_BAYER_GB_8, NDColorModeBayer, NDUInt8, NDBayerGBRG},
        {"BayerBG8", ARV_PIXEL_FORMAT_BAYER_BG_8, NDColorModeBayer, NDUInt8, NDBayerBGGR},
        {"Mono16", ARV_PIXEL_FORMAT_MONO_16, NDColorModeMono, NDUInt16, 0},
        {"Mono14", ARV_PIXEL_FORMAT_MONO_14, NDColorModeMono, NDUInt16, 0},
        {"Mono12", ARV_PIXEL_FORMAT_MONO_12, NDColorModeMono, NDUInt16, 0},
        {"Mono12p", kMono12p, NDColorModeMono, NDUInt16, 0}, // no aravis 0.8 name
        {"Mono12Packed", ARV_PIXEL_FORMAT_MONO_12_PACKED, NDColorModeMono, NDUInt16, 0},
        {"Mono10", ARV_PIXEL_FORMAT_MONO_10, NDColorModeMono, NDUInt16, 0},
        {"RGB12", ARV_PIXEL_FORMAT_RGB_12_PACKED, NDColorModeRGB1, NDUInt16, 0},
        {"RGB10", ARV_PIXEL_FORMAT_RGB_10_PACKED, NDColorModeRGB1, NDUInt16, 0},
        {"BayerGR12", ARV_PIXEL_FORMAT_BAYER_GR_12, NDColorModeBayer, NDUInt16, NDBayerGRBG},
        {"BayerRG12", ARV_PIXEL_FORMAT_BAYER_RG_12, NDColorModeBayer, NDUInt16, NDBayerRGGB},
        {"BayerGB12", ARV_PIXEL_FORMAT_BAYER_GB_12, NDColorModeBayer, NDUInt16, NDBayerGBRG},
        {"BayerBG12", ARV_PIXEL_FORMAT_BAYER_BG_12, NDColorModeBayer, NDUInt16, NDBayerBGGR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from -1 shows up an output that the lookup forgot to set; starting from 0 would
        // not, as 0 is a valid result.
        int colorMode = -1, dataType = -1, bayer = -1;
        ASSERT_EQ(KxAravisTestPeer::lookupColorMode(driver(), row.format, &colorMode, &dataType, &bayer),
                  asynSuccess);
        EXPECT_EQ(colorMode, row.colorMode);
        EXPECT_EQ(dataType, row.dataType);
        EXPECT_EQ(bayer, row.bayer);
    }
    // An unknown code leaves the outputs as they were.
    int colorMode = -1, dataType = -1, bayer = -1;
    // A genuine aravis format, but one missing from the driver's table.
    EXPECT_EQ(KxAravisTestPeer::lookupColorMode(driver(), ARV_PIXEL_FORMAT_MONO_8_SIGNED, &colorMode,
                                                &dataType, &bayer),
              asynError);
    EXPECT_EQ(colorMode, -1);
    EXPECT_EQ(dataType, -1);
    EXPECT_EQ(bayer, -1);
}

// The received size must equal the image size exactly; the counters advance
// even for a rejected frame.
TEST_F(Conversion, SizeRule)
{
    int counter = getInt(kPort, "ARRAY_COUNTER");
    int images = getInt(kPort, "NUM_IMAGES_COUNTER");
    struct Row {
        ArvPixelFormat format;
        // One byte too many and one too few around 40 * 20 = 800, and one too many for the 1600
        // bytes of Mono16: neither a longer nor a shorter buffer is accepted.
        size_t received;
        const char *message;
    } rows[] = {
        {kMono8, 801, "KxAravis:processBuffer: w: 40, h: 20, size: 801, expected_size: 800\n"},
        {kMono8, 799, "KxAravis:processBuffer: w: 40, h: 20, size: 799, expected_size: 800\n"},
        {kMono16, 1601, "KxAravis:processBuffer: w: 40, h: 20, size: 1601, expected_size: 1600\n"},
    };
    for (const Row &row : rows) {
        // Only text traced after the mark is searched, so a message from an earlier row cannot
        // satisfy this one.
        size_t mark = trace->mark();
        EXPECT_EQ(convert(40, 20, row.format, row.received, {0}), asynError) << row.received;
        EXPECT_NE(trace->since(mark).find(row.message), std::string::npos) << trace->since(mark);
    }
    EXPECT_EQ(frames->count(), 0u);
    // One count for each of the three rows, although none of them was published.
    EXPECT_EQ(getInt(kPort, "ARRAY_COUNTER"), counter + 3);
    EXPECT_EQ(getInt(kPort, "NUM_IMAGES_COUNTER"), images + 3);
}

TEST_F(Conversion, RejectedBuffers)
{
    size_t mark = trace->mark();
    // The 16 bytes would suit a 4 by 4 image of one byte per pixel, so the format code is what is
    // wrong here. The messages print it in decimal: 0x01234567 is 19088743.
    EXPECT_EQ(convert(4, 4, static_cast<ArvPixelFormat>(0x01234567u), 16, {0}), asynError);
    std::string out = trace->since(mark);
    size_t first = out.find("KxAravis:lookupColorMode: Could not find a match for pixel format: 19088743\n");
    size_t second = out.find("KxAravis:processBuffer: unknown pixel format 19088743\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    // The lookup reports first and its caller second, so the log reads from cause to consequence.
    EXPECT_LT(first, second);

    mark = trace->mark();
    // Allocated by aravis alone instead of through makeBuffer, so the driver has to turn it away.
    ArvBuffer *bare = arv_buffer_new_allocate(16);
    driver().lock();
    // EXPECT and not ASSERT, because an early return at this point would leave the port locked and
    // the buffer unreleased.
    EXPECT_EQ(KxAravisTestPeer::processBuffer(driver(), bare), asynError);
    driver().unlock();
    g_object_unref(bare);
    EXPECT_NE(trace->since(mark).find("KxAravis:processBuffer: where did this buffer come from?\n"),
              std::string::npos);
    EXPECT_EQ(frames->count(), 0u);
}

// Shifts apply in place to every 16-bit frame; counts beyond the word give 0,
// negative counts and unknown directions leave the pixels alone.
TEST_F(Conversion, Shifts)
{
    // Examples: 0x0ABC left by 4 is 0xABC0, and 0xABCD left by 8 loses its high byte and gives
    // 0xCD00. Counts of 16 and 31 clear the word, and so must 40, which a plain C++ shift of a
    // 32-bit int does not define. Direction 7 stands for an unknown one. The Mono8 row checks that
    // 8-bit pixels are never shifted.
    struct Row {
        ArvPixelFormat format;
        int direction, bits;
        epicsUInt16 in, out;
    } rows[] = {
        {kMono12, AravisShiftLeft, 4, 0x0ABC, 0xABC0},  {kMono12, AravisShiftRight, 4, 0x0ABC, 0x00AB},
        {kMono16, AravisShiftLeft, 8, 0xABCD, 0xCD00},  {kMono16, AravisShiftRight, 15, 0xABCD, 0x0001},
        {kMono16, AravisShiftLeft, 16, 0xABCD, 0},      {kMono16, AravisShiftRight, 31, 0xABCD, 0},
        {kMono16, AravisShiftLeft, 40, 0xABCD, 0},      {kMono16, AravisShiftLeft, -3, 0xABCD, 0xABCD},
        {kMono16, AravisShiftRight, INT32_MIN, 0xABCD, 0xABCD},
        {kMono16, AravisShiftNone, 4, 0xABCD, 0xABCD},  {kMono16, 7, 4, 0xABCD, 0xABCD},
        {kMono8, AravisShiftLeft, 4, 0x0102, 0x0102},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("format " + std::to_string(row.format) + " direction " + std::to_string(row.direction) +
                     " bits " + std::to_string(row.bits));
        setInt("ARAVIS_SHIFT_DIR", row.direction);
        setInt("ARAVIS_SHIFT_BITS", row.bits);
        size_t bytesPerPixel = row.format == kMono8 ? 1 : 2;
        // Low byte first, which matches words() on a little-endian host. The pair has to repeat
        // through the whole buffer, since the four words compared below must all come out alike.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(row.in & 0xFF), static_cast<uint8_t>(row.in >> 8)};
        ASSERT_EQ(convert(4, 2, row.format, 8 * bytesPerPixel, bytes), asynSuccess) << trace->text();
        Frame f = frames->frames().back();
        // Four words are 8 bytes: the first row of a 16-bit frame, or the entire Mono8 frame taken
        // two pixels at a time.
        std::vector<epicsUInt16> w = words(f, 4);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(w[i], row.out) << "word " << i;
    }
}

// Both packings, both placements of the 12 bits, odd pixel counts whose last
// pixel is in the buffer or not, and the shift applied after unpacking.
TEST_F(Conversion, Unpack12)
{
    // For bytes AB CD EF, Mono12p takes AB as the low 8 bits of the first pixel and the low half
    // of CD as its top 4, giving 0xDAB. Mono12Packed takes AB as the high 8 bits and the same half
    // as the lowest 4, giving 0xABD. The second pixel is 0xEFC in both: EF on top, the high half
    // of CD below.
    struct Row {
        const char *name;
        ArvPixelFormat format;
        int width;
        std::vector<uint8_t> bytes;
        // With convert 0 the 12 bits sit at the bottom of the word, with 1 at the top: 0xDAB
        // becomes 0xDAB0. The shift comes afterwards and drops what leaves the word, so 0xDAB0
        // left by 4 is 0xAB00.
        int convert, shiftDir;
        // The last pixel of an odd count needs two bytes of its own: 12 34 gives 0x412 in Mono12p.
        // If only 12 arrived, the pixel is published as 0 and the frame is still accepted.
        std::vector<epicsUInt16> out;
    } rows[] = {
        {"12p pair", kMono12p, 2, {0xAB, 0xCD, 0xEF}, 0, 0, {0xDAB, 0xEFC}},
        {"12p high", kMono12p, 2, {0xAB, 0xCD, 0xEF}, 1, 0, {0xDAB0, 0xEFC0}},
        {"12Packed pair", kMono12Packed, 2, {0xAB, 0xCD, 0xEF}, 0, 0, {0xABD, 0xEFC}},
        {"12Packed high", kMono12Packed, 2, {0xAB, 0xCD, 0xEF}, 1, 0, {0xABD0, 0xEFC0}},
        {"12p odd, last in buffer", kMono12p, 3, {0xAB, 0xCD, 0xEF, 0x12, 0x34}, 0, 0, {0xDAB, 0xEFC, 0x412}},
        {"12Packed odd, last in buffer", kMono12Packed, 3, {0xAB, 0xCD, 0xEF, 0x12, 0x34}, 1, 0,
         {0xABD0, 0xEFC0, 0x1240}},
        {"12p odd, last cut off", kMono12p, 3, {0xAB, 0xCD, 0xEF, 0x12}, 0, 0, {0xDAB, 0xEFC, 0}},
        {"12p high then shifted", kMono12p, 2, {0xAB, 0xCD, 0xEF}, 1, AravisShiftLeft, {0xAB00, 0xFC00}},
        {"12p single pixel", kMono12p, 1, {0x12, 0x34}, 0, 0, {0x412}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        setInt("ARAVIS_CONVERT_PIXEL_FORMAT", row.convert);
        setInt("ARAVIS_SHIFT_DIR", row.shiftDir);
        setInt("ARAVIS_SHIFT_BITS", 4);
        size_t before = frames->count();
        // The received size is exactly the row's byte list, so a row with fewer bytes is a frame
        // that was cut off.
        ASSERT_EQ(convert(row.width, 1, row.format, row.bytes.size(), row.bytes), asynSuccess) << trace->text();
        ASSERT_EQ(frames->count(), before + 1);
        Frame f = frames->frames().back();
        EXPECT_EQ(f.dataType, NDUInt16);
        EXPECT_EQ(f.dims[0], static_cast<size_t>(row.width));
        // The published size counts unpacked words: a pair arrives as 3 bytes and is published as
        // 4.
        EXPECT_EQ(getInt(kPort, "ARRAY_SIZE"), 2 * row.width);
        EXPECT_EQ(words(f, row.out.size()), row.out);
    }
}

// Never read past the received bytes: a packed frame shorter than its pairs
// need is rejected.
TEST_F(Conversion, ShortPackedFrame)
{
    size_t mark = trace->mark();
    // Eight pixels are four pairs of 3 bytes, 12 in all, and one is missing. Unlike the lone last
    // pixel of an odd count, an incomplete pair is not filled in with 0.
    EXPECT_EQ(convert(4, 2, kMono12p, 11, {0x55}), asynError);
    EXPECT_NE(trace->since(mark).find("KxAravis:processBuffer: packed frame too short, w: 4, h: 2, size: 11, needed: 12\n"),
              std::string::npos)
        << trace->since(mark);
    EXPECT_EQ(frames->count(), 0u);
}

// A camera's leader carries its sizes as unsigned 32-bit numbers, which aravis
// hands over as int: sizes that are not positive, or whose byte count exceeds
// any memory, are no image, even when the product wraps to the received size.
TEST_F(Conversion, ImpossibleGeometry)
{
    // Three channels of 16 bits, so 6 bytes per pixel.
    const ArvPixelFormat kRGB12 = ARV_PIXEL_FORMAT_RGB_12_PACKED;
    // Each received size equals what careless arithmetic would compute: -1 * -1 = 1, -2 * -3 = 6,
    // and 0 for a missing side. In the last row 1684887088 * 1824726041 * 6 is 2^64 + 32, which
    // wraps to 32 in 64 bits. The driver must report the largest 64-bit number,
    // 18446744073709551615, as the expected size instead, so that it cannot match.
    struct Row {
        const char *name;
        int width, height;
        ArvPixelFormat format;
        size_t received;
        const char *message;
    } rows[] = {
        {"both -1", -1, -1, kBayerGR8, 1, "KxAravis:processBuffer: bad image size, w: -1, h: -1\n"},
        {"negative", -2, -3, kMono8, 6, "KxAravis:processBuffer: bad image size, w: -2, h: -3\n"},
        {"no width", 0, 5, kMono8, 0, "KxAravis:processBuffer: bad image size, w: 0, h: 5\n"},
        {"no height", 5, 0, kMono16, 0, "KxAravis:processBuffer: bad image size, w: 5, h: 0\n"},
        {"bytes beyond 64 bits", 1684887088, 1824726041, kRGB12, 32,
         "KxAravis:processBuffer: w: 1684887088, h: 1824726041, size: 32, expected_size: 18446744073709551615\n"},
    };
    int counter = getInt(kPort, "ARRAY_COUNTER");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ArvBuffer *buffer = makeBuffer(driver(), row.width, row.height, row.format, row.received, {7});
        ASSERT_NE(buffer, nullptr);
        // Confirms that aravis really carries the odd sizes with a success status; otherwise the
        // rejection below could have some other cause.
        ASSERT_EQ(arv_buffer_get_status(buffer), ARV_BUFFER_STATUS_SUCCESS);
        ASSERT_EQ(arv_buffer_get_image_width(buffer), row.width);
        ASSERT_EQ(arv_buffer_get_image_height(buffer), row.height);
        size_t mark = trace->mark();
        driver().lock();
        asynStatus status = KxAravisTestPeer::processBuffer(driver(), buffer);
        driver().unlock();
        g_object_unref(buffer);
        EXPECT_EQ(status, asynError);
        EXPECT_NE(trace->since(mark).find(row.message), std::string::npos) << trace->since(mark);
    }
    EXPECT_EQ(frames->count(), 0u);
    EXPECT_EQ(getInt(kPort, "ARRAY_COUNTER"), counter + 5) << "a rejected frame still counts";
}

// A pool at its memory limit cannot hold the unpacked frame: the frame is
// dropped with a message and the next one converts again.
TEST(ConversionPool, PackedFrameWithoutMemory)
{
    // A port of its own, so that the memory limit does not affect the driver the other tests
    // share.
    const char *port = "ARVSMALL";
    // Room for the raw 1200-byte frame, not for the 1600-byte unpacked one too.
    KxAravis *d = makeDriver(port, "Fake_1", 2000);
    ASSERT_NE(d, nullptr);
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    FrameCollector frames(port);
    // Repeats convert() for this driver, as the fixture's version is tied to the shared one. The
    // buffer check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    auto convertOne = [&](ArvPixelFormat format, size_t bytes) {
        ArvBuffer *buffer = makeBuffer(*d, 40, 20, format, bytes, {0x21, 0x43, 0x65});
        EXPECT_NE(buffer, nullptr);
        d->lock();
        asynStatus status = KxAravisTestPeer::processBuffer(*d, buffer);
        d->unlock();
        g_object_unref(buffer);
        return status;
    };
    // The 800 pixels arrive in 1200 bytes and unpack to 1600; together that is 2800 bytes against
    // a limit of 2000.
    EXPECT_EQ(convertOne(kMono12p, 1200), asynError);
    EXPECT_NE(trace.text().find("KxAravis:processBuffer: no memory for the unpacked frame, w: 40, h: 20\n"),
              std::string::npos)
        << trace.text();
    EXPECT_EQ(frames.count(), 0u);
    // Mono8 is not unpacked and needs no second array, so its 800 bytes fit and the earlier
    // failure has no lasting effect.
    EXPECT_EQ(convertOne(kMono8, 800), asynSuccess);
    EXPECT_EQ(frames.count(), 1u);

    // Nor is there room for the camera's 512x512 frames: capture does not start,
    // and says why.
    size_t mark = trace.mark();
    // One frame of 512 * 512 = 262144 bytes already exceeds the limit, so the first allocation
    // fails and none of the 20 buffers is queued.
    EXPECT_EQ(putInt(port, "ACQUIRE", 1), asynError);
    EXPECT_NE(trace.since(mark).find("KxAravis:allocBuffer: error allocating raw buffer\n"), std::string::npos);
    EXPECT_NE(trace.since(mark).find("KxAravis:start: allocBuffer returned error\n"), std::string::npos);
    // The message is checked in two pieces, leaving out the number of bytes the pool holds at that
    // moment.
    EXPECT_NE(trace.since(mark).find("KxAravis:start: 0 of 20 frame buffers of 262144 bytes queued; the pool "
                                     "holds "),
              std::string::npos)
        << trace.since(mark);
    EXPECT_NE(trace.since(mark).find(" bytes, maxMemory 2000 bytes\n"), std::string::npos) << trace.since(mark);
    // The failed start must leave nothing half done: the camera was not told to acquire, the
    // status is idle, and ACQUIRE has gone back to 0 although 1 was written.
    EXPECT_EQ(arv_fake_camera_get_acquisition_status(fakeCameraOf(*d)), 0u);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
}

TEST(BufferStatus, Texts)
{
    // The status is an int so that values outside the named range 0 to 7 can be cast and tried: -1
    // just below it, 8 just above and 1000 far beyond must all give Unknown.
    struct Row {
        int status;
        const char *text;
    } rows[] = {{0, "Success"},      {1, "Buffer Cleared"}, {2, "Timeout"}, {3, "Missing Pkts"},
                {4, "Wrong Pkt ID"}, {5, "Image>bufSize"},  {6, "Filling"}, {7, "Aborted"},
                {-1, "Unknown"},     {8, "Unknown"},        {1000, "Unknown"}};
    for (const Row &row : rows)
        EXPECT_STREQ(ArvBufferStatusToString(static_cast<ArvBufferStatus>(row.status)), row.text) << row.status;
}

} // namespace
