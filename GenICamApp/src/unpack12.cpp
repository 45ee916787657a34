#include "unpack12.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#define KX_UNPACK_X86 1
#include <immintrin.h>
#endif

namespace kxunpack {
namespace {

// Whole pairs from pair index `first` on: the scalar reference and the tail of
// every SIMD kernel.
void scalarPairs(Packing packing, int first, int numPairs, unsigned shift, const uint8_t *input,
                 uint16_t *output)
{
    const uint8_t *in = input + 3 * static_cast<long>(first);
    uint16_t *out = output + 2 * static_cast<long>(first);
    if (packing == Packing::Mono12p) {
        for (int k = first; k < numPairs; k++, in += 3, out += 2) {
            out[0] = static_cast<uint16_t>((in[0] | (in[1] & 0x0F) << 8) << shift);
            out[1] = static_cast<uint16_t>((in[1] >> 4 | in[2] << 4) << shift);
        }
    } else {
        for (int k = first; k < numPairs; k++, in += 3, out += 2) {
            out[0] = static_cast<uint16_t>((in[0] << 4 | (in[1] & 0x0F)) << shift);
            out[1] = static_cast<uint16_t>((in[2] << 4 | in[1] >> 4) << shift);
        }
    }
}

#ifdef KX_UNPACK_X86
// Eight pixels from twelve bytes per 128-bit lane. The byte shuffle puts one
// 16-bit word per pixel into its lane that holds all of the pixel's bits:
//   Mono12p       even: B0 | B1 << 8   -> w & 0x0FFF
//                 odd:  B1 | B2 << 8   -> w >> 4
//   Mono12Packed  even: B1 | B0 << 8   -> (w >> 4 & 0x0FF0) | (w & 0x000F)
//                 odd:  B1 | B2 << 8   -> w >> 4
// so every kernel computes (w & keep) | (w >> 4 & keepShifted) per lane.
struct LaneMasks {
    int8_t shuffle[16];
    int16_t keep[8];
    int16_t keepShifted[8];
};

const LaneMasks kMono12pMasks = {
    {0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11},
    {0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0},
    {0, -1, 0, -1, 0, -1, 0, -1},
};
const LaneMasks kMono12PackedMasks = {
    {1, 0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11},
    {0x000F, 0, 0x000F, 0, 0x000F, 0, 0x000F, 0},
    {0x0FF0, -1, 0x0FF0, -1, 0x0FF0, -1, 0x0FF0, -1},
};

const LaneMasks &masksFor(Packing packing)
{
    return packing == Packing::Mono12p ? kMono12pMasks : kMono12PackedMasks;
}

__attribute__((target("ssse3"))) inline __m128i convert8(const uint8_t *in, __m128i shuffle,
                                                         __m128i keep, __m128i keepShifted,
                                                         __m128i count)
{
    __m128i w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), shuffle);
    __m128i v =
        _mm_or_si128(_mm_and_si128(w, keep), _mm_and_si128(_mm_srli_epi16(w, 4), keepShifted));
    return _mm_sll_epi16(v, count);
}

__attribute__((target("ssse3"))) void ssse3Kernel(Packing packing, int numPairs, unsigned shift,
                                                  const uint8_t *input, uint16_t *output, Stores)
{
    const LaneMasks &m = masksFor(packing);
    const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.shuffle));
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.keep));
    const __m128i keepShifted = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.keepShifted));
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    // A 16-byte load covers four pairs (12 bytes): it may run only while the
    // 4 bytes after the group are still inside the input.
    const long inputBytes = 3L * numPairs;
    long k = 0;
    for (; 3 * k + 12 + 16 <= inputBytes; k += 8) {
        const uint8_t *in = input + 3 * k;
        __m128i a = convert8(in, shuffle, keep, keepShifted, count);
        __m128i b = convert8(in + 12, shuffle, keep, keepShifted, count);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(output + 2 * k), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(output + 2 * k + 8), b);
    }
    for (; 3 * k + 16 <= inputBytes; k += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(output + 2 * k),
                         convert8(input + 3 * k, shuffle, keep, keepShifted, count));
    scalarPairs(packing, static_cast<int>(k), numPairs, shift, input, output);
}

// Sixteen pixels from 24 bytes: bytes 0..15 in the low lane, 12..27 in the high one.
// Streaming stores (to a 32-byte aligned `out`) bypass the caches.
template <bool streaming>
__attribute__((target("avx2"))) inline void convert16(const uint8_t *in, uint16_t *out,
                                                      const __m256i *consts, __m128i count)
{
    __m256i raw = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12)), 1);
    __m256i w = _mm256_shuffle_epi8(raw, consts[0]);
    __m256i v = _mm256_or_si256(_mm256_and_si256(w, consts[1]),
                                _mm256_and_si256(_mm256_srli_epi16(w, 4), consts[2]));
    if (streaming)
        _mm256_stream_si256(reinterpret_cast<__m256i *>(out), _mm256_sll_epi16(v, count));
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_sll_epi16(v, count));
}

template <bool streaming>
__attribute__((target("avx2"))) long avx2Loop(long k, long inputBytes, const uint8_t *input,
                                              uint16_t *output, const __m256i *consts,
                                              __m128i count)
{
    for (; 3 * k + 24 + 28 <= inputBytes; k += 16) {
        convert16<streaming>(input + 3 * k, output + 2 * k, consts, count);
        convert16<streaming>(input + 3 * k + 24, output + 2 * k + 16, consts, count);
    }
    for (; 3 * k + 28 <= inputBytes; k += 8)
        convert16<streaming>(input + 3 * k, output + 2 * k, consts, count);
    return k;
}

__attribute__((target("avx2"))) void avx2Kernel(Packing packing, int numPairs, unsigned shift,
                                                const uint8_t *input, uint16_t *output,
                                                Stores stores)
{
    const LaneMasks &m = masksFor(packing);
    const __m256i consts[3] = {
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(m.shuffle))),
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(m.keep))),
        _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.keepShifted))),
    };
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    const long inputBytes = 3L * numPairs;
    long k = 0;
    // A pair is 4 output bytes: whole pairs reach a 32-byte boundary only from a
    // 4-byte aligned start; otherwise the stores stay ordinary.
    const uintptr_t address = reinterpret_cast<uintptr_t>(output);
    if (stores == Stores::Streaming && address % 4 == 0) {
        long head = std::min<long>(static_cast<long>((32 - address % 32) % 32 / 4), numPairs);
        scalarPairs(packing, 0, static_cast<int>(head), shift, input, output);
        k = avx2Loop<true>(head, inputBytes, input, output, consts, count);
        // Streaming stores are weakly ordered: they are made visible before the
        // frame is handed on.
        _mm_sfence();
    } else {
        k = avx2Loop<false>(0, inputBytes, input, output, consts, count);
    }
    scalarPairs(packing, static_cast<int>(k), numPairs, shift, input, output);
}
#endif

void scalarKernel(Packing packing, int numPairs, unsigned shift, const uint8_t *input,
                  uint16_t *output, Stores)
{
    scalarPairs(packing, 0, numPairs, shift, input, output);
}

using KernelFn = void (*)(Packing, int, unsigned, const uint8_t *, uint16_t *, Stores);

KernelFn kernelFn(Kernel kernel)
{
    switch (kernel) {
#ifdef KX_UNPACK_X86
    case Kernel::AVX2:
        return avx2Kernel;
    case Kernel::SSSE3:
        return ssse3Kernel;
#endif
    default:
        return scalarKernel;
    }
}

void run(KernelFn fn, Packing packing, int numPixels, bool leftShift, const uint8_t *input,
         uint16_t *output, Stores stores)
{
    if (numPixels < 2)
        return;
    fn(packing, numPixels / 2, leftShift ? 4u : 0u, input, output, stores);
}

// Ordinary stores first read every output line into the cache; streaming
// stores do not, but leave the frame outside the caches. Which is faster for a
// frame depends on the machine (its caches, its memory, what else runs), not on
// a size rule: a rule on the last-level cache's size picked ordinary stores
// where they took 1.6 times a copy. So each size class (output bytes to the
// power of two below) times its first frames, alternating the two, and keeps
// the one whose best time is lower; frames small enough to stay in the
// per-core caches always store as usual.
constexpr long kAlwaysCached = 256L << 10;
constexpr int kTrialsEach = 3;

struct StoreChoice {
    std::atomic<int> claimed{0};  // trial frames handed out
    std::atomic<int> finished{0}; // trial frames timed
    std::atomic<long> best[2] = {{LONG_MAX}, {LONG_MAX}}; // ns, by Stores
    std::atomic<int> chosen{-1};  // a Stores, once decided
};
StoreChoice gChoices[64];

StoreChoice *choiceFor(long outputBytes)
{
    if (bestKernel() != Kernel::AVX2 || outputBytes < kAlwaysCached)
        return nullptr;
    return &gChoices[63 - __builtin_clzl(static_cast<unsigned long>(outputBytes))];
}

void keepBest(std::atomic<long> &best, long ns)
{
    long seen = best.load(std::memory_order_relaxed);
    while (ns < seen && !best.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

} // namespace

bool kernelSupported(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Scalar:
        return true;
#ifdef KX_UNPACK_X86
    case Kernel::SSSE3:
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3");
    case Kernel::AVX2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

Kernel bestKernel()
{
    static const Kernel best = kernelSupported(Kernel::AVX2)    ? Kernel::AVX2
                               : kernelSupported(Kernel::SSSE3) ? Kernel::SSSE3
                                                                : Kernel::Scalar;
    return best;
}

const char *kernelName(Kernel kernel)
{
    switch (kernel) {
    case Kernel::AVX2:
        return "avx2";
    case Kernel::SSSE3:
        return "ssse3";
    default:
        return "scalar";
    }
}

bool streamsOutput(int numPixels)
{
    const StoreChoice *choice = choiceFor(2L * numPixels);
    return choice && choice->chosen.load(std::memory_order_acquire) == static_cast<int>(Stores::Streaming);
}

bool storesChosen(int numPixels)
{
    const StoreChoice *choice = choiceFor(2L * numPixels);
    return !choice || choice->chosen.load(std::memory_order_acquire) >= 0;
}

void unpack12(Packing packing, int numPixels, bool leftShift, const uint8_t *input,
              uint16_t *output)
{
    static const KernelFn best = kernelFn(bestKernel());
    StoreChoice *choice = choiceFor(2L * numPixels);
    if (!choice) {
        run(best, packing, numPixels, leftShift, input, output, Stores::Cached);
        return;
    }
    int chosen = choice->chosen.load(std::memory_order_acquire);
    if (chosen >= 0) {
        run(best, packing, numPixels, leftShift, input, output, static_cast<Stores>(chosen));
        return;
    }
    int trial = choice->claimed.fetch_add(1, std::memory_order_relaxed);
    if (trial >= 2 * kTrialsEach) {
        // The last trials are still being timed on other threads.
        run(best, packing, numPixels, leftShift, input, output, Stores::Cached);
        return;
    }
    const Stores stores = trial % 2 ? Stores::Streaming : Stores::Cached;
    auto t0 = std::chrono::steady_clock::now();
    run(best, packing, numPixels, leftShift, input, output, stores);
    long ns = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    keepBest(choice->best[static_cast<int>(stores)], ns);
    if (choice->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == 2 * kTrialsEach) {
        // Ties go to ordinary stores, which leave the frame in the caches for its consumers.
        bool streaming = choice->best[1].load(std::memory_order_relaxed) < choice->best[0].load(std::memory_order_relaxed);
        choice->chosen.store(static_cast<int>(streaming ? Stores::Streaming : Stores::Cached), std::memory_order_release);
    }
}

bool unpack12With(Kernel kernel, Packing packing, int numPixels, bool leftShift,
                  const uint8_t *input, uint16_t *output, Stores stores)
{
    if (!kernelSupported(kernel))
        return false;
    run(kernelFn(kernel), packing, numPixels, leftShift, input, output, stores);
    return true;
}

} // namespace kxunpack
