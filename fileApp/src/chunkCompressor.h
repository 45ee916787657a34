// Compression of one frame into one HDF5 chunk, in the formats HDF5's filters
// read back: deflate (zlib, filter 1), LZ4 (filter 32004, the layout of HDF5's
// LZ4 plugin) and Blosc (filter 32001, with LZ4 or Zstd inside and byte or bit
// shuffle). The writer stores the result with a direct chunk write, so the
// bytes must be exactly what the filter's decoder expects.
//
// One compressor belongs to one writer thread. Its output buffer and the
// coders' state are made once for a frame size (reserve) and reused for every
// frame after, so compressing allocates nothing in steady state (Zstd inside
// Blosc aside: libblosc makes a Zstd context per block). Blosc runs in
// libblosc's global context, two worker threads the process's writers share
// in turn.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

enum class ChunkCodec { None, Deflate, Lz4, BloscLz4, BloscZstd };
enum class ChunkShuffle { None, Byte, Bit };

struct ChunkCompression {
    ChunkCodec codec = ChunkCodec::None;
    // zlib's level for deflate (1 fastest .. 9 smallest), Blosc's for Blosc (1 .. 9).
    int level = 6;
    // Blosc only: elements regrouped by byte or by bit before compression.
    ChunkShuffle shuffle = ChunkShuffle::Bit;
};

// "none", "deflate", "lz4", "blosc-lz4", "blosc-zstd".
const char *chunkCodecName(ChunkCodec codec);
// False with a reason for a level outside 1..9 for deflate and Blosc, or a
// shuffle other than none for the codecs that have none.
bool checkCompression(const ChunkCompression &compression, std::string *error);

// The HDF5 filter a codec needs on the dataset: its id and client values; id 0
// for none.
struct ChunkFilter {
    int id = 0;
    std::vector<unsigned int> values;
};
// `elementSize` bytes per element, `chunkBytes` bytes per (uncompressed) chunk.
ChunkFilter chunkFilter(const ChunkCompression &compression, size_t elementSize, size_t chunkBytes);

class ChunkCompressor {
public:
    explicit ChunkCompressor(const ChunkCompression &compression);
    ~ChunkCompressor();
    ChunkCompressor(const ChunkCompressor &) = delete;
    ChunkCompressor &operator=(const ChunkCompressor &) = delete;

    // Prepares for chunks of `chunkBytes` bytes of `elementSize`-byte elements.
    // False with a reason when the compressor cannot be set up (e.g. libblosc
    // without Zstd, or a chunk too large for the codec).
    bool reserve(size_t chunkBytes, size_t elementSize, std::string *error);

    // Compresses `size` bytes (the reserved chunk size). *out points at the
    // chunk to store: `data` itself for none, else the compressor's buffer,
    // valid until the next call. False with a reason on a coder's failure.
    bool compress(const void *data, size_t size, const void **out, size_t *outSize, std::string *error);

    const ChunkCompression &compression() const { return mCompression; }

private:
    const ChunkCompression mCompression;
    size_t mChunkBytes = 0;
    size_t mElementSize = 1;
    std::vector<unsigned char> mBuffer;
    struct Deflate;
    std::unique_ptr<Deflate> mDeflate;
    std::vector<char> mLz4State;
};
