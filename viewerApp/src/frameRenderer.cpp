#include "frameRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kxview {

const char *colourMapName(ColourMap map)
{
    static const char *const names[] = {"Grey", "Inverted", "Hot", "Jet", "Viridis"};
    return names[static_cast<int>(map)];
}

namespace {

double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

QRgb mapColour(ColourMap map, double t)
{
    auto rgb = [](double r, double g, double b) {
        return qRgb(static_cast<int>(clamp01(r) * 255.0 + 0.5), static_cast<int>(clamp01(g) * 255.0 + 0.5),
                    static_cast<int>(clamp01(b) * 255.0 + 0.5));
    };
    switch (map) {
    case ColourMap::Grey: return rgb(t, t, t);
    case ColourMap::Inverted: return rgb(1 - t, 1 - t, 1 - t);
    case ColourMap::Hot: return rgb(3 * t, 3 * t - 1, 3 * t - 2);
    case ColourMap::Jet:
        return rgb(1.5 - std::fabs(4 * t - 3), 1.5 - std::fabs(4 * t - 2), 1.5 - std::fabs(4 * t - 1));
    case ColourMap::Viridis: {
        static const double points[5][3] = {
            {68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
        const double at = t * 4.0;
        const int i = std::min(3, static_cast<int>(at));
        const double f = at - i;
        double c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = (points[i][k] + (points[i + 1][k] - points[i][k]) * f) / 255.0;
        return rgb(c[0], c[1], c[2]);
    }
    }
    return rgb(t, t, t);
}

bool narrow(SampleType type) { return sampleSize(type) <= 2; }

// Where value `v` is counted in a table of 16-bit values: bits 4..7 of the
// place take bits 8..11 of the value too. Samples a multiple of 256 apart (the
// simulated camera's 8-bit ramp in 16 bits steps by 256) would otherwise count
// into lines a kilobyte apart, all in the same few sets of the first-level
// cache, which then misses on every count; each value keeps a place of its own.
inline size_t spread(size_t v) { return v ^ (((v >> 8) & 0xf) << 4); }

// The smallest value of an 8- or 16-bit type: exact tables start there.
double narrowOffset(SampleType type)
{
    switch (type) {
    case SampleType::Int8: return -128.0;
    case SampleType::Int16: return -32768.0;
    default: return 0.0;
    }
}

template <typename F> void forType(SampleType type, F &&f)
{
    switch (type) {
    case SampleType::Int8: f(int8_t()); break;
    case SampleType::UInt8: f(uint8_t()); break;
    case SampleType::Int16: f(int16_t()); break;
    case SampleType::UInt16: f(uint16_t()); break;
    case SampleType::Int32: f(int32_t()); break;
    case SampleType::UInt32: f(uint32_t()); break;
    case SampleType::Int64: f(int64_t()); break;
    case SampleType::UInt64: f(uint64_t()); break;
    case SampleType::Float32: f(float()); break;
    case SampleType::Float64: f(double()); break;
    }
}

// Where the Bayer cell puts red and blue: column and row within the cell.
void bayerSites(BayerPattern pattern, int *rx, int *ry, int *bx, int *by)
{
    switch (pattern) {
    case BayerPattern::RGGB: *rx = 0, *ry = 0, *bx = 1, *by = 1; break;
    case BayerPattern::GBRG: *rx = 0, *ry = 1, *bx = 1, *by = 0; break;
    case BayerPattern::GRBG: *rx = 1, *ry = 0, *bx = 0, *by = 1; break;
    case BayerPattern::BGGR: *rx = 1, *ry = 1, *bx = 0, *by = 0; break;
    }
}

// Shows each pixel of `image` as one colour of the frame's levels; `level` maps
// a sample to 0..255. Output column x shows frame column cols[x] and output line
// y frame line rows[y] (-1: beyond the frame, `background`), so the same pass
// draws the whole frame or only the pixels a reduced or magnified view shows.
template <typename T, typename L>
void draw(const Frame &frame, const T *s, L level, const QRgb *cmap, bool demosaic, const int *cols, const int *rows,
          QRgb background, QImage *image)
{
    const size_t w = static_cast<size_t>(frame.width), h = static_cast<size_t>(frame.height);
    const int outW = image->width(), outH = image->height();
    int rx = 0, ry = 0, bx = 1, by = 1;
    bayerSites(frame.bayer, &rx, &ry, &bx, &by);
    const bool cells = frame.mode == ColourMode::Bayer && demosaic && w >= 2 && h >= 2;
    for (int oy = 0; oy < outH; ++oy) {
        QRgb *line = reinterpret_cast<QRgb *>(image->scanLine(oy));
        if (rows[oy] < 0) {
            std::fill(line, line + outW, background);
            continue;
        }
        const size_t y = static_cast<size_t>(rows[oy]);
        // The columns beyond the frame: before and after the ones it covers.
        auto each = [&](auto pixel) {
            for (int ox = 0; ox < outW; ++ox) {
                const int x = cols[ox];
                line[ox] = x < 0 ? background : pixel(static_cast<size_t>(x));
            }
        };
        if (cells) {
            // Each 2×2 cell shows its own red, blue and mean green on all four
            // pixels; an odd last line or column takes the cell before it.
            const size_t cy = std::min(y, h - 2) & ~size_t(1);
            const T *row0 = s + cy * w, *row1 = row0 + w;
            each([&](size_t x) {
                const size_t cx = std::min(x, w - 2) & ~size_t(1);
                const T *cell[2] = {row0 + cx, row1 + cx};
                const int r = level(cell[ry][rx]);
                const int b = level(cell[by][bx]);
                const int g = (level(cell[ry][1 - rx]) + level(cell[1 - ry][rx])) / 2;
                return qRgb(r, g, b);
            });
            continue;
        }
        switch (frame.mode) {
        case ColourMode::Bayer:
        case ColourMode::Mono: {
            const T *row = s + y * w;
            each([&](size_t x) { return cmap[level(row[x])]; });
            break;
        }
        case ColourMode::RGB1: {
            const T *row = s + y * w * 3;
            each([&](size_t x) { return qRgb(level(row[3 * x]), level(row[3 * x + 1]), level(row[3 * x + 2])); });
            break;
        }
        case ColourMode::RGB2: {
            const T *r = s + y * 3 * w, *g = r + w, *b = g + w;
            each([&](size_t x) { return qRgb(level(r[x]), level(g[x]), level(b[x])); });
            break;
        }
        case ColourMode::RGB3: {
            const T *r = s + y * w, *g = r + w * h, *b = g + w * h;
            each([&](size_t x) { return qRgb(level(r[x]), level(g[x]), level(b[x])); });
            break;
        }
        }
    }
}

// The frame pixel each of `count` output pixels shows, for a view whose frame
// pixel 0 starts at `origin` with `zoom` output pixels per frame pixel: pixel
// centres taken to the frame pixel they fall in, -1 beyond its `size`.
void mapAxis(std::vector<int> *out, int count, double origin, double zoom, int size)
{
    out->resize(static_cast<size_t>(std::max(0, count)));
    for (int i = 0; i < count; ++i) {
        const double at = std::floor((i + 0.5 - origin) / zoom);
        (*out)[static_cast<size_t>(i)] = at >= 0 && at < size ? static_cast<int>(at) : -1;
    }
}

} // namespace

void FrameRenderer::analyse(const Frame &frame)
{
    mBins.fill(0);
    mCount = 0;
    if (!frame.valid())
        return;
    const size_t n = static_cast<size_t>(frame.width) * frame.height * frame.channels();
    // Beyond a megapixel (1024 x 1024 samples) every k-th line is counted: the
    // percentiles stay, and the counting takes a small part of a screen refresh.
    const size_t rowSamples = static_cast<size_t>(frame.width) * frame.channels();
    const size_t rows = n / rowSamples;
    const size_t stride = (n + kCountedSamples - 1) / kCountedSamples;
    if (narrow(frame.type)) {
        const size_t entries = sampleSize(frame.type) == 1 ? 256 : 65536;
        mOffset = narrowOffset(frame.type);
        // Four tables counted in turn and summed: neighbouring samples are
        // often equal, and one table would make each count wait on the last.
        mQuarters.assign(4 * entries, 0);
        mExact.assign(entries, 0);
        forType(frame.type, [&](auto t) {
            using T = decltype(t);
            const T *s = static_cast<const T *>(frame.samples.get());
            uint32_t *q0 = mQuarters.data(), *q1 = q0 + entries, *q2 = q1 + entries, *q3 = q2 + entries;
            const long offset = static_cast<long>(mOffset);
            for (size_t row = 0; row < rows; row += stride) {
                const T *line = s + row * rowSamples;
                size_t i = 0;
                for (; i + 4 <= rowSamples; i += 4) {
                    ++q0[spread(static_cast<long>(line[i]) - offset)];
                    ++q1[spread(static_cast<long>(line[i + 1]) - offset)];
                    ++q2[spread(static_cast<long>(line[i + 2]) - offset)];
                    ++q3[spread(static_cast<long>(line[i + 3]) - offset)];
                }
                for (; i < rowSamples; ++i)
                    ++q0[spread(static_cast<long>(line[i]) - offset)];
                mCount += rowSamples;
            }
        });
        for (size_t v = 0; v < entries; ++v) {
            const size_t at = spread(v);
            mExact[v] = mQuarters[at] + mQuarters[at + entries] + mQuarters[at + 2 * entries] + mQuarters[at + 3 * entries];
        }
        size_t first = 0, last = entries - 1;
        while (first < last && mExact[first] == 0)
            ++first;
        while (last > first && mExact[last] == 0)
            --last;
        mMin = first + mOffset;
        mMax = last + mOffset;
        // Whole values per bin, so that no bin is empty between full ones.
        const size_t width = (last - first) / kBins + 1;
        mLow = mMin;
        mHigh = mMin + static_cast<double>(width * kBins);
        for (size_t v = first; v <= last; ++v)
            mBins[(v - first) / width] += mExact[v];
        return;
    }
    mExact.clear();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    forType(frame.type, [&](auto t) {
        using T = decltype(t);
        const T *s = static_cast<const T *>(frame.samples.get());
        auto counted = [&](auto each) {
            for (size_t row = 0; row < rows; row += stride) {
                const T *line = s + row * rowSamples;
                for (size_t i = 0; i < rowSamples; ++i) {
                    const double v = static_cast<double>(line[i]);
                    if (std::isfinite(v))
                        each(v);
                }
            }
        };
        counted([&](double v) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        });
        if (!(lo <= hi))
            return;
        const double scale = hi > lo ? kBins / (hi - lo) : 0.0;
        counted([&](double v) {
            ++mBins[std::min(kBins - 1, static_cast<int>((v - lo) * scale))];
            ++mCount;
        });
    });
    if (!(lo <= hi))
        lo = hi = 0.0;
    mMin = lo;
    mMax = hi;
    mLow = lo;
    mHigh = hi > lo ? hi : lo + 1.0;
}

Levels FrameRenderer::percentileLevels(double lowPercent, double highPercent) const
{
    Levels levels{mMin, mMax};
    if (mCount == 0)
        return levels;
    const double blackCount = mCount * std::max(0.0, lowPercent) / 100.0;
    const double whiteCount = mCount * (1.0 - std::max(0.0, highPercent) / 100.0);
    auto find = [&](const auto &counts, double start, double width, double target, bool upper) {
        double sum = 0.0;
        for (size_t i = 0; i < counts.size(); ++i) {
            const double next = sum + counts[i];
            if (next > target || (upper && next >= target && next > 0)) {
                if (!mExact.empty())
                    return start + i;
                const double fraction = counts[i] ? (target - sum) / counts[i] : 0.0;
                return start + (i + std::min(1.0, std::max(0.0, fraction))) * width;
            }
            sum = next;
        }
        return start + counts.size() * width;
    };
    if (!mExact.empty()) {
        levels.black = find(mExact, mOffset, 1.0, blackCount, false);
        levels.white = find(mExact, mOffset, 1.0, whiteCount, true);
    } else {
        const double width = (mHigh - mLow) / kBins;
        levels.black = find(mBins, mLow, width, blackCount, false);
        levels.white = find(mBins, mLow, width, whiteCount, true);
    }
    levels.black = std::max(levels.black, mMin);
    levels.white = std::min(levels.white, mMax);
    if (levels.white <= levels.black)
        levels.white = levels.black + (mExact.empty() ? std::max(1e-12, std::fabs(levels.black) * 1e-6) : 1.0);
    return levels;
}

void FrameRenderer::buildLut(size_t entries, double offset, Levels levels, ColourMap map)
{
    // A steady stream keeps its levels (or nearly: the percentiles move by a
    // count or two) and its map: the tables are built again only when they change.
    if (mLutValid && entries == mGrey.size() && offset == mLutOffset && levels.black == mLutLevels.black &&
        levels.white == mLutLevels.white && map == mLutMap)
        return;
    mLutValid = true;
    mLutOffset = offset;
    mLutLevels = levels;
    mLutMap = map;
    mLut.resize(256);
    for (int i = 0; i < 256; ++i)
        mLut[i] = mapColour(map, i / 255.0);
    mGrey.resize(entries);
    const double range = levels.white - levels.black;
    for (size_t i = 0; i < entries; ++i) {
        const double t = range > 0 ? (i + offset - levels.black) / range : (i + offset >= levels.white ? 1 : 0);
        mGrey[i] = static_cast<uint8_t>(clamp01(t) * 255.0 + 0.5);
    }
}

void FrameRenderer::render(const Frame &frame, Levels levels, ColourMap map, bool demosaic, QImage *image)
{
    if (!frame.valid())
        return;
    if (image->width() != frame.width || image->height() != frame.height || image->format() != QImage::Format_RGB32)
        *image = QImage(frame.width, frame.height, QImage::Format_RGB32);
    if (image->isNull())
        return;
    mapAxis(&mCols, frame.width, 0.0, 1.0, frame.width);
    mapAxis(&mRows, frame.height, 0.0, 1.0, frame.height);
    drawMapped(frame, levels, map, demosaic, 0, image);
}

void FrameRenderer::renderView(const Frame &frame, Levels levels, ColourMap map, bool demosaic, QSize size,
                               QPointF origin, double zoom, QRgb background, QImage *image)
{
    if (!frame.valid() || size.isEmpty() || !(zoom > 0.0))
        return;
    if (image->size() != size || image->format() != QImage::Format_RGB32)
        *image = QImage(size, QImage::Format_RGB32);
    if (image->isNull())
        return;
    mapAxis(&mCols, size.width(), origin.x(), zoom, frame.width);
    mapAxis(&mRows, size.height(), origin.y(), zoom, frame.height);
    drawMapped(frame, levels, map, demosaic, background, image);
}

void FrameRenderer::drawMapped(const Frame &frame, Levels levels, ColourMap map, bool demosaic, QRgb background,
                               QImage *image)
{
    const int *cols = mCols.data(), *rows = mRows.data();
    if (narrow(frame.type)) {
        const double offset = narrowOffset(frame.type);
        buildLut(sampleSize(frame.type) == 1 ? 256 : 65536, offset, levels, map);
        const uint8_t *grey = mGrey.data();
        const long start = static_cast<long>(offset);
        forType(frame.type, [&](auto t) {
            using T = decltype(t);
            draw(frame, static_cast<const T *>(frame.samples.get()),
                 [grey, start](T v) { return static_cast<int>(grey[static_cast<long>(v) - start]); }, mLut.data(),
                 demosaic, cols, rows, background, image);
        });
        return;
    }
    buildLut(0, 0.0, levels, map);
    const double black = levels.black;
    const double scale = levels.white > levels.black ? 255.0 / (levels.white - levels.black) : 0.0;
    forType(frame.type, [&](auto t) {
        using T = decltype(t);
        draw(frame, static_cast<const T *>(frame.samples.get()),
             [black, scale](T v) {
                 const double level = (static_cast<double>(v) - black) * scale + 0.5;
                 // NaN fails the first test: shown as black.
                 if (!(level > 0.0))
                     return 0;
                 return level >= 255.0 ? 255 : static_cast<int>(level);
             },
             mLut.data(), demosaic, cols, rows, background, image);
    });
}

} // namespace kxview
