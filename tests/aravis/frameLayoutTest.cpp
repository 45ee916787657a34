// The frame layout step alone, with no driver and no buffer: what a buffer's
// image fields make of a frame, and why a buffer is no frame. One table of
// frames, one of rejections; each row names its case.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "KxAravisFrameLayout.h"

using kxaravis::BufferFields;
using kxaravis::FrameError;
using kxaravis::FrameLayout;
using kxaravis::frameLayout;

namespace {

// Serves two purposes: a code the layout step must reject, and, in the picked column of the last
// table, the mark for no match. It can mark that because neither list of offered formats contains
// it.
const ArvPixelFormat kUnknown = static_cast<ArvPixelFormat>(0x01234567u);

// The received size comes before the offsets here so that most rows can leave offsets at 0 and
// binning at 1. The initialiser below is positional and puts x and y before received, so a change
// to the order of BufferFields has to be followed here.
BufferFields fields(ArvPixelFormat format, int width, int height, size_t received, int x = 0, int y = 0,
                    int binX = 1, int binY = 1)
{
    return BufferFields{format, width, height, x, y, received, binX, binY};
}

TEST(FrameLayout, FramesPerFormat)
{
    struct Case {
        const char *name;
        BufferFields in;
        NDDataType_t type;
        NDColorMode_t colorMode;
        // Compared for each row, so rows without a Bayer pattern expect 0.
        int bayer;
        // In the order of layout.dims, fastest first: an RGB1 frame of 4 by 2 is {3, 4, 2}, with
        // colour ahead of x and y.
        std::vector<size_t> dims;
        bool packed12;
        size_t bytes;
    };
    // For unpacked rows the received size equals the frame's: RGB12 at 4 by 2 is 4 * 2 * 3 colours
    // * 2 bytes = 48. For packed rows the two differ. Mono12p at 4 by 2 has 4 pairs of 3 bytes, so
    // 12 arrive and 8 * 2 = 16 are published. The odd row has 3 pixels, hence one whole pair: 3
    // bytes are enough, and the frame takes 6.
    const Case cases[] = {
        {"Mono8", fields(ARV_PIXEL_FORMAT_MONO_8, 40, 20, 800), NDUInt8, NDColorModeMono, 0, {40, 20}, false, 800},
        {"RGB8", fields(ARV_PIXEL_FORMAT_RGB_8_PACKED, 4, 2, 24), NDUInt8, NDColorModeRGB1, 0, {3, 4, 2}, false, 24},
        {"BayerBG8", fields(ARV_PIXEL_FORMAT_BAYER_BG_8, 4, 2, 8), NDUInt8, NDColorModeBayer, NDBayerBGGR, {4, 2},
         false, 8},
        {"Mono16", fields(ARV_PIXEL_FORMAT_MONO_16, 4, 2, 16), NDUInt16, NDColorModeMono, 0, {4, 2}, false, 16},
        {"RGB12", fields(ARV_PIXEL_FORMAT_RGB_12_PACKED, 4, 2, 48), NDUInt16, NDColorModeRGB1, 0, {3, 4, 2}, false,
         48},
        {"BayerRG12", fields(ARV_PIXEL_FORMAT_BAYER_RG_12, 4, 2, 16), NDUInt16, NDColorModeBayer, NDBayerRGGB,
         {4, 2}, false, 16},
        // Packed: what arrived holds at least the pairs; the frame holds 16 bits a pixel.
        {"Mono12p", fields(kxaravis::pixelFormatMono12p, 4, 2, 12), NDUInt16, NDColorModeMono, 0, {4, 2}, true, 16},
        {"Mono12Packed odd", fields(ARV_PIXEL_FORMAT_MONO_12_PACKED, 3, 1, 3), NDUInt16, NDColorModeMono, 0, {3, 1},
         true, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameLayout layout;
        std::string message;
        // Fatal, because the checks below read a layout that is only worth comparing after
        // success. A failure here also ends the test before the remaining rows.
        ASSERT_EQ(frameLayout(c.in, &layout, &message), FrameError::None) << message;
        EXPECT_EQ(layout.pixel.dataType, c.type);
        EXPECT_EQ(layout.pixel.colorMode, c.colorMode);
        EXPECT_EQ(layout.pixel.bayerPattern, c.bayer);
        // Must hold before the loop, which takes its bound from the expected dims and indexes
        // layout.dims with it.
        ASSERT_EQ(layout.ndims, static_cast<int>(c.dims.size()));
        for (size_t i = 0; i < c.dims.size(); ++i)
            EXPECT_EQ(layout.dims[i].size, c.dims[i]) << "dimension " << i;
        EXPECT_EQ(layout.packed12, c.packed12);
        EXPECT_EQ(layout.bytes, c.bytes);
    }
}

TEST(FrameLayout, OffsetsAndBinningGoToTheirDimensions)
{
    for (ArvPixelFormat format : {ARV_PIXEL_FORMAT_MONO_8, ARV_PIXEL_FORMAT_RGB_8_PACKED}) {
        const bool rgb = format == ARV_PIXEL_FORMAT_RGB_8_PACKED;
        FrameLayout layout;
        std::string message;
        // Offsets 16 and 10 and binning 2 and 3 all differ, so a swapped pair shows up. The
        // received size is 8 * 4 = 32, or 96 with three colours, not divided by the binning: width
        // and height count pixels as they arrive.
        ASSERT_EQ(frameLayout(fields(format, 8, 4, rgb ? 96 : 32, 16, 10, 2, 3), &layout, &message), FrameError::None);
        // The colour dimension of RGB1 comes first and moves x and y up by one index.
        const NDDimension_t &x = layout.dims[rgb ? 1 : 0], &y = layout.dims[rgb ? 2 : 1];
        EXPECT_EQ(x.offset, 16u);
        EXPECT_EQ(x.binning, 2);
        EXPECT_EQ(y.offset, 10u);
        EXPECT_EQ(y.binning, 3);
        // The colour dimension keeps the neutral values; the region's offset and binning must not
        // land on it.
        if (rgb) {
            EXPECT_EQ(layout.dims[0].offset, 0u);
            EXPECT_EQ(layout.dims[0].binning, 1);
        }
    }
}

TEST(FrameLayout, BuffersThatAreNoFrame)
{
    struct Case {
        const char *name;
        BufferFields in;
        FrameError error;
        const char *message;
    };
    // The first row receives 0 bytes, which equals 0 * 20, so a size comparison alone would accept
    // it; the dimensions need their own check. Unpacked sizes must match exactly, one byte either
    // way being refused, while the packed row fails for having 11 of 4 * 3 = 12 bytes. In the last
    // row 2147483647 squared times 6 is about 2.8e19, above the 64-bit limit of about 1.8e19. Its
    // expected text assumes a 64-bit size_t.
    const Case cases[] = {
        {"no width", fields(ARV_PIXEL_FORMAT_MONO_8, 0, 20, 0), FrameError::BadSize, "bad image size, w: 0, h: 20"},
        // A camera's 32-bit height of 2^31 and above arrives negative.
        {"negative height", fields(ARV_PIXEL_FORMAT_MONO_8, 40, INT_MIN, 800), FrameError::BadSize,
         "bad image size, w: 40, h: -2147483648"},
        {"packed short", fields(kxaravis::pixelFormatMono12p, 4, 2, 11), FrameError::PackedTooShort,
         "packed frame too short, w: 4, h: 2, size: 11, needed: 12"},
        {"unknown format", fields(kUnknown, 4, 2, 8), FrameError::UnknownFormat, "unknown pixel format 19088743"},
        {"one byte more", fields(ARV_PIXEL_FORMAT_MONO_8, 40, 20, 801), FrameError::SizeMismatch,
         "w: 40, h: 20, size: 801, expected_size: 800"},
        {"one byte less", fields(ARV_PIXEL_FORMAT_MONO_16, 40, 20, 1599), FrameError::SizeMismatch,
         "w: 40, h: 20, size: 1599, expected_size: 1600"},
        // Sizes whose product overflows saturate: no received size matches them.
        {"huge colour frame", fields(ARV_PIXEL_FORMAT_RGB_12_PACKED, INT_MAX, INT_MAX, SIZE_MAX - 1),
         FrameError::SizeMismatch,
         "w: 2147483647, h: 2147483647, size: 18446744073709551614, expected_size: 18446744073709551615"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameLayout layout;
        std::string message;
        EXPECT_EQ(frameLayout(c.in, &layout, &message), c.error);
        // The whole text is compared, so rewording a message in the layout step means changing
        // this table too.
        EXPECT_EQ(message, c.message);
    }
}

// What a write of the frames' colour mode or data type picks among the formats
// a camera offers.
TEST(FrameLayout, PixelFormatForColourModeAndDataType)
{
    // Mono16 stands last on purpose: the first row expects it all the same, which shows that the
    // choice among 16-bit formats does not follow the camera's order.
    const std::vector<ArvPixelFormat> mono{ARV_PIXEL_FORMAT_MONO_8, ARV_PIXEL_FORMAT_MONO_10,
                                           ARV_PIXEL_FORMAT_MONO_12, ARV_PIXEL_FORMAT_MONO_16};
    // Here the order matters: coming from RGB8 there is no pattern to keep, so BayerGR8 wins by
    // standing first.
    const std::vector<ArvPixelFormat> bayer{ARV_PIXEL_FORMAT_BAYER_GR_8, ARV_PIXEL_FORMAT_BAYER_RG_8,
                                            ARV_PIXEL_FORMAT_BAYER_RG_12, ARV_PIXEL_FORMAT_RGB_8_PACKED};
    struct Case {
        const char *name;
        // A reference, so the lists above must outlive the table.
        const std::vector<ArvPixelFormat> &offered;
        ArvPixelFormat current;
        int colorMode, dataType;
        ArvPixelFormat picked; // kUnknown: none
    };
    const Case cases[] = {
        {"16 bits: Mono16 before Mono12 and Mono10", mono, ARV_PIXEL_FORMAT_MONO_8, NDColorModeMono, NDUInt16,
         ARV_PIXEL_FORMAT_MONO_16},
        {"the current format when it fits", mono, ARV_PIXEL_FORMAT_MONO_12, NDColorModeMono, NDUInt16,
         ARV_PIXEL_FORMAT_MONO_12},
        {"back to 8 bits", mono, ARV_PIXEL_FORMAT_MONO_16, NDColorModeMono, NDUInt8, ARV_PIXEL_FORMAT_MONO_8},
        {"no colour format offered", mono, ARV_PIXEL_FORMAT_MONO_8, NDColorModeRGB1, NDUInt8, kUnknown},
        {"no type the driver publishes", mono, ARV_PIXEL_FORMAT_MONO_8, NDColorModeMono, NDFloat32, kUnknown},
        {"Bayer keeps its pattern", bayer, ARV_PIXEL_FORMAT_BAYER_RG_8, NDColorModeBayer, NDUInt16,
         ARV_PIXEL_FORMAT_BAYER_RG_12},
        {"Bayer from colour: the first offered", bayer, ARV_PIXEL_FORMAT_RGB_8_PACKED, NDColorModeBayer, NDUInt8,
         ARV_PIXEL_FORMAT_BAYER_GR_8},
        {"from an unknown format", bayer, kUnknown, NDColorModeRGB1, NDUInt8, ARV_PIXEL_FORMAT_RGB_8_PACKED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kxaravis::PixelFormatRow *row = kxaravis::matchingPixelFormat(c.offered, c.current, c.colorMode,
                                                                            c.dataType);
        // No match is reported as a null row, not as a fallback to the current format.
        if (c.picked == kUnknown) {
            EXPECT_EQ(row, nullptr);
        } else {
            // Fatal, since the next line dereferences row.
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->format, c.picked);
        }
    }
}

} // namespace
