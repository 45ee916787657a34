// One frame as the viewer holds it: the samples the driver published, untouched,
// with what is needed to show them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kxview {

// The driver's data types, numbered as NDArray numbers them (DataType_RBV).
enum class SampleType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

// The driver's colour modes (ColorMode_RBV): RGB1 interleaves the three samples
// of a pixel, RGB2 the three rows of a line, RGB3 the three planes.
enum class ColourMode { Mono, Bayer, RGB1, RGB2, RGB3 };

// The 2×2 cell of a Bayer sensor, from its top-left sample (NDBayerPattern_t).
enum class BayerPattern { RGGB, GBRG, GRBG, BGGR };

size_t sampleSize(SampleType type);
const char *sampleTypeName(SampleType type);
const char *colourModeName(ColourMode mode);

// The largest side the viewer shows: the driver's 5120 × 5120 frames and more,
// while the 32-bit image that shows a frame stays below 2^32 bytes.
constexpr int kMaxSide = 16384;

struct Frame {
    int width = 0;
    int height = 0;
    SampleType type = SampleType::UInt8;
    ColourMode mode = ColourMode::Mono;
    BayerPattern bayer = BayerPattern::RGGB;
    int uniqueId = 0;
    // Seconds since 1970 (POSIX), the IOC's clock when the driver took the
    // frame; 0 if unknown.
    double timeStamp = 0.0;
    // Keeps the samples alive as long as the frame is held; for a pvAccess frame
    // this is the received array itself (no copy).
    std::shared_ptr<const void> samples;

    bool valid() const { return samples && width > 0 && height > 0; }
    int channels() const { return mode == ColourMode::RGB1 || mode == ColourMode::RGB2 || mode == ColourMode::RGB3 ? 3 : 1; }
    size_t bytes() const { return static_cast<size_t>(width) * height * channels() * sampleSize(type); }
    // Sample `c` (0 for mono and Bayer) of pixel (x, y) as a double.
    double sample(int x, int y, int c = 0) const;
};

// Checks the geometry against the number of samples that came: the frame's
// sides within 1..kMaxSide and exactly width × height × channels samples.
bool checkGeometry(const Frame &frame, size_t sampleCount, std::string *error);

// "x, y: value" text for the pixel under the cursor; empty outside the frame.
std::string describePixel(const Frame &frame, int x, int y);

} // namespace kxview
