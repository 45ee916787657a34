// What an aravis buffer's image fields make of a frame, as a pure step: the
// pixel format's colour mode, type and Bayer pattern, the dimensions, whether
// the pixels are 12-bit packed (and so unpacked into an array of their own) and
// the bytes the published frame holds; or why the buffer is no frame. Nothing
// here touches a driver, a buffer or memory: tests and the fuzz target call it
// directly, and KxAravis::processBuffer publishes what it describes.
#pragma once
#include <arv.h>

#include <cstddef>
#include <string>
#include <vector>

#include "NDArray.h"

namespace kxaravis {

// GenICam's Mono12p: 12-bit pixels packed two in three bytes, the low bits
// first. aravis 0.8 has no name for it.
constexpr ArvPixelFormat pixelFormatMono12p = static_cast<ArvPixelFormat>(0x010C0047u);

// A pixel format the driver publishes.
struct PixelFormatRow {
    ArvPixelFormat format;
    NDColorMode_t colorMode;
    NDDataType_t dataType;
    int bayerPattern; // NDBayerPattern_t; 0 for formats that are not Bayer
};
// The row of `format`; null for a format the driver does not publish.
const PixelFormatRow *findPixelFormat(ArvPixelFormat format);
// The format among `offered` whose frames have the colour mode and data type
// asked for, the current format when it has them: of the Bayer formats the one
// of the current pattern first, else the first of the driver's own order
// (Mono16 before Mono14, 12 and 10). Null when none has them.
const PixelFormatRow *matchingPixelFormat(const std::vector<ArvPixelFormat> &offered, ArvPixelFormat current,
                                          int colorMode, int dataType);

// The image fields of a filled buffer and the binning they were taken with.
struct BufferFields {
    ArvPixelFormat format;
    int width, height; // as aravis hands them over: the camera's unsigned 32-bit sizes as int
    int x, y;
    size_t receivedBytes;
    int binX, binY;
};

struct FrameLayout {
    PixelFormatRow pixel;
    int ndims;            // 2 (mono, Bayer) or 3 (RGB: samples first)
    NDDimension_t dims[3];
    bool packed12;        // Mono12p or Mono12Packed: unpacked into 16-bit pixels
    size_t bytes;         // what the published frame holds
};

enum class FrameError {
    None,
    BadSize,        // width or height not positive
    PackedTooShort, // fewer bytes than the packed pixels need
    UnknownFormat,
    SizeMismatch,   // the received bytes are not what the geometry and type need
};

// The layout of the frame `fields` describe, or the error with its message
// (as the driver prints it after its "KxAravis:processBuffer: " prefix).
FrameError frameLayout(const BufferFields &fields, FrameLayout *layout, std::string *message);

} // namespace kxaravis
