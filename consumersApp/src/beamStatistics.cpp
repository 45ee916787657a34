// The numbers of a beam on a frame.
//
// One pass over the rows. For 8- and 16-bit pixels each piece of a row goes
// through one loop that keeps every sum the enabled groups need (extremes,
// sum, squares, weights above the threshold and their moment along the piece,
// column sums) in 32-bit lanes; the sums are integers, which the compiler may
// add in any order and so vectorises, and which are exact. The y terms come
// from the row sums, the x terms from the column sums. Other types are summed
// as doubles.
#include "beamStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#define KX_BEAM_X86 1
#include <immintrin.h>
#endif

namespace {

template <typename T> constexpr bool isSmall = std::is_integral<T>::value && sizeof(T) <= 2;

// Rows of wide types are taken in pieces of kPiece pixels (kWeightPiece for
// the weights); rows of small integer types in pieces of kSmallPiece, so that
// the weights times their place in the piece fit 32 bits (65535 * 255 * 256 /
// 2 < 2^32) as do the sums of the halves of the 16-bit squares.
constexpr size_t kPiece = 32768;
constexpr size_t kSmallPiece = 256;
constexpr size_t kWeightPiece = 256;
// Column sums of small types stay in 32 bits over this many rows.
constexpr size_t kColumnRows = 32768;

template <typename T> double valueAt(const T *data, size_t i) { return static_cast<double>(data[i]); }

template <typename T> using NarrowOf = std::conditional_t<std::is_signed<T>::value, int32_t, uint32_t>;

template <typename T> struct PieceSums {
    T min, max;
    NarrowOf<T> sum, weight, weightX;
    // The squares' upper and lower 16 bits, each summed (8-bit squares: all in
    // squaresLow).
    uint32_t squaresHigh, squaresLow;
};

// A piece of a row of a small integer type, each pixel read once.
template <typename T, bool kStats, bool kWeights, bool kColumns>
inline __attribute__((always_inline)) PieceSums<T> smallPiece(const T *__restrict piece, unsigned len,
                                                              int32_t threshold, NarrowOf<T> *__restrict colSum,
                                                              NarrowOf<T> *__restrict colWeight)
{
    using Narrow = NarrowOf<T>;
    // 16-bit unsigned squares need all 32 bits; signed ones stay below 2^30.
    using Product = std::conditional_t<std::is_signed<T>::value, int32_t, uint32_t>;
    T mn = piece[0], mx = piece[0];
    Narrow sum = 0, weight = 0, weightX = 0;
    uint32_t high = 0, low = 0;
    for (unsigned i = 0; i < len; ++i) {
        const T v = piece[i];
        if constexpr (kStats) {
            mn = v < mn ? v : mn;
            mx = v > mx ? v : mx;
            sum += static_cast<Narrow>(v);
            const uint32_t square = static_cast<uint32_t>(static_cast<Product>(v) * static_cast<Product>(v));
            if constexpr (sizeof(T) == 1) {
                low += square;
            } else {
                // As 16-bit halves, which the vectoriser multiplies in 16-bit
                // lanes (the low and the high half of each product).
                high += static_cast<uint16_t>(square >> 16);
                low += static_cast<uint16_t>(square);
            }
        }
        if constexpr (kColumns)
            colSum[i] += static_cast<Narrow>(v);
        if constexpr (kWeights) {
            // A mask, not a choice: a choice alone in the loop becomes a
            // branch around the column's store, which does not vectorise.
            const Narrow w = static_cast<Narrow>(v) & -static_cast<Narrow>(static_cast<int32_t>(v) > threshold);
            colWeight[i] += w;
            weight += w;
            weightX += w * static_cast<Narrow>(i);
        }
    }
    return {mn, mx, sum, weight, weightX, high, low};
}

#ifdef KX_BEAM_X86
#define KX_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Sixteen words added to sixteen 32-bit column sums.
KX_AVX2 void avx2AddColumns(uint32_t *column, __m256i words)
{
    const __m256i a = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(words));
    const __m256i b = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(words, 1));
    __m256i *c = reinterpret_cast<__m256i *>(column);
    _mm256_storeu_si256(c, _mm256_add_epi32(_mm256_loadu_si256(c), a));
    _mm256_storeu_si256(c + 1, _mm256_add_epi32(_mm256_loadu_si256(c + 1), b));
}

KX_AVX2 uint16_t avx2Lowest(__m256i words)
{
    alignas(32) uint16_t out[16];
    _mm256_store_si256(reinterpret_cast<__m256i *>(out), words);
    return *std::min_element(out, out + 16);
}

KX_AVX2 uint16_t avx2Highest(__m256i words)
{
    alignas(32) uint16_t out[16];
    _mm256_store_si256(reinterpret_cast<__m256i *>(out), words);
    return *std::max_element(out, out + 16);
}

// The sums of a whole row of 16-bit unsigned pixels, exact.
struct RowSums {
    uint16_t min, max;
    uint64_t sum, squares, weight, weightX; // weightX: the weights times their column
};

KX_AVX2 __m256i avx2Widen(__m256i lanes32, __m256i into)
{
    into = _mm256_add_epi64(into, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes32)));
    return _mm256_add_epi64(into, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes32, 1)));
}

KX_AVX2 int64_t avx2Total64(__m256i lanes)
{
    alignas(32) int64_t out[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(out), lanes);
    return out[0] + out[1] + out[2] + out[3];
}

// smallPiece over a row of 16-bit unsigned pixels in AVX2, written out: the
// vectoriser widens every pixel to 32 bits for each sum, where pairs of 16-bit
// lanes can be added into 32 bits at once (vpmaddwd), and sums each piece to
// one number, where 64-bit lanes can carry the pieces' sums to the row's end.
// vpmaddwd multiplies signed words, so the pixels and the squares' halves go in
// less 32768 (the sign bit flipped) and what that took is added back at the
// end. The pieces are as long as smallPiece's, so that each 32-bit lane stays
// within its range; all sums are exact and equal smallPiece's.
template <bool kStats, bool kWeights, bool kColumns>
__attribute__((target("avx2"))) RowSums avx2Row(const uint16_t *__restrict row, size_t nx, int32_t threshold,
                                                uint32_t *__restrict colSum, uint32_t *__restrict colWeight)
{
    const size_t done = nx / 16 * 16;
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000)), ones = _mm256_set1_epi16(1);
    // v > threshold for unsigned words: max(v, threshold + 1) == v; nothing
    // passes a threshold of 65535 or more, everything one below 0.
    const bool none = threshold >= 65535;
    const __m256i above = _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(none ? 0 : threshold + 1)));
    const __m256i sixteen = _mm256_set1_epi16(16);
    __m256i mn = _mm256_set1_epi16(-1), mx = _mm256_setzero_si256();
    __m256i sum64 = _mm256_setzero_si256(), high64 = sum64, low64 = sum64, weight64 = sum64, weightX64 = sum64;
    for (size_t x0 = 0; x0 < done; x0 += kSmallPiece) {
        const size_t end = std::min(done, x0 + kSmallPiece);
        __m256i sum = _mm256_setzero_si256(), high = sum, low = sum, weight = sum, weightX = sum;
        __m256i place = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (size_t x = x0; x < end; x += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x));
            if constexpr (kStats) {
                mn = _mm256_min_epu16(mn, v);
                mx = _mm256_max_epu16(mx, v);
                sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_xor_si256(v, bias), ones));
                const __m256i h = _mm256_xor_si256(_mm256_mulhi_epu16(v, v), bias);
                const __m256i l = _mm256_xor_si256(_mm256_mullo_epi16(v, v), bias);
                high = _mm256_add_epi32(high, _mm256_madd_epi16(h, ones));
                low = _mm256_add_epi32(low, _mm256_madd_epi16(l, ones));
            }
            if constexpr (kColumns)
                avx2AddColumns(colSum + x, v);
            if constexpr (kWeights) {
                const __m256i pass =
                    none ? _mm256_setzero_si256() : _mm256_cmpeq_epi16(_mm256_max_epu16(v, above), v);
                const __m256i w = _mm256_and_si256(v, pass);
                avx2AddColumns(colWeight + x, w);
                const __m256i wb = _mm256_xor_si256(w, bias);
                weight = _mm256_add_epi32(weight, _mm256_madd_epi16(wb, ones));
                weightX = _mm256_add_epi32(weightX, _mm256_madd_epi16(wb, place));
                place = _mm256_add_epi16(place, sixteen);
            }
        }
        if constexpr (kStats) {
            sum64 = avx2Widen(sum, sum64);
            high64 = avx2Widen(high, high64);
            low64 = avx2Widen(low, low64);
        }
        if constexpr (kWeights) {
            // The (biased) weights times their column: times their place in
            // the piece, and the piece's first column times their sum.
            const __m256i start = _mm256_set1_epi64x(static_cast<long long>(x0));
            weightX64 = avx2Widen(weightX, weightX64);
            weightX64 =
                _mm256_add_epi64(weightX64, _mm256_mul_epi32(avx2Widen(weight, _mm256_setzero_si256()), start));
            weight64 = avx2Widen(weight, weight64);
        }
    }
    // Every word went in less 32768: 32768 for each back, and for the weights
    // times their column 32768 times the sum of the columns.
    const int64_t n = static_cast<int64_t>(done), back = 32768 * n;
    RowSums r{};
    if constexpr (kStats) {
        r.min = done ? avx2Lowest(mn) : row[0];
        r.max = done ? avx2Highest(mx) : row[0];
        r.sum = static_cast<uint64_t>(avx2Total64(sum64) + back);
        r.squares = (static_cast<uint64_t>(avx2Total64(high64) + back) << 16) +
                    static_cast<uint64_t>(avx2Total64(low64) + back);
    }
    if constexpr (kWeights) {
        r.weight = static_cast<uint64_t>(avx2Total64(weight64) + back);
        r.weightX = static_cast<uint64_t>(avx2Total64(weightX64) + 32768 * (n * (n - 1) / 2));
    }
    if (done < nx) {
        const PieceSums<uint16_t> t = smallPiece<uint16_t, kStats, kWeights, kColumns>(
            row + done, static_cast<unsigned>(nx - done), threshold, colSum + done, colWeight + done);
        r.min = done ? std::min(r.min, t.min) : t.min;
        r.max = done ? std::max(r.max, t.max) : t.max;
        r.sum += t.sum;
        r.squares += (static_cast<uint64_t>(t.squaresHigh) << 16) + t.squaresLow;
        r.weight += t.weight;
        r.weightX += t.weightX + done * static_cast<uint64_t>(t.weight);
    }
    return r;
}
#endif

} // namespace

// The loops compiled for each instruction set: everything a frame's
// measurement calls is inlined into these, so that the compiler vectorises it
// for that set.
struct BeamKernels {
    template <typename T> static void baseline(BeamStatistics &b, const T *data, const BeamStatistics::Settings &s)
    {
        b.run<BeamStatistics::Isa::Baseline>(data, s);
    }
#ifdef KX_BEAM_X86
    template <typename T>
    __attribute__((target("sse4.1"), flatten)) static void sse41(BeamStatistics &b, const T *data,
                                                                 const BeamStatistics::Settings &s)
    {
        b.run<BeamStatistics::Isa::SSE41>(data, s);
    }
    template <typename T>
    __attribute__((target("avx2"), flatten)) static void avx2(BeamStatistics &b, const T *data,
                                                              const BeamStatistics::Settings &s)
    {
        b.run<BeamStatistics::Isa::AVX2>(data, s);
    }
#endif
    template <typename T> static void dispatch(BeamStatistics &b, const T *data, const BeamStatistics::Settings &s)
    {
        switch (b.mIsa) {
#ifdef KX_BEAM_X86
        case BeamStatistics::Isa::AVX2: avx2(b, data, s); return;
        case BeamStatistics::Isa::SSE41: sse41(b, data, s); return;
#endif
        default: baseline(b, data, s); return;
        }
    }
};

bool BeamStatistics::isaSupported(Isa isa)
{
    switch (isa) {
    case Isa::Baseline: return true;
#ifdef KX_BEAM_X86
    case Isa::SSE41: __builtin_cpu_init(); return __builtin_cpu_supports("sse4.1");
    case Isa::AVX2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
#endif
    default: return false;
    }
}

BeamStatistics::Isa BeamStatistics::bestIsa()
{
    static const Isa best = isaSupported(Isa::AVX2)    ? Isa::AVX2
                            : isaSupported(Isa::SSE41) ? Isa::SSE41
                                                       : Isa::Baseline;
    return best;
}

const char *BeamStatistics::isaName(Isa isa)
{
    switch (isa) {
    case Isa::AVX2: return "avx2";
    case Isa::SSE41: return "sse4.1";
    default: return "baseline";
    }
}

bool BeamStatistics::useIsa(Isa isa)
{
    if (!isaSupported(isa))
        return false;
    mIsa = isa;
    return true;
}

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

    auto run = [&](auto *data) { BeamKernels::dispatch(*this, data, s); };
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

template <BeamStatistics::Isa I, typename T> void BeamStatistics::run(const T *data, const Settings &s)
{
    scan<I>(data, s);
    if (s.profiles)
        finishProfiles(data, s);
    if (s.histogram)
        histogramOf(data, s);
}

template <BeamStatistics::Isa I, typename T> void BeamStatistics::scan(const T *data, const Settings &s)
{
    constexpr bool small = isSmall<T>;
    constexpr bool isSigned = std::is_signed<T>::value;
    // Narrow sums cover a piece of a row, or a column over kColumnRows rows, and
    // stay within 31 bits; wide sums cover the frame. Narrow lanes are what
    // makes the loops vectorise well.
    using Narrow = std::conditional_t<small, std::conditional_t<isSigned, int32_t, uint32_t>, double>;
    using Wide = std::conditional_t<small, std::conditional_t<isSigned, int64_t, uint64_t>, double>;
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

    // The sums of one row, from either path.
    Wide rsum = 0, rw = 0;
    double rwx = 0;
    T rmin = data[0], rmax = data[0];
    auto smallRow = [&](auto stats, auto weights, auto columns, const T *row) {
        if constexpr (small) {
            constexpr bool kStats = decltype(stats)::value, kWeights = decltype(weights)::value,
                           kColumns = decltype(columns)::value;
#ifdef KX_BEAM_X86
            if constexpr (I == Isa::AVX2 && std::is_same<T, uint16_t>::value) {
                // The same integers as piece by piece below; rwx, a sum of
                // integers below 2^53 either way, the same double.
                const RowSums r = avx2Row<kStats, kWeights, kColumns>(row, nx, threshold, colSum, colWeight);
                rmin = r.min, rmax = r.max;
                rsum = r.sum, rw = r.weight;
                squares += r.squares;
                rwx = static_cast<double>(r.weightX);
                return;
            }
#endif
            rsum = rw = 0;
            rwx = 0;
            rmin = rmax = row[0];
            for (size_t x0 = 0; x0 < nx; x0 += kSmallPiece) {
                const unsigned len = static_cast<unsigned>(std::min(kSmallPiece, nx - x0));
                const PieceSums<T> p =
                    smallPiece<T, kStats, kWeights, kColumns>(row + x0, len, threshold, colSum + x0, colWeight + x0);
                rmin = std::min(rmin, p.min);
                rmax = std::max(rmax, p.max);
                rsum += static_cast<Wide>(p.sum);
                squares += (static_cast<Wide>(p.squaresHigh) << 16) + static_cast<Wide>(p.squaresLow);
                rw += static_cast<Wide>(p.weight);
                rwx += static_cast<double>(p.weightX) + static_cast<double>(x0) * static_cast<double>(p.weight);
            }
        }
    };
    using Yes = std::true_type;
    using No = std::false_type;

    for (size_t y = 0; y < ny; ++y) {
        const T *row = data + y * nx;
        if constexpr (small) {
            if (s.profiles)
                smallRow(Yes(), Yes(), Yes(), row);
            else if (wantStats && wantWeights)
                smallRow(Yes(), Yes(), No(), row);
            else if (wantStats)
                smallRow(Yes(), No(), No(), row);
            else if (wantWeights)
                smallRow(No(), Yes(), No(), row);
        }
        if constexpr (!small) {
            if (wantStats) {
                rmin = rmax = row[0];
                rsum = 0;
                for (size_t x0 = 0; x0 < nx; x0 += kPiece) {
                    const size_t len = std::min(kPiece, nx - x0);
                    const T *piece = row + x0;
                    T pmin = piece[0], pmax = piece[0];
                    Narrow psum = 0;
                    Wide psq = 0;
                    for (size_t i = 0; i < len; ++i) {
                        const T v = piece[i];
                        pmin = v < pmin ? v : pmin;
                        pmax = v > pmax ? v : pmax;
                        psum += static_cast<Narrow>(v);
                        psq += static_cast<Wide>(v) * static_cast<Wide>(v);
                    }
                    squares += psq;
                    rmin = std::min(rmin, pmin);
                    rmax = std::max(rmax, pmax);
                    rsum += static_cast<Wide>(psum);
                }
            }
            if (s.profiles)
                for (size_t x = 0; x < nx; ++x)
                    colSum[x] += static_cast<Narrow>(row[x]);
            if (wantWeights) {
                rw = 0;
                rwx = 0;
                for (size_t x0 = 0; x0 < nx; x0 += kWeightPiece) {
                    const unsigned len = static_cast<unsigned>(std::min(kWeightPiece, nx - x0));
                    const T *piece = row + x0;
                    Narrow *cw = colWeight + x0;
                    Narrow pw = 0, pwx = 0;
                    for (unsigned i = 0; i < len; ++i) {
                        const T v = piece[i];
                        const T w = v > threshold ? v : T(0);
                        cw[i] += w;
                        pw += w;
                        pwx += w * static_cast<Narrow>(i);
                    }
                    rw += pw;
                    rwx += pwx + static_cast<double>(x0) * pw;
                }
            }
        }
        if (wantStats) {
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
        if (wantWeights) {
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
    // (v - lo) * bins / (hi - lo), not times a precomputed bins / (hi - lo):
    // a value on a bin's edge then falls in that bin exactly, not one below.
    const double lo = s.histMin, hi = s.histMax, width = hi - lo, nbins = static_cast<double>(bins);
    std::fill(mHistogram.begin(), mHistogram.begin() + bins, 0.0);
    double below = 0, above = 0;
    auto binOf = [&](double v, double weight) {
        if (v < lo) {
            below += weight;
        } else if (v > hi) {
            above += weight;
        } else {
            const size_t bin = std::min(static_cast<size_t>(std::floor((v - lo) * nbins / width)), bins - 1);
            mHistogram[bin] += weight;
        }
    };
    if constexpr (isSmall<T>) {
        // Each value's bin from a table made once for these settings (with
        // below and above as two more bins), then one increment per pixel: the
        // same bins as value by value. Neighbouring pixels count in tables of
        // their own: equal values, the rule on a beam's background, would
        // otherwise each wait for the increment before.
        constexpr size_t values = size_t(1) << (8 * sizeof(T));
        constexpr int key = static_cast<int>(2 * sizeof(T)) + std::is_signed<T>::value;
        using Index = std::make_unsigned_t<T>;
        const uint32_t belowBin = static_cast<uint32_t>(bins), aboveBin = belowBin + 1;
        if (mBinOfKey != key || mBinOfMin != lo || mBinOfMax != hi || mBinOfSize != s.histSize) {
            if (mBinOf.size() < values)
                mBinOf.resize(values);
            for (size_t k = 0; k < values; ++k) {
                const double v = static_cast<double>(static_cast<T>(static_cast<Index>(k)));
                mBinOf[k] = v < lo   ? belowBin
                            : v > hi ? aboveBin
                                     : static_cast<uint32_t>(
                                           std::min(static_cast<size_t>(std::floor((v - lo) * nbins / width)), bins - 1));
            }
            mBinOfKey = key, mBinOfMin = lo, mBinOfMax = hi, mBinOfSize = s.histSize;
        }
        constexpr size_t lanes = 8;
        const size_t stride = bins + 2;
        if (mValueCounts.size() < lanes * stride)
            mValueCounts.resize(lanes * stride);
        std::fill(mValueCounts.begin(), mValueCounts.begin() + lanes * stride, 0u);
        uint32_t *counts = mValueCounts.data();
        const uint32_t *binOfValue = mBinOf.data();
        size_t i = 0;
        for (; i + lanes <= n; i += lanes)
            for (size_t l = 0; l < lanes; ++l)
                ++counts[l * stride + binOfValue[static_cast<Index>(data[i + l])]];
        for (; i < n; ++i)
            ++counts[binOfValue[static_cast<Index>(data[i])]];
        for (size_t k = 0; k < stride; ++k)
            for (size_t l = 1; l < lanes; ++l)
                counts[k] += counts[l * stride + k];
        for (size_t k = 0; k < bins; ++k)
            mHistogram[k] = counts[k];
        below = counts[belowBin];
        above = counts[aboveBin];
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
