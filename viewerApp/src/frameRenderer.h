// Turns a frame into the picture on the screen: its histogram, the automatic
// contrast from it, the black and white levels and the colour map.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include <QImage>
#include <QPointF>
#include <QSize>

#include "frame.h"

namespace kxview {

enum class ColourMap { Grey, Inverted, Hot, Jet, Viridis };
constexpr int kColourMapCount = 5;
const char *colourMapName(ColourMap map);

// Sample values shown as black and as white; between them the scale is linear.
struct Levels {
    double black = 0.0;
    double white = 255.0;
};

// One per window, on the GUI thread. Its tables are kept between frames, so a
// steady stream of one geometry renders without allocating.
class FrameRenderer {
public:
    static constexpr int kBins = 256;

    // Counts the frame's samples (all three colours of a colour frame) into
    // kBins bins over the range of its values; 8- and 16-bit samples exactly
    // (of frames beyond 1024 x 1024 samples, every k-th line).
    void analyse(const Frame &frame);
    // The levels that leave `lowPercent` of the samples below black and
    // `highPercent` above white (by the exact counts for 8 and 16 bits).
    Levels percentileLevels(double lowPercent, double highPercent) const;

    const std::array<uint32_t, kBins> &histogram() const { return mBins; }
    // The sample values the histogram's first bin starts at and its last ends at.
    double histogramLow() const { return mLow; }
    double histogramHigh() const { return mHigh; }
    double minimum() const { return mMin; }
    double maximum() const { return mMax; }

    // Draws the frame into `image` (resized to the frame, format RGB32).
    // `demosaic` shows a Bayer frame in colour; otherwise it is shown as mono.
    void render(const Frame &frame, Levels levels, ColourMap map, bool demosaic, QImage *image);
    // Draws only what a view of `size` pixels shows of the frame, each pixel the
    // frame pixel under its centre (no smoothing), where the frame's pixel (0, 0)
    // corner is at `origin` and `zoom` view pixels make one frame pixel; the
    // view beyond the frame is `background`. `image` is resized to `size`.
    void renderView(const Frame &frame, Levels levels, ColourMap map, bool demosaic, QSize size,
                    QPointF origin, double zoom, QRgb background, QImage *image);

private:
    void buildLut(size_t entries, double offset, Levels levels, ColourMap map);
    void drawMapped(const Frame &frame, Levels levels, ColourMap map, bool demosaic, QRgb background,
                    QImage *image);

    std::array<uint32_t, kBins> mBins{};
    // Exact counts of every value for 8- and 16-bit samples, offset by `mOffset`.
    std::vector<uint32_t> mExact;
    std::vector<uint32_t> mQuarters;
    static constexpr size_t kCountedSamples = 1024 * 1024 + 1;
    double mOffset = 0.0;
    double mLow = 0.0, mHigh = 255.0, mMin = 0.0, mMax = 0.0;
    uint64_t mCount = 0;
    // Colour of each 8- or 16-bit value, or 8-bit level for colour frames.
    std::vector<QRgb> mLut;
    std::vector<uint8_t> mGrey;
    bool mLutValid = false;
    double mLutOffset = 0.0;
    Levels mLutLevels;
    ColourMap mLutMap = ColourMap::Grey;
    // The frame column and line each output column and line shows (-1: none).
    std::vector<int> mCols, mRows;
};

} // namespace kxview
