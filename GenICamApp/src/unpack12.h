// 12-bit packed monochrome to 16-bit words.
//
// Both packings carry two pixels in three bytes B0 B1 B2:
//   Mono12p (PFNC):                 p0 = B0 | (B1 & 0x0F) << 8,  p1 = B1 >> 4 | B2 << 4
//   Mono12Packed (GigE Vision):     p0 = B0 << 4 | (B1 & 0x0F),  p1 = B2 << 4 | B1 >> 4
// leftShift puts the 12 bits into bits 4..15 instead of 0..11. Only whole pairs
// are converted: an odd last pixel is left as it is.
//
// The kernel is chosen once per process from what the processor offers (AVX2,
// else SSSE3, else scalar); all kernels give the same words. The AVX2 kernel
// also has streaming stores, which go to memory without reading it first; which
// of the two stores is faster is measured on the first frames of each size (a
// power of two of output bytes, from 256 KiB: smaller ones store as usual) and
// kept for the process. Any thread, no lock.
#pragma once
#include <cstdint>

namespace kxunpack {

enum class Packing { Mono12p, Mono12Packed };
enum class Kernel { Scalar, SSSE3, AVX2 };
// Streaming: past the caches (the kernels that have such stores; the others
// store as usual).
enum class Stores { Cached, Streaming };

// The best kernel this processor runs.
Kernel bestKernel();
bool kernelSupported(Kernel kernel);
const char *kernelName(Kernel kernel);

// True when unpack12 has chosen streaming stores for numPixels pixels;
// storesChosen: the choice for that size is made (false while measuring).
bool streamsOutput(int numPixels);
bool storesChosen(int numPixels);
// Converts with the best kernel.
void unpack12(Packing packing, int numPixels, bool leftShift, const uint8_t *input,
              uint16_t *output);
// Converts with the given kernel; false (nothing written) when this processor
// cannot run it. For tests and benchmarks.
bool unpack12With(Kernel kernel, Packing packing, int numPixels, bool leftShift,
                  const uint8_t *input, uint16_t *output, Stores stores = Stores::Cached);

} // namespace kxunpack
