// The numbers of a beam on a frame.
//
// One pass over the rows; each row is gone through by a few tight loops (the
// statistics, the weights above the threshold, the column sums) while it is
// in the first-level cache. For 8- and 16-bit pixels the sums are integers,
// which the compiler may add in any order and so vectorises, and which are
// exact; other types are summed as doubles.
#include "beamStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

template <typename T> constexpr bool isSmall = std::is_integral<T>::value && sizeof(T) <= 2;

// Rows are taken in pieces of this many pixels, so that the sum of a piece
// fits 32 bits; for the weights times their place in the piece, in pieces of
// kWeightPiece (65535 * 255 * 256 / 2 < 2^32).
constexpr size_t kPiece = 32768;
constexpr size_t kWeightPiece = 256;

template <typename T> double valueAt(const T *data, size_t i) { return static_cast<double>(data[i]); }

} // namespace

bool BeamStatistics::luminance(const NDArray &frame, int colorMode)
{
    size_t nx = 0, ny = 0;
    size_t cStride = 0, xStride = 0, yStride = 0;
    const size_t d[3] = {frame.dims[0].size, frame.dims[1].size, frame.dims[2].size};
    if (colorMode == NDColorModeRGB1 && d[0] == 3) {
        nx = d[1], ny = d[2], cStride = 1, xStride = 3, yStride = 3 * nx;
    } else if (colorMode == NDColorModeRGB2 && d[1] == 3) {
        nx = d[0], ny = d[2], cStride = nx, xStride = 1, yStride = 3 * nx;
    } else if (colorMode == NDColorModeRGB3 && d[2] == 3) {
        nx = d[0], ny = d[1], cStride = nx * ny, xStride = 1, yStride = nx;
    } else {
        return false;
    }
    mLuma.resize(std::max(mLuma.size(), nx * ny));
    auto convert = [&](auto *data) {
        for (size_t y = 0; y < ny; ++y)
            for (size_t x = 0; x < nx; ++x) {
                const size_t i = x * xStride + y * yStride;
                mLuma[x + nx * y] = 0.299 * valueAt(data, i) + 0.587 * valueAt(data, i + cStride) +
                                    0.114 * valueAt(data, i + 2 * cStride);
            }
    };
    switch (frame.dataType) {
    case NDInt8: convert(static_cast<const epicsInt8 *>(frame.pData)); break;
    case NDUInt8: convert(static_cast<const epicsUInt8 *>(frame.pData)); break;
    case NDInt16: convert(static_cast<const epicsInt16 *>(frame.pData)); break;
    case NDUInt16: convert(static_cast<const epicsUInt16 *>(frame.pData)); break;
    case NDInt32: convert(static_cast<const epicsInt32 *>(frame.pData)); break;
    case NDUInt32: convert(static_cast<const epicsUInt32 *>(frame.pData)); break;
    case NDInt64: convert(static_cast<const epicsInt64 *>(frame.pData)); break;
    case NDUInt64: convert(static_cast<const epicsUInt64 *>(frame.pData)); break;
    case NDFloat32: convert(static_cast<const epicsFloat32 *>(frame.pData)); break;
    case NDFloat64: convert(static_cast<const epicsFloat64 *>(frame.pData)); break;
    }
    mNx = nx;
    mNy = ny;
    return true;
}

bool BeamStatistics::compute(const NDArray &frame, const Settings &s, std::string *error)
{
    const size_t elementSize = NDDataTypeSize(frame.dataType);
    if (!frame.pData || elementSize == 0 || frame.ndims < 1 || frame.ndims > 3 ||
        frame.getTotalBytes() > frame.dataSize || frame.getTotalBytes() == 0) {
        *error = "a frame of " + std::to_string(frame.ndims) + " dimensions and " +
                 std::to_string(frame.dataSize) + " bytes cannot be measured";
        return false;
    }
    int colorMode = NDColorModeMono;
    if (frame.pAttributeList)
        if (NDAttribute *attr = frame.pAttributeList->find("ColorMode"))
            attr->getValue(NDAttrInt32, &colorMode);
    const bool colour = frame.ndims == 3 && (colorMode == NDColorModeRGB1 || colorMode == NDColorModeRGB2 ||
                                             colorMode == NDColorModeRGB3);
    if (colour) {
        if (!luminance(frame, colorMode)) {
            *error = "a colour frame without three colours";
            return false;
        }
    } else {
        mNx = frame.dims[0].size;
        mNy = frame.ndims >= 2 ? frame.dims[1].size : 1;
        // A third dimension of a frame that is no colour frame: its planes
        // one after the other, as more rows.
        if (frame.ndims == 3)
            mNy *= frame.dims[2].size;
    }
    if (s.histogram && (s.histSize < 1 || !(s.histMax > s.histMin))) {
        *error = "a histogram needs at least one bin and a maximum above its minimum";
        return false;
    }

    const size_t nx = mNx, ny = mNy;
    auto grow = [](auto &v, size_t n) {
        if (v.size() < n)
            v.resize(n);
    };
    grow(mColSum, nx);
    grow(mColWeight, nx);
    grow(mColSumInt, nx);
    grow(mColWeightInt, nx);
    grow(mRowSum, ny);
    grow(mRowWeight, ny);
    for (int k = 0; k < profileKinds; ++k) {
        grow(mProfileX[k], nx);
        grow(mProfileY[k], ny);
    }
    if (s.histogram)
        grow(mHistogram, static_cast<size_t>(s.histSize));

    auto run = [&](auto *data) {
        scan(data, s);
        if (s.profiles)
            finishProfiles(data, s);
        if (s.histogram)
            histogramOf(data, s);
    };
    if (colour) {
        run(static_cast<const double *>(mLuma.data()));
        return true;
    }
    switch (frame.dataType) {
    case NDInt8: run(static_cast<const epicsInt8 *>(frame.pData)); break;
    case NDUInt8: run(static_cast<const epicsUInt8 *>(frame.pData)); break;
    case NDInt16: run(static_cast<const epicsInt16 *>(frame.pData)); break;
    case NDUInt16: run(static_cast<const epicsUInt16 *>(frame.pData)); break;
    case NDInt32: run(static_cast<const epicsInt32 *>(frame.pData)); break;
    case NDUInt32: run(static_cast<const epicsUInt32 *>(frame.pData)); break;
    case NDInt64: run(static_cast<const epicsInt64 *>(frame.pData)); break;
    case NDUInt64: run(static_cast<const epicsUInt64 *>(frame.pData)); break;
    case NDFloat32: run(static_cast<const epicsFloat32 *>(frame.pData)); break;
    case NDFloat64: run(static_cast<const epicsFloat64 *>(frame.pData)); break;
    }
    return true;
}

template <typename T> void BeamStatistics::scan(const T *data, const Settings &s)
{
    constexpr bool small = isSmall<T>;
    constexpr bool isSigned = std::is_signed<T>::value;
    // Narrow sums cover a piece of a row, or a column over kColumnRows rows, and
    // stay within 31 bits; wide sums cover the frame. Narrow lanes are what
    // makes the loops vectorise well.
    using Narrow = std::conditional_t<small, std::conditional_t<isSigned, int32_t, uint32_t>, double>;
    using Wide = std::conditional_t<small, std::conditional_t<isSigned, int64_t, uint64_t>, double>;
    constexpr size_t kColumnRows = 32768;
    // The pixels above the threshold: for integers v > threshold is v > floor(threshold).
    using Compare = std::conditional_t<small, int32_t, double>;
    Compare threshold;
    if constexpr (small) {
        const double t = std::floor(s.threshold);
        const double lo = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
        const double hi = static_cast<double>(std::numeric_limits<T>::max());
        threshold = static_cast<int32_t>(std::isnan(t) ? hi : std::min(std::max(t, lo), hi));
    } else {
        threshold = s.threshold;
    }

    const size_t nx = mNx, ny = mNy;
    const bool wantStats = s.statistics || s.profiles;
    const bool wantWeights = s.centroid || s.profiles;
    Narrow *colSum = nullptr, *colWeight = nullptr;
    if constexpr (small) {
        if (mNarrow.size() < 2 * nx)
            mNarrow.resize(2 * nx);
        colSum = reinterpret_cast<Narrow *>(mNarrow.data());
        colWeight = colSum + nx;
        std::fill(mColSumInt.begin(), mColSumInt.begin() + nx, 0);
        std::fill(mColWeightInt.begin(), mColWeightInt.begin() + nx, 0);
    } else {
        colSum = mColSum.data();
        colWeight = mColWeight.data();
    }
    if (s.profiles)
        std::fill(colSum, colSum + nx, Narrow(0));
    if (wantWeights)
        std::fill(colWeight, colWeight + nx, Narrow(0));
    auto flushColumns = [&] {
        if constexpr (small) {
            for (size_t x = 0; x < nx; ++x) {
                mColSumInt[x] += colSum[x];
                mColWeightInt[x] += colWeight[x];
                colSum[x] = colWeight[x] = 0;
            }
        }
    };

    const size_t b = static_cast<size_t>(std::max(s.bgdWidth, 0));
    Wide total = 0, squares = 0;
    double bgdSum = 0.0;
    size_t bgdCount = 0;
    T minV = data[0], maxV = data[0];
    size_t minAt = 0, maxAt = 0;
    double wTotal = 0, wy = 0, wyy = 0, wxy = 0;

    for (size_t y = 0; y < ny; ++y) {
        const T *row = data + y * nx;
        if (wantStats) {
            T rmin = row[0], rmax = row[0];
            Wide rsum = 0;
            for (size_t x0 = 0; x0 < nx; x0 += kPiece) {
                const size_t len = std::min(kPiece, nx - x0);
                const T *piece = row + x0;
                T pmin = piece[0], pmax = piece[0];
                Narrow psum = 0;
                if constexpr (small) {
                    // A square of 16 bits is two halves of 16 bits, each of whose
                    // sums over a piece fits 32-bit lanes.
                    uint32_t high = 0, low = 0;
                    for (size_t i = 0; i < len; ++i) {
                        const T v = piece[i];
                        pmin = v < pmin ? v : pmin;
                        pmax = v > pmax ? v : pmax;
                        psum += static_cast<Narrow>(v);
                        // Unsigned 16-bit squares need all 32 bits; signed ones
                        // stay below 2^30.
                        using Product = std::conditional_t<isSigned, int32_t, uint32_t>;
                        const uint32_t square =
                            static_cast<uint32_t>(static_cast<Product>(v) * static_cast<Product>(v));
                        high += square >> 16;
                        low += square & 0xFFFFu;
                    }
                    squares += (static_cast<Wide>(high) << 16) + static_cast<Wide>(low);
                } else {
                    Wide psq = 0;
                    for (size_t i = 0; i < len; ++i) {
                        const T v = piece[i];
                        pmin = v < pmin ? v : pmin;
                        pmax = v > pmax ? v : pmax;
                        psum += static_cast<Narrow>(v);
                        psq += static_cast<Wide>(v) * static_cast<Wide>(v);
                    }
                    squares += psq;
                }
                rmin = std::min(rmin, pmin);
                rmax = std::max(rmax, pmax);
                rsum += static_cast<Wide>(psum);
            }
            // The first pixel of a new extreme, in row order.
            if (rmin < minV || y == 0)
                minAt = y * nx + static_cast<size_t>(std::find(row, row + nx, rmin) - row);
            if (rmax > maxV || y == 0)
                maxAt = y * nx + static_cast<size_t>(std::find(row, row + nx, rmax) - row);
            minV = std::min(minV, rmin);
            maxV = std::max(maxV, rmax);
            total += rsum;
            mRowSum[y] = static_cast<double>(rsum);
            if (b > 0) {
                if (y < b || y + b >= ny || 2 * b >= nx) {
                    bgdSum += static_cast<double>(rsum);
                    bgdCount += nx;
                } else {
                    for (size_t x = 0; x < b; ++x)
                        bgdSum += static_cast<double>(row[x]) + static_cast<double>(row[nx - 1 - x]);
                    bgdCount += 2 * b;
                }
            }
        }
        if (s.profiles)
            for (size_t x = 0; x < nx; ++x)
                colSum[x] += static_cast<Narrow>(row[x]);
        if (wantWeights) {
            Wide rw = 0;
            double rwx = 0;
            for (size_t x0 = 0; x0 < nx; x0 += kWeightPiece) {
                const unsigned len = static_cast<unsigned>(std::min(kWeightPiece, nx - x0));
                const T *piece = row + x0;
                Narrow *cw = colWeight + x0;
                Narrow pw = 0, pwx = 0;
                for (unsigned i = 0; i < len; ++i) {
                    const T v = piece[i];
                    const T w = static_cast<Compare>(v) > threshold ? v : T(0);
                    cw[i] += static_cast<Narrow>(w);
                    pw += static_cast<Narrow>(w);
                    pwx += static_cast<Narrow>(w) * static_cast<Narrow>(static_cast<uint16_t>(i));
                }
                rw += static_cast<Wide>(pw);
                rwx += static_cast<double>(pwx) + static_cast<double>(x0) * static_cast<double>(pw);
            }
            const double w = static_cast<double>(rw), fy = static_cast<double>(y);
            mRowWeight[y] = w;
            wTotal += w;
            wy += w * fy;
            wyy += w * fy * fy;
            wxy += rwx * fy;
        }
        if ((y + 1) % kColumnRows == 0)
            flushColumns();
    }
    flushColumns();

    Values &r = mValues;
    const double count = static_cast<double>(nx) * static_cast<double>(ny);
    if (wantStats) {
        r.min = static_cast<double>(minV);
        r.max = static_cast<double>(maxV);
        r.minX = minAt % nx, r.minY = minAt / nx;
        r.maxX = maxAt % nx, r.maxY = maxAt / nx;
        r.total = static_cast<double>(total);
        r.mean = r.total / count;
        r.sigma = std::sqrt(std::max(0.0, static_cast<double>(squares) / count - r.mean * r.mean));
        r.net = bgdCount > 0 ? r.total - bgdSum / static_cast<double>(bgdCount) * count : r.total;
    }
    auto column = [&](const auto *wide, const Narrow *narrow, size_t x) {
        if constexpr (small)
            return static_cast<double>(wide[x]);
        else
            return static_cast<double>(narrow[x]);
    };
    if (wantWeights) {
        double wx = 0, wxx = 0;
        for (size_t x = 0; x < nx; ++x) {
            const double w = column(mColWeightInt.data(), colWeight, x), fx = static_cast<double>(x);
            mColWeight[x] = w;
            wx += w * fx;
            wxx += w * fx * fx;
        }
        r.centroidTotal = wTotal;
        if (wTotal != 0.0) {
            r.centroidX = wx / wTotal;
            r.centroidY = wy / wTotal;
            r.sigmaX = std::sqrt(std::max(0.0, wxx / wTotal - r.centroidX * r.centroidX));
            r.sigmaY = std::sqrt(std::max(0.0, wyy / wTotal - r.centroidY * r.centroidY));
            r.sigmaXY = wxy / wTotal - r.centroidX * r.centroidY;
        } else {
            r.centroidX = r.centroidY = r.sigmaX = r.sigmaY = r.sigmaXY = std::nan("");
        }
    }
    if (s.profiles)
        for (size_t x = 0; x < nx; ++x)
            mColSum[x] = column(mColSumInt.data(), colSum, x);
}

template <typename T> void BeamStatistics::finishProfiles(const T *data, const Settings &s)
{
    const size_t nx = mNx, ny = mNy;
    const double fx = static_cast<double>(nx), fy = static_cast<double>(ny);
    for (size_t x = 0; x < nx; ++x) {
        mProfileX[AverageProfile][x] = mColSum[x] / fy;
        mProfileX[ThresholdProfile][x] = mColWeight[x] / fy;
    }
    for (size_t y = 0; y < ny; ++y) {
        mProfileY[AverageProfile][y] = mRowSum[y] / fx;
        mProfileY[ThresholdProfile][y] = mRowWeight[y] / fx;
    }
    auto lineThrough = [&](Profile kind, double cx, double cy) {
        if (std::isnan(cx) || std::isnan(cy)) {
            std::fill(mProfileX[kind].begin(), mProfileX[kind].begin() + nx, 0.0);
            std::fill(mProfileY[kind].begin(), mProfileY[kind].begin() + ny, 0.0);
            return;
        }
        const size_t x = static_cast<size_t>(std::min(std::max(std::round(cx), 0.0), fx - 1));
        const size_t y = static_cast<size_t>(std::min(std::max(std::round(cy), 0.0), fy - 1));
        for (size_t i = 0; i < nx; ++i)
            mProfileX[kind][i] = valueAt(data, y * nx + i);
        for (size_t j = 0; j < ny; ++j)
            mProfileY[kind][j] = valueAt(data, j * nx + x);
    };
    lineThrough(CentroidProfile, mValues.centroidX, mValues.centroidY);
    lineThrough(CursorProfile, s.cursorX, s.cursorY);
}

template <typename T> void BeamStatistics::histogramOf(const T *data, const Settings &s)
{
    const size_t bins = static_cast<size_t>(s.histSize);
    const size_t n = mNx * mNy;
    const double lo = s.histMin, hi = s.histMax, perUnit = static_cast<double>(bins) / (hi - lo);
    std::fill(mHistogram.begin(), mHistogram.begin() + bins, 0.0);
    double below = 0, above = 0;
    auto binOf = [&](double v, double weight) {
        if (v < lo) {
            below += weight;
        } else if (v > hi) {
            above += weight;
        } else {
            const size_t bin = std::min(static_cast<size_t>(std::floor((v - lo) * perUnit)), bins - 1);
            mHistogram[bin] += weight;
        }
    };
    if constexpr (isSmall<T>) {
        // A count per value, then each value's count to its bin: the same bins
        // as value by value, with one increment per pixel.
        constexpr size_t values = size_t(1) << (8 * sizeof(T));
        if (mValueCounts.size() < values)
            mValueCounts.resize(values);
        std::fill(mValueCounts.begin(), mValueCounts.begin() + values, 0u);
        uint32_t *counts = mValueCounts.data();
        using Index = std::make_unsigned_t<T>;
        for (size_t i = 0; i < n; ++i)
            ++counts[static_cast<Index>(data[i])];
        for (size_t k = 0; k < values; ++k)
            if (counts[k])
                binOf(static_cast<double>(static_cast<T>(static_cast<Index>(k))), counts[k]);
    } else {
        for (size_t i = 0; i < n; ++i)
            binOf(static_cast<double>(data[i]), 1.0);
    }
    double inside = 0;
    for (size_t k = 0; k < bins; ++k)
        inside += mHistogram[k];
    double entropy = 0;
    if (inside > 0)
        for (size_t k = 0; k < bins; ++k)
            if (mHistogram[k] > 0) {
                const double p = mHistogram[k] / inside;
                entropy -= p * std::log2(p);
            }
    mValues.histBelow = below;
    mValues.histAbove = above;
    mValues.entropy = entropy;
}
