// The 12-bit unpackers: every kernel against the pixel formulas, and the
// driver's virtual entry points.
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GenICamTestCamera.h"
#include "unpack12.h"

using namespace kxunpack;

namespace {

// The formulas, pixel pair by pixel pair.
std::vector<uint16_t> reference(Packing packing, int numPixels, bool leftShift,
                                const std::vector<uint8_t> &in, uint16_t fill)
{
    // The check keeps a negative count from being cast to a huge size. With an odd count the last
    // word keeps the fill, because the loop handles whole pairs only: 5 pixels give two pairs and
    // out[4] stays as it was.
    std::vector<uint16_t> out(static_cast<size_t>(numPixels > 0 ? numPixels : 0), fill);
    for (int k = 0; k < numPixels / 2; k++) {
        const unsigned b0 = in[3 * k], b1 = in[3 * k + 1], b2 = in[3 * k + 2];
        unsigned p0, p1;
        if (packing == Packing::Mono12p) {
            // The middle byte gives its low nibble to the first pixel as the high bits: AB CD EF
            // gives 0xAB + 256 * 0xD = 0xDAB, then 0xC + 16 * 0xEF = 0xEFC.
            p0 = b0 + 256 * (b1 & 0x0F);
            p1 = (b1 >> 4) + 16 * b2;
        } else {
            // Here the low nibble of the middle byte becomes the low bits of the first pixel: 16 *
            // 0xAB + 0xD = 0xABD. The second pixel has the same formula in both packings.
            p0 = 16 * b0 + (b1 & 0x0F);
            p1 = 16 * b2 + (b1 >> 4);
        }
        // Multiplying by 16 moves the 12 bits to the top of the word. The largest pixel, 0xFFF,
        // becomes 0xFFF0 and still fits.
        out[2 * k] = static_cast<uint16_t>(leftShift ? p0 * 16 : p0);
        out[2 * k + 1] = static_cast<uint16_t>(leftShift ? p1 * 16 : p1);
    }
    return out;
}

const Kernel kKernels[] = {Kernel::Scalar, Kernel::SSSE3, Kernel::AVX2};
const Packing kPackings[] = {Packing::Mono12p, Packing::Mono12Packed};

const char *packingName(Packing p) { return p == Packing::Mono12p ? "Mono12p" : "Mono12Packed"; }

// The expected words are written out by hand and do not come from reference(), so a mistake in the
// formulas cannot hide the same mistake in a kernel.
TEST(Unpack12, ByteExamples)
{
    struct Case {
        Packing packing;
        bool leftShift;
        uint16_t first, second;
    };
    const Case cases[] = {
        {Packing::Mono12p, false, 0xDAB, 0xEFC},
        {Packing::Mono12p, true, 0xDAB0, 0xEFC0},
        {Packing::Mono12Packed, false, 0xABD, 0xEFC},
        {Packing::Mono12Packed, true, 0xABD0, 0xEFC0},
    };
    // The example pair repeated, so that every kernel's vector loop sees it.
    std::vector<uint8_t> in;
    // 64 groups of three bytes make 192 bytes, which is exactly the 128 pixels requested below.
    for (int i = 0; i < 64; i++)
        in.insert(in.end(), {0xAB, 0xCD, 0xEF});
    for (Kernel kernel : kKernels) {
        if (!kernelSupported(kernel))
            continue;
        for (const Case &c : cases) {
            // No expected word is zero, so a word that a kernel leaves unwritten fails the
            // comparison.
            std::vector<uint16_t> out(128, 0);
            ASSERT_TRUE(unpack12With(kernel, c.packing, 128, c.leftShift, in.data(), out.data()));
            for (size_t i = 0; i < out.size(); i += 2) {
                ASSERT_EQ(out[i], c.first) << kernelName(kernel) << " " << packingName(c.packing)
                                           << " shift " << c.leftShift << " word " << i;
                ASSERT_EQ(out[i + 1], c.second) << kernelName(kernel) << " "
                                                << packingName(c.packing) << " word " << i + 1;
            }
        }
    }
}

TEST(Unpack12, EveryKernelMatchesTheFormulas)
{
    // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(12);
    // Tiny, odd, around the vector widths (8 and 16 pixels per step, two steps
    // unrolled) and a large one.
    std::vector<int> counts = {-1, 0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 15, 16, 17, 18, 19, 20, 21, 23,
                               24, 31, 32, 33, 34, 35, 36, 37, 47, 48, 49, 63, 64, 65, 66, 67, 96,
                               97, 1000, 1001, 4099, 65537};
    // Counts the kernels that really ran. Without the check at the end, a machine that skipped
    // them all would pass.
    int tested = 0;
    for (Kernel kernel : kKernels) {
        if (!kernelSupported(kernel)) {
            std::printf("kernel %s not supported here\n", kernelName(kernel));
            continue;
        }
        tested++;
        for (int n : counts) {
            // Exactly the bytes the pixel pairs need, so a kernel that reads
            // past them trips the address sanitizer.
            std::vector<uint8_t> in(static_cast<size_t>(3 * (n > 0 ? n / 2 : 0)));
            for (uint8_t &b : in)
                b = static_cast<uint8_t>(rng());
            for (Packing packing : kPackings) {
                for (bool leftShift : {false, true}) {
                    // Both vectors start with this value, so an odd last pixel must stay
                    // untouched. No pixel can equal it: an unshifted one has a zero top nibble and
                    // a shifted one a zero low nibble.
                    const uint16_t fill = 0xA5A5;
                    std::vector<uint16_t> expected = reference(packing, n, leftShift, in, fill);
                    std::vector<uint16_t> out(expected.size(), fill);
                    // The call must also succeed for -1 and 0 pixels, where both vectors are empty
                    // and data() may be null.
                    ASSERT_TRUE(unpack12With(kernel, packing, n, leftShift, in.data(), out.data()));
                    EXPECT_EQ(out, expected) << kernelName(kernel) << " " << packingName(packing)
                                             << " pixels " << n << " leftShift " << leftShift;
                }
            }
        }
    }
    EXPECT_GE(tested, 1);
}

// Streaming stores need an aligned output: the pairs before the first aligned
// one, an output that cannot be aligned at all (odd word) and the words around
// the frame, which must stay untouched.
TEST(Unpack12, StreamingStoresAtEveryOutputAlignment)
{
    std::mt19937 rng(34);
    const std::vector<int> counts = {2, 3, 15, 16, 17, 31, 32, 33, 47, 64, 65, 97, 1000, 1001, 4099};
    const uint16_t guard = 0x5A5A;
    for (Kernel kernel : kKernels) {
        if (!kernelSupported(kernel))
            continue;
        for (int n : counts) {
            std::vector<uint8_t> in(static_cast<size_t>(3 * (n / 2)));
            for (uint8_t &b : in)
                b = static_cast<uint8_t>(rng());
            for (Packing packing : kPackings) {
                std::vector<uint16_t> expected = reference(packing, n, true, in, guard);
                // Offsets count 16-bit words, so 0 to 17 covers each word position within a
                // 32-byte vector and goes two words beyond.
                for (size_t offset = 0; offset < 18; offset++) {
                    // 64-byte aligned storage, so that the offsets cover every
                    // alignment of the output.
                    std::vector<uint16_t> storage(static_cast<size_t>(n) + 64, guard);
                    uintptr_t address = reinterpret_cast<uintptr_t>(storage.data());
                    // Words from the start of the storage to the next 64-byte boundary. An address
                    // 16 bytes past one gives (64 - 16) / 2 = 24; the outer remainder turns 64
                    // into 0 when the address is already aligned. At most this is 31, and with
                    // offset 17 the frame starts at word 48, so at least 16 of the 64 spare words
                    // follow it.
                    size_t base = (64 - address % 64) % 64 / 2;
                    uint16_t *out = storage.data() + base + offset;
                    ASSERT_TRUE(unpack12With(kernel, packing, n, true, in.data(), out, Stores::Streaming));
                    std::vector<uint16_t> got(out, out + n);
                    EXPECT_EQ(got, expected) << kernelName(kernel) << " " << packingName(packing) << " pixels "
                                             << n << " output offset " << offset;
                    // Looks at the words before and after the frame. The unwritten last word of an
                    // odd count lies inside the frame and is covered by the comparison above.
                    for (size_t i = 0; i < storage.size(); i++) {
                        if (storage.data() + i < out || storage.data() + i >= out + n) {
                            ASSERT_EQ(storage[i], guard) << kernelName(kernel) << " wrote outside the frame, pixels "
                                                         << n << " output offset " << offset << " word " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(Unpack12, BestKernelIsSupported)
{
    EXPECT_TRUE(kernelSupported(bestKernel()));
    EXPECT_TRUE(kernelSupported(Kernel::Scalar));
}

// The first frames of a size are timed with each store in turn, from several
// threads at once: every frame is right whichever store it had, and the size
// ends up with a choice that later frames keep.
TEST(Unpack12, StoreChoiceMeasuredOnTheFirstFramesOfASize)
{
    const int numPixels = 600 * 1000 + 1; // 1.2 MB out: measured where AVX2 runs
    std::vector<uint8_t> in(3 * static_cast<size_t>(numPixels) / 2 + 1);
    std::mt19937 random(7);
    for (auto &b : in)
        b = static_cast<uint8_t>(random());
    const std::vector<uint16_t> expected = reference(Packing::Mono12p, numPixels, false, in, 0xFFFF);
    std::vector<std::vector<uint16_t>> outs(4);
    std::vector<std::thread> threads;
    std::vector<int> wrong(outs.size(), 0);
    for (size_t t = 0; t < outs.size(); t++)
        threads.emplace_back([&, t] {
            for (int frame = 0; frame < 5; frame++) {
                outs[t].assign(static_cast<size_t>(numPixels), 0xFFFF);
                unpack12(Packing::Mono12p, numPixels, false, in.data(), outs[t].data());
                wrong[t] += outs[t] != expected;
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(outs.size(), 0));
    EXPECT_TRUE(storesChosen(numPixels));
    const bool streaming = streamsOutput(numPixels);
    std::vector<uint16_t> out(static_cast<size_t>(numPixels), 0xFFFF);
    unpack12(Packing::Mono12p, numPixels, false, in.data(), out.data());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(streamsOutput(numPixels), streaming);
    if (bestKernel() != Kernel::AVX2) {
        EXPECT_FALSE(streaming);
    }
    // Small frames are never measured.
    EXPECT_TRUE(storesChosen(1000));
    EXPECT_FALSE(streamsOutput(1000));
}

// The driver's virtual operations use the same kernels.
TEST(Unpack12, DriverEntryPoints)
{
    // The camera is declared before the driver that is given it, so it is destroyed after the
    // driver.
    gctest::FakeCamera camera;
    gctest::TestDriver driver(gctest::uniquePortName("UNPACK"), camera);
    // Five pixels use two groups of three bytes. The seventh byte belongs to no whole pair, so
    // 0x99 must not show up and the fifth word must keep 0xFFFF.
    std::vector<uint8_t> in = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x99};
    std::vector<uint16_t> out(5, 0xFFFF);
    driver.decompressMono12p(5, false, in.data(), out.data());
    EXPECT_EQ(out, (std::vector<uint16_t>{0xDAB, 0xEFC, 0x412, 0x563, 0xFFFF}));
    // Refilled so that the second call cannot pass on words left by the first.
    out.assign(5, 0xFFFF);
    driver.decompressMono12Packed(5, true, in.data(), out.data());
    EXPECT_EQ(out, (std::vector<uint16_t>{0xABD0, 0xEFC0, 0x1240, 0x5630, 0xFFFF}));
}

} // namespace
