// The numbers of a beam on a frame.
//
// One pass over the rows. For 8- and 16-bit pixels each piece of a row goes
// through one loop that keeps every sum the enabled groups need (extremes,
// sum, squares, weights above the threshold and their moment along the piece,
// column sums) in 32-bit lanes; the sums are integers, which the compiler may
// add in any order and so vectorises, and which are exact. The y terms come
// from the row sums, the x terms from the column sums. Other types are summed
// as doubles. With AVX2, rows of 8- and 16-bit pixels have loops written out
// with intrinsics that give the same integers.
#include "beamStatistics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <epicsEvent.h>
#include <epicsThread.h>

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

#ifdef KX_BEAM_X86
// The place of the first 16-bit `value` in a row that has it, 16 a compare.
__attribute__((target("avx2"))) size_t avx2FirstOf16(const uint16_t *row, size_t n, uint16_t value)
{
    const __m256i wanted = _mm256_set1_epi16(static_cast<short>(value));
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x));
        const unsigned equal = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, wanted)));
        if (equal != 0)
            return x + static_cast<size_t>(__builtin_ctz(equal)) / 2;
    }
    while (x < n && row[x] != value)
        ++x;
    return x;
}
#endif

// The place of the first `value` in a row that has it.
template <BeamStatistics::Isa I, typename T> size_t firstOf(const T *row, size_t n, T value)
{
#ifdef KX_BEAM_X86
    if constexpr (I == BeamStatistics::Isa::AVX2 && sizeof(T) == 2)
        return avx2FirstOf16(reinterpret_cast<const uint16_t *>(row), n, static_cast<uint16_t>(value));
#endif
    if constexpr (sizeof(T) == 1)
        return static_cast<size_t>(
            static_cast<const unsigned char *>(memchr(row, static_cast<unsigned char>(value), n)) -
            reinterpret_cast<const unsigned char *>(row));
    else
        return static_cast<size_t>(std::find(row, row + n, value) - row);
}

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

// Column sums of 8-bit pixels kept in 16-bit lanes, as many rows as they hold:
// 257 rows of 255 (65535), 256 rows of -128 (-32768).
template <typename T> constexpr size_t kColumnRows8 = std::is_signed<T>::value ? 256 : 257;
// Pieces of an 8-bit row: the weights of a piece summed in words stay within
// a signed word (64 vectors of two weights of 255 a word), and the 32-bit
// lanes' sums below 2^31 (the weights times their place: 64 vectors of two
// products of 510 and 2047 a lane).
constexpr size_t kPiece8 = 2048;

template <bool kSigned> KX_AVX2 __m256i avx2Words(__m128i bytes)
{
    return kSigned ? _mm256_cvtepi8_epi16(bytes) : _mm256_cvtepu8_epi16(bytes);
}

// The smallest of 32 unsigned bytes: once per row, which at 512 pixels is
// worth a few instructions more than a loop over the lanes would take.
KX_AVX2 uint8_t avx2LowestByte(__m256i bytes)
{
    __m128i m = _mm_min_epu8(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    m = _mm_min_epu8(m, _mm_srli_epi16(m, 8));
    m = _mm_minpos_epu16(_mm_and_si128(m, _mm_set1_epi16(0xff)));
    return static_cast<uint8_t>(_mm_cvtsi128_si32(m));
}

// The sums of a whole row of 8-bit pixels, exact.
template <typename T> struct RowSums8 {
    T min, max;
    int64_t sum, squares, weight, weightX; // weightX: the weights times their column
};

// smallPiece over a row of 8-bit pixels in AVX2, 32 pixels a vector: the
// vectoriser widens every pixel to 32 bits for each sum (8 a vector). Here the
// extremes are taken on the bytes, the sum with vpsadbw into 64-bit lanes
// (signed bytes with their sign bit flipped, 128 each taken back at the end),
// and the rest on the pixels widened once to words, in order: the squares and
// the weights' sum and moment along the piece with vpmaddwd into 32-bit lanes,
// the threshold as a word compare (every threshold fits a word, so none needs
// a case of its own), the column sums as words, which the caller flushes to
// its 32-bit sums before they overflow (kColumnRows8). All sums are exact and
// equal smallPiece's.
template <typename T, bool kStats, bool kWeights, bool kColumns>
__attribute__((target("avx2"))) RowSums8<T> avx2Row8(const T *__restrict row, size_t nx, int32_t threshold,
                                                     NarrowOf<T> *__restrict colSum,
                                                     NarrowOf<T> *__restrict colWeight,
                                                     uint16_t *__restrict colSum16,
                                                     uint16_t *__restrict colWeight16)
{
    constexpr bool isSigned = std::is_signed<T>::value;
    const size_t done = nx / 32 * 32;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(row);
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i above = _mm256_set1_epi16(static_cast<short>(threshold));
    const __m256i thirtyTwo = _mm256_set1_epi16(32);
    __m256i mn = isSigned ? _mm256_set1_epi8(127) : _mm256_set1_epi8(-1);
    __m256i mx = isSigned ? _mm256_set1_epi8(-128) : zero;
    __m256i sum64 = zero, squares64 = zero, weight64 = zero, weightX64 = zero;
    for (size_t x0 = 0; x0 < done; x0 += kPiece8) {
        const size_t end = std::min(done, x0 + kPiece8);
        __m256i squares = zero, weight = zero, weightX = zero, weightWords = zero, highWords = zero;
        __m256i place = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (size_t x = x0; x < end; x += 32) {
            const __m128i *at = reinterpret_cast<const __m128i *>(bytes + x);
            const __m256i low = avx2Words<isSigned>(_mm_loadu_si128(at));
            const __m256i high = avx2Words<isSigned>(_mm_loadu_si128(at + 1));
            if constexpr (kStats) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + x));
                if constexpr (isSigned) {
                    mn = _mm256_min_epi8(mn, v);
                    mx = _mm256_max_epi8(mx, v);
                    sum64 = _mm256_add_epi64(sum64, _mm256_sad_epu8(_mm256_xor_si256(v, flip), zero));
                } else {
                    mn = _mm256_min_epu8(mn, v);
                    mx = _mm256_max_epu8(mx, v);
                    sum64 = _mm256_add_epi64(sum64, _mm256_sad_epu8(v, zero));
                }
                squares = _mm256_add_epi32(
                    squares, _mm256_add_epi32(_mm256_madd_epi16(low, low), _mm256_madd_epi16(high, high)));
            }
            if constexpr (kColumns) {
                __m256i *columns = reinterpret_cast<__m256i *>(colSum16 + x);
                _mm256_storeu_si256(columns, _mm256_add_epi16(_mm256_loadu_si256(columns), low));
                _mm256_storeu_si256(columns + 1, _mm256_add_epi16(_mm256_loadu_si256(columns + 1), high));
            }
            if constexpr (kWeights) {
                const __m256i wLow = _mm256_and_si256(low, _mm256_cmpgt_epi16(low, above));
                const __m256i wHigh = _mm256_and_si256(high, _mm256_cmpgt_epi16(high, above));
                __m256i *weights = reinterpret_cast<__m256i *>(colWeight16 + x);
                _mm256_storeu_si256(weights, _mm256_add_epi16(_mm256_loadu_si256(weights), wLow));
                _mm256_storeu_si256(weights + 1, _mm256_add_epi16(_mm256_loadu_si256(weights + 1), wHigh));
                // The upper half's places are the lower half's plus 16: both
                // halves times the lower places, and 16 times the upper
                // half's weights once a piece.
                const __m256i both = _mm256_add_epi16(wLow, wHigh);
                weightWords = _mm256_add_epi16(weightWords, both);
                highWords = _mm256_add_epi16(highWords, wHigh);
                weightX = _mm256_add_epi32(weightX, _mm256_madd_epi16(both, place));
                place = _mm256_add_epi16(place, thirtyTwo);
            }
        }
        if constexpr (kStats)
            squares64 = avx2Widen(squares, squares64);
        if constexpr (kWeights) {
            weight = _mm256_madd_epi16(weightWords, ones);
            weightX = _mm256_add_epi32(weightX, _mm256_slli_epi32(_mm256_madd_epi16(highWords, ones), 4));
            // The weights times their column: times their place in the
            // piece, and the piece's first column times their sum.
            const __m256i start = _mm256_set1_epi64x(static_cast<long long>(x0));
            weightX64 = avx2Widen(weightX, weightX64);
            weightX64 =
                _mm256_add_epi64(weightX64, _mm256_mul_epi32(avx2Widen(weight, _mm256_setzero_si256()), start));
            weight64 = avx2Widen(weight, weight64);
        }
    }
    RowSums8<T> r{};
    if constexpr (kStats) {
        // Signed bytes with their sign bit flipped compare as unsigned ones;
        // the largest is the smallest of the complements.
        const __m256i order = isSigned ? flip : zero;
        const uint8_t lowest = avx2LowestByte(_mm256_xor_si256(mn, order));
        const uint8_t highest = static_cast<uint8_t>(
            ~avx2LowestByte(_mm256_xor_si256(mx, _mm256_xor_si256(order, _mm256_set1_epi8(-1)))));
        r.min = done ? static_cast<T>(lowest ^ (isSigned ? 0x80 : 0)) : row[0];
        r.max = done ? static_cast<T>(highest ^ (isSigned ? 0x80 : 0)) : row[0];
        r.sum = avx2Total64(sum64) - (isSigned ? 128 * static_cast<int64_t>(done) : 0);
        r.squares = avx2Total64(squares64);
    }
    if constexpr (kWeights) {
        r.weight = avx2Total64(weight64);
        r.weightX = avx2Total64(weightX64);
    }
    if (done < nx) {
        const PieceSums<T> t = smallPiece<T, kStats, kWeights, kColumns>(
            row + done, static_cast<unsigned>(nx - done), threshold, colSum + done, colWeight + done);
        r.min = done ? std::min(r.min, t.min) : t.min;
        r.max = done ? std::max(r.max, t.max) : t.max;
        r.sum += t.sum;
        r.squares += t.squaresLow;
        r.weight += t.weight;
        r.weightX += t.weightX + static_cast<int64_t>(done) * t.weight;
    }
    return r;
}

// The 16-bit column sums of 8-bit pixels into the 32-bit ones, and cleared.
template <typename T>
__attribute__((target("avx2"))) void avx2FlushColumns8(size_t n, uint16_t *__restrict from,
                                                       NarrowOf<T> *__restrict into)
{
    using Word = std::conditional_t<std::is_signed<T>::value, int16_t, uint16_t>;
    for (size_t x = 0; x < n; ++x)
        into[x] += static_cast<NarrowOf<T>>(static_cast<Word>(from[x]));
    std::fill(from, from + n, uint16_t(0));
}
#endif

} // namespace

// The helper threads of a split frame, each waiting on an event of its own
// between frames: a frame costs each helper one wake-up and the caller at
// most one, and nothing spins.
class BeamWorkers {
public:
    using Job = void (*)(void *context, size_t part);

    explicit BeamWorkers(size_t helpers)
    {
        mHelpers.reserve(helpers);
        for (size_t i = 0; i < helpers; ++i) {
            mHelpers.push_back(std::make_unique<Helper>());
            Helper &h = *mHelpers.back();
            h.thread = std::thread([this, &h, i] { serve(h, i + 1); });
        }
    }
    ~BeamWorkers()
    {
        mQuit.store(true);
        for (auto &h : mHelpers)
            h->go.signal();
        for (auto &h : mHelpers)
            h->thread.join();
    }
    BeamWorkers(const BeamWorkers &) = delete;
    BeamWorkers &operator=(const BeamWorkers &) = delete;

    // job(context, 0) on the calling thread, parts 1 .. parts - 1 on helpers;
    // back when every part is done.
    void run(size_t parts, Job job, void *context)
    {
        const size_t helpers = std::min(parts, mHelpers.size() + 1) - 1;
        // Read by the helpers after their event, which orders these writes
        // before them; written again only after every helper has reported.
        mJob = job;
        mContext = context;
        mLeft.store(helpers, std::memory_order_release);
        for (size_t i = 0; i < helpers; ++i)
            mHelpers[i]->go.signal();
        job(context, 0);
        if (helpers > 0)
            mDone.wait();
    }

private:
    struct Helper {
        epicsEvent go;
        std::thread thread;
    };
    void serve(Helper &h, size_t part)
    {
        for (;;) {
            h.go.wait();
            if (mQuit.load())
                return;
            mJob(mContext, part);
            if (mLeft.fetch_sub(1, std::memory_order_acq_rel) == 1)
                mDone.signal();
        }
    }

    std::vector<std::unique_ptr<Helper>> mHelpers;
    std::atomic<bool> mQuit{false};
    std::atomic<size_t> mLeft{0};
    epicsEvent mDone;
    Job mJob = nullptr;
    void *mContext = nullptr;
};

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
    // A share of a frame, compiled as run<I> is.
    template <typename T> static void baselinePart(void *b, size_t part)
    {
        BeamStatistics::runPart<BeamStatistics::Isa::Baseline, T>(b, part);
    }
#ifdef KX_BEAM_X86
    template <typename T> __attribute__((target("sse4.1"), flatten)) static void sse41Part(void *b, size_t part)
    {
        BeamStatistics::runPart<BeamStatistics::Isa::SSE41, T>(b, part);
    }
    template <typename T> __attribute__((target("avx2"), flatten)) static void avx2Part(void *b, size_t part)
    {
        BeamStatistics::runPart<BeamStatistics::Isa::AVX2, T>(b, part);
    }
#endif
    template <BeamStatistics::Isa I, typename T> static BeamWorkers::Job partJob()
    {
#ifdef KX_BEAM_X86
        if constexpr (I == BeamStatistics::Isa::AVX2)
            return &avx2Part<T>;
        if constexpr (I == BeamStatistics::Isa::SSE41)
            return &sse41Part<T>;
#endif
        return &baselinePart<T>;
    }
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

BeamStatistics::BeamStatistics() : mParts(1) {}

BeamStatistics::~BeamStatistics() = default;

int BeamStatistics::maxThreads() { return std::max(1, epicsThreadGetCPUs()); }

bool BeamStatistics::setThreads(int threads)
{
    if (threads < 1 || threads > maxThreads())
        return false;
    if (threads == mThreads)
        return true;
    mWorkers.reset();
    if (threads > 1)
        mWorkers = std::make_unique<BeamWorkers>(static_cast<size_t>(threads - 1));
    mParts.resize(static_cast<size_t>(threads));
    mThreads = threads;
    return true;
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
    grow(mRowWeightX, ny);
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
    const size_t nx = mNx, ny = mNy;
    // Wide and floating types are summed as doubles, whose sums would change
    // in their last bits with the order: those stay on this thread.
    const size_t parts =
        isSmall<T>
            ? std::max<size_t>(1, std::min({static_cast<size_t>(mThreads), ny, nx * ny / mMinimumShare}))
            : 1;
    for (size_t k = 0; k < parts; ++k) {
        Part &p = mParts[k];
        p.y0 = ny * k / parts;
        p.y1 = ny * (k + 1) / parts;
        if constexpr (isSmall<T>) {
            if (p.narrow.size() < 2 * nx)
                p.narrow.resize(2 * nx);
            if (sizeof(T) == 1 && p.narrow16.size() < 2 * nx)
                p.narrow16.resize(2 * nx);
            if (p.colSum.size() < nx) {
                p.colSum.resize(nx);
                p.colWeight.resize(nx);
            }
        }
    }
    mPartsUsed = parts;
    if constexpr (isSmall<T>)
        if (s.histogram)
            prepareHistogram<T>(s);
    mJobData = data;
    mJobSettings = &s;
    const BeamWorkers::Job job = BeamKernels::partJob<I, T>();
    if (parts > 1)
        mWorkers->run(parts, job, this);
    else
        job(this, 0);
    combine<T>(s);
    if (s.profiles)
        finishProfiles(data, s);
    if (s.histogram)
        histogramOf(data, s);
}

template <BeamStatistics::Isa I, typename T> void BeamStatistics::runPart(void *self, size_t part)
{
    auto &b = *static_cast<BeamStatistics *>(self);
    const T *data = static_cast<const T *>(b.mJobData);
    const Settings &s = *b.mJobSettings;
    Part &p = b.mParts[part];
    b.scanRows<I>(data, s, p);
    if constexpr (isSmall<T>)
        if (s.histogram)
            b.countRows(data, s, p);
}

template <BeamStatistics::Isa I, typename T> void BeamStatistics::scanRows(const T *data, const Settings &s, Part &p)
{
    constexpr bool small = isSmall<T>;
    constexpr bool isSigned = std::is_signed<T>::value;
    // Narrow sums cover a piece of a row, or a column over kColumnRows rows, and
    // stay within 31 bits; wide sums cover the share. Narrow lanes are what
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

    const size_t nx = mNx, ny = mNy, y0 = p.y0, y1 = p.y1;
    const bool wantStats = s.statistics || s.profiles;
    const bool wantWeights = s.centroid || s.profiles;
    Narrow *colSum = nullptr, *colWeight = nullptr;
    if constexpr (small) {
        colSum = reinterpret_cast<Narrow *>(p.narrow.data());
        colWeight = colSum + nx;
        std::fill(p.colSum.begin(), p.colSum.begin() + nx, 0);
        std::fill(p.colWeight.begin(), p.colWeight.begin() + nx, 0);
    } else {
        colSum = mColSum.data();
        colWeight = mColWeight.data();
    }
    if (s.profiles)
        std::fill(colSum, colSum + nx, Narrow(0));
    if (wantWeights)
        std::fill(colWeight, colWeight + nx, Narrow(0));
    // 8-bit pixels in AVX2: the column sums in 16-bit lanes first.
    constexpr bool words = small && sizeof(T) == 1 && I == Isa::AVX2;
    uint16_t *colSum16 = nullptr, *colWeight16 = nullptr;
    if constexpr (words) {
        colSum16 = p.narrow16.data();
        colWeight16 = colSum16 + nx;
        std::fill(colSum16, colSum16 + 2 * nx, uint16_t(0));
    }
    auto flushWords = [&] {
#ifdef KX_BEAM_X86
        if constexpr (words) {
            avx2FlushColumns8<T>(nx, colSum16, colSum);
            avx2FlushColumns8<T>(nx, colWeight16, colWeight);
        }
#endif
    };
    auto flushColumns = [&] {
        flushWords();
        if constexpr (small) {
            for (size_t x = 0; x < nx; ++x) {
                p.colSum[x] += colSum[x];
                p.colWeight[x] += colWeight[x];
                colSum[x] = colWeight[x] = 0;
            }
        }
    };

    const size_t b = static_cast<size_t>(std::max(s.bgdWidth, 0));
    Wide total = 0, squares = 0;
    double bgdSum = 0.0;
    size_t bgdCount = 0;
    const T *first = data + y0 * nx;
    T minV = first[0], maxV = first[0];
    size_t minAt = y0 * nx, maxAt = y0 * nx;

    // The sums of one row, from either path.
    Wide rsum = 0, rw = 0;
    double rwx = 0;
    T rmin = first[0], rmax = first[0];
    auto smallRow = [&](auto stats, auto weights, auto columns, const T *row) {
        if constexpr (small) {
            constexpr bool kStats = decltype(stats)::value, kWeights = decltype(weights)::value,
                           kColumns = decltype(columns)::value;
#ifdef KX_BEAM_X86
            if constexpr (I == Isa::AVX2 && sizeof(T) == 1) {
                const RowSums8<T> r = avx2Row8<T, kStats, kWeights, kColumns>(
                    row, nx, threshold, colSum, colWeight, colSum16, colWeight16);
                rmin = r.min, rmax = r.max;
                rsum = static_cast<Wide>(r.sum), rw = static_cast<Wide>(r.weight);
                squares += static_cast<Wide>(r.squares);
                rwx = static_cast<double>(r.weightX);
                return;
            }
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
                const PieceSums<T> ps =
                    smallPiece<T, kStats, kWeights, kColumns>(row + x0, len, threshold, colSum + x0, colWeight + x0);
                rmin = std::min(rmin, ps.min);
                rmax = std::max(rmax, ps.max);
                rsum += static_cast<Wide>(ps.sum);
                squares += (static_cast<Wide>(ps.squaresHigh) << 16) + static_cast<Wide>(ps.squaresLow);
                rw += static_cast<Wide>(ps.weight);
                rwx += static_cast<double>(ps.weightX) + static_cast<double>(x0) * static_cast<double>(ps.weight);
            }
        }
    };
    using Yes = std::true_type;
    using No = std::false_type;

    for (size_t y = y0; y < y1; ++y) {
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
            // The first pixel of a new extreme, in row order: on a beam the
            // maximum rises row after row up to its centre, so this is no
            // rare case.
            if (rmin < minV || y == y0)
                minAt = y * nx + firstOf<I>(row, nx, rmin);
            if (rmax > maxV || y == y0)
                maxAt = y * nx + firstOf<I>(row, nx, rmax);
            minV = std::min(minV, rmin);
            maxV = std::max(maxV, rmax);
            total += rsum;
            mRowSum[y] = static_cast<double>(rsum);
            if (b > 0) {
                if (y < b || y + b >= ny || 2 * b >= nx) {
                    bgdSum += static_cast<double>(rsum);
                    bgdCount += nx;
                } else {
                    if constexpr (small) {
                        // An integer per row: the same exact sum as pixel by
                        // pixel in doubles, without a chain of double adds
                        // through memory in the row loop.
                        Wide edges = 0;
                        for (size_t x = 0; x < b; ++x)
                            edges += static_cast<Wide>(row[x]) + static_cast<Wide>(row[nx - 1 - x]);
                        bgdSum += static_cast<double>(edges);
                    } else {
                        for (size_t x = 0; x < b; ++x)
                            bgdSum += static_cast<double>(row[x]) + static_cast<double>(row[nx - 1 - x]);
                    }
                    bgdCount += 2 * b;
                }
            }
        }
        if (wantWeights) {
            mRowWeight[y] = static_cast<double>(rw);
            mRowWeightX[y] = rwx;
        }
        if ((y - y0 + 1) % kColumnRows == 0)
            flushColumns();
#ifdef KX_BEAM_X86
        else if (words && (y - y0 + 1) % kColumnRows8<T> == 0)
            flushWords();
#endif
    }
    flushColumns();

    if constexpr (small) {
        p.totalInt = static_cast<uint64_t>(total);
        p.squaresInt = static_cast<uint64_t>(squares);
    } else {
        p.total = total;
        p.squares = squares;
    }
    p.minV = static_cast<double>(minV);
    p.maxV = static_cast<double>(maxV);
    p.minAt = minAt, p.maxAt = maxAt;
    p.bgdSum = bgdSum, p.bgdCount = bgdCount;
}

// The shares' sums into the frame's values. Integers are exact in any order,
// the extremes are the first in row order as the shares are in row order, and
// the moments along Y are summed row by row as one thread would.
template <typename T> void BeamStatistics::combine(const Settings &s)
{
    constexpr bool small = isSmall<T>;
    using Wide = std::conditional_t<small, std::conditional_t<std::is_signed<T>::value, int64_t, uint64_t>, double>;
    const size_t nx = mNx, ny = mNy;
    const bool wantStats = s.statistics || s.profiles;
    const bool wantWeights = s.centroid || s.profiles;
    Values &r = mValues;
    const double count = static_cast<double>(nx) * static_cast<double>(ny);
    if (wantStats) {
        Wide total = 0, squares = 0;
        double bgdSum = 0;
        size_t bgdCount = 0;
        const Part &p0 = mParts[0];
        double minV = p0.minV, maxV = p0.maxV;
        size_t minAt = p0.minAt, maxAt = p0.maxAt;
        for (size_t k = 0; k < mPartsUsed; ++k) {
            const Part &p = mParts[k];
            if constexpr (small) {
                total = static_cast<Wide>(static_cast<uint64_t>(total) + p.totalInt);
                squares = static_cast<Wide>(static_cast<uint64_t>(squares) + p.squaresInt);
            } else {
                total += p.total;
                squares += p.squares;
            }
            if (p.minV < minV)
                minV = p.minV, minAt = p.minAt;
            if (p.maxV > maxV)
                maxV = p.maxV, maxAt = p.maxAt;
            bgdSum += p.bgdSum;
            bgdCount += p.bgdCount;
        }
        r.min = minV;
        r.max = maxV;
        r.minX = minAt % nx, r.minY = minAt / nx;
        r.maxX = maxAt % nx, r.maxY = maxAt / nx;
        r.total = static_cast<double>(total);
        r.mean = r.total / count;
        r.sigma = std::sqrt(std::max(0.0, static_cast<double>(squares) / count - r.mean * r.mean));
        r.net = bgdCount > 0 ? r.total - bgdSum / static_cast<double>(bgdCount) * count : r.total;
    }
    if constexpr (small) {
        if (wantWeights) {
            std::copy(mParts[0].colSum.begin(), mParts[0].colSum.begin() + nx, mColSumInt.begin());
            std::copy(mParts[0].colWeight.begin(), mParts[0].colWeight.begin() + nx, mColWeightInt.begin());
            for (size_t k = 1; k < mPartsUsed; ++k)
                for (size_t x = 0; x < nx; ++x) {
                    mColSumInt[x] += mParts[k].colSum[x];
                    mColWeightInt[x] += mParts[k].colWeight[x];
                }
        }
    }
    if (wantWeights) {
        double wTotal = 0, wy = 0, wyy = 0, wxy = 0;
        for (size_t y = 0; y < ny; ++y) {
            const double w = mRowWeight[y], fy = static_cast<double>(y);
            wTotal += w;
            wy += w * fy;
            wyy += w * fy * fy;
            wxy += mRowWeightX[y] * fy;
        }
        double wx = 0, wxx = 0;
        for (size_t x = 0; x < nx; ++x) {
            double w;
            if constexpr (small)
                w = static_cast<double>(mColWeightInt[x]);
            else
                w = mColWeight[x];
            const double fx = static_cast<double>(x);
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
    if constexpr (small)
        if (s.profiles)
            for (size_t x = 0; x < nx; ++x)
                mColSum[x] = static_cast<double>(mColSumInt[x]);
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

namespace {
// Neighbouring pixels count in tables of their own: equal values, the rule on
// a beam's background, would otherwise each wait for the increment before.
constexpr size_t kCountLanes = 8;

// The counts of one table: of each value for 8-bit pixels, mapped to their
// bins once at the end, which takes the bin lookup out of the per-pixel loop;
// of each bin, with below and above, for 16-bit ones, whose 65536 values a
// table each would not stay in the core's first cache.
template <typename T> size_t countStride(const BeamStatistics::Settings &s)
{
    return sizeof(T) == 1 ? 256 : static_cast<size_t>(s.histSize) + 2;
}
} // namespace

// Small integer types: each value's bin from a table made once for these
// settings (with below and above as two more bins), then one increment per
// pixel: the same bins as value by value.
template <typename T> void BeamStatistics::prepareHistogram(const Settings &s)
{
    const size_t bins = static_cast<size_t>(s.histSize);
    const double lo = s.histMin, hi = s.histMax, width = hi - lo, nbins = static_cast<double>(bins);
    constexpr size_t values = size_t(1) << (8 * sizeof(T));
    constexpr int key = static_cast<int>(2 * sizeof(T)) + std::is_signed<T>::value;
    using Index = std::make_unsigned_t<T>;
    const uint32_t belowBin = static_cast<uint32_t>(bins), aboveBin = belowBin + 1;
    if (mBinOfKey != key || mBinOfMin != lo || mBinOfMax != hi || mBinOfSize != s.histSize) {
        if (mBinOf.size() < values)
            mBinOf.resize(values);
        for (size_t k = 0; k < values; ++k) {
            const double v = static_cast<double>(static_cast<T>(static_cast<Index>(k)));
            // (v - lo) * bins / (hi - lo), not times a precomputed bins / (hi -
            // lo): a value on a bin's edge then falls in that bin exactly.
            mBinOf[k] = v < lo   ? belowBin
                        : v > hi ? aboveBin
                                 : static_cast<uint32_t>(
                                       std::min(static_cast<size_t>(std::floor((v - lo) * nbins / width)), bins - 1));
        }
        mBinOfKey = key, mBinOfMin = lo, mBinOfMax = hi, mBinOfSize = s.histSize;
    }
    const size_t stride = countStride<T>(s);
    for (size_t k = 0; k < mPartsUsed; ++k)
        if (mParts[k].counts.size() < kCountLanes * stride)
            mParts[k].counts.resize(kCountLanes * stride);
}

template <typename T> void BeamStatistics::countRows(const T *data, const Settings &s, Part &p)
{
    using Index = std::make_unsigned_t<T>;
    const size_t stride = countStride<T>(s);
    std::fill(p.counts.begin(), p.counts.begin() + kCountLanes * stride, 0u);
    uint32_t *counts = p.counts.data();
    const size_t n = (p.y1 - p.y0) * mNx;
    const T *pixels = data + p.y0 * mNx;
    const uint32_t *binOfValue = mBinOf.data();
    auto slot = [binOfValue](T v) -> size_t {
        if constexpr (sizeof(T) == 1) {
            static_cast<void>(binOfValue); // 8-bit pixels count their values
            return static_cast<Index>(v);
        } else {
            return binOfValue[static_cast<Index>(v)];
        }
    };
    size_t i = 0;
    for (; i + kCountLanes <= n; i += kCountLanes)
        for (size_t l = 0; l < kCountLanes; ++l)
            ++counts[l * stride + slot(pixels[i + l])];
    for (; i < n; ++i)
        ++counts[slot(pixels[i])];
}

template <typename T> void BeamStatistics::histogramOf(const T *data, const Settings &s)
{
    const size_t bins = static_cast<size_t>(s.histSize);
    const size_t n = mNx * mNy;
    const double lo = s.histMin, hi = s.histMax, width = hi - lo, nbins = static_cast<double>(bins);
    std::fill(mHistogram.begin(), mHistogram.begin() + bins, 0.0);
    double below = 0, above = 0;
    if constexpr (isSmall<T>) {
        // The shares' tables added up, value by value into their bins for
        // 8-bit pixels: integers, exact in doubles, as bin by bin.
        const size_t stride = countStride<T>(s);
        for (size_t k = 0; k < stride; ++k) {
            uint64_t count = 0;
            for (size_t part = 0; part < mPartsUsed; ++part)
                for (size_t l = 0; l < kCountLanes; ++l)
                    count += mParts[part].counts[l * stride + k];
            const size_t bin = sizeof(T) == 1 ? mBinOf[k] : k;
            if (bin < bins)
                mHistogram[bin] += static_cast<double>(count);
            else if (bin == bins)
                below += static_cast<double>(count);
            else
                above += static_cast<double>(count);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const double v = static_cast<double>(data[i]);
            if (v < lo)
                below += 1.0;
            else if (v > hi)
                above += 1.0;
            else
                mHistogram[std::min(static_cast<size_t>(std::floor((v - lo) * nbins / width)), bins - 1)] += 1.0;
        }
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
