/*
 * Reads single samples out of a frame whatever its sample type and colour layout, and checks and
 * describes frames. sample computes an index from the layout and converts the value there to
 * double; describePixel builds its text on it. checkGeometry compares a frame's dimensions with
 * the number of samples that came, which is what keeps the indices of sample within the buffer.
 */
#include "frame.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kxview {

size_t sampleSize(SampleType type)
{
    switch (type) {
    case SampleType::Int8:
    case SampleType::UInt8: return 1;
    case SampleType::Int16:
    case SampleType::UInt16: return 2;
    case SampleType::Int32:
    case SampleType::UInt32:
    case SampleType::Float32: return 4;
    case SampleType::Int64:
    case SampleType::UInt64:
    case SampleType::Float64: return 8;
    }
    return 1;
}

const char *sampleTypeName(SampleType type)
{
    // Indexed by the enumerator's value, so the order must follow that of SampleType.
    static const char *const names[] = {"Int8",  "UInt8",  "Int16", "UInt16",  "Int32",
                                        "UInt32", "Int64", "UInt64", "Float32", "Float64"};
    return names[static_cast<int>(type)];
}

const char *colourModeName(ColourMode mode)
{
    static const char *const names[] = {"Mono", "Bayer", "RGB1", "RGB2", "RGB3"};
    return names[static_cast<int>(mode)];
}

namespace {

// index counts samples, not bytes. Copying with memcpy puts no alignment demand on the buffer.
// 64-bit integers beyond 2^53 may be rounded in the double.
template <typename T> double at(const void *base, size_t index)
{
    T v;
    std::memcpy(&v, static_cast<const unsigned char *>(base) + index * sizeof(T), sizeof v);
    return static_cast<double>(v);
}

} // namespace

// Does no range check; the caller must keep x, y and c within the frame. For width 4, height 3, x
// 1, y 2 and c 1 the index is 9 in Mono (c is ignored), 28 in RGB1, 29 in RGB2 and 21 in RGB3.
double Frame::sample(int x, int y, int c) const
{
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    size_t index = 0;
    switch (mode) {
    case ColourMode::Mono:
    case ColourMode::Bayer: index = y * w + x; break;
    case ColourMode::RGB1: index = (y * w + x) * 3 + c; break;
    case ColourMode::RGB2: index = (y * 3 + c) * w + x; break;
    case ColourMode::RGB3: index = (c * h + y) * w + x; break;
    }
    const void *p = samples.get();
    switch (type) {
    case SampleType::Int8: return at<int8_t>(p, index);
    case SampleType::UInt8: return at<uint8_t>(p, index);
    case SampleType::Int16: return at<int16_t>(p, index);
    case SampleType::UInt16: return at<uint16_t>(p, index);
    case SampleType::Int32: return at<int32_t>(p, index);
    case SampleType::UInt32: return at<uint32_t>(p, index);
    case SampleType::Int64: return at<int64_t>(p, index);
    case SampleType::UInt64: return at<uint64_t>(p, index);
    case SampleType::Float32: return at<float>(p, index);
    case SampleType::Float64: return at<double>(p, index);
    }
    return 0.0;
}

bool checkGeometry(const Frame &frame, size_t sampleCount, std::string *error)
{
    char text[160];
    // Tested before the product below, where a negative side would turn into a huge size_t.
    if (frame.width < 1 || frame.height < 1 || frame.width > kMaxSide || frame.height > kMaxSide) {
        snprintf(text, sizeof text, "a %d x %d frame is not shown (sides from 1 to %d)", frame.width,
                 frame.height, kMaxSide);
        *error = text;
        return false;
    }
    // The cast makes the whole product size_t. A 1920 x 1080 frame with three channels needs
    // 6220800 samples; a surplus is refused just like a shortage.
    const size_t expected = static_cast<size_t>(frame.width) * frame.height * frame.channels();
    if (sampleCount != expected) {
        snprintf(text, sizeof text, "a %d x %d %s frame needs %zu samples, %zu came", frame.width, frame.height,
                 colourModeName(frame.mode), expected, sampleCount);
        *error = text;
        return false;
    }
    return true;
}

std::string describePixel(const Frame &frame, int x, int y)
{
    // Gives an empty string outside the frame, which also keeps sample from reading there.
    if (!frame.valid() || x < 0 || y < 0 || x >= frame.width || y >= frame.height)
        return std::string();
    // Integers are printed in full, e.g. 1234567; floats get six significant digits, 1.23457e+06
    // for the same value.
    const bool integer = frame.type != SampleType::Float32 && frame.type != SampleType::Float64;
    auto one = [&](double v) {
        char t[40];
        if (integer)
            snprintf(t, sizeof t, "%.0f", v);
        else
            snprintf(t, sizeof t, "%.6g", v);
        return std::string(t);
    };
    std::string text = std::to_string(x) + ", " + std::to_string(y) + ": ";
    if (frame.channels() == 3)
        text += "(" + one(frame.sample(x, y, 0)) + ", " + one(frame.sample(x, y, 1)) + ", " +
                one(frame.sample(x, y, 2)) + ")";
    else
        text += one(frame.sample(x, y));
    return text;
}

} // namespace kxview
