/*
 * Turns one uncompressed frame into the bytes of one HDF5 chunk, and describes the matching
 * dataset filter so that readers can undo it. chunkFilter and ChunkCompressor work from the same
 * ChunkCompression, and the filter values and the bytes must agree. reserve sizes the output
 * buffer and sets up the coder's state for one chunk size; compress then relies on both and
 * refuses a different size. Deflate and LZ4 state belongs to each compressor, while Blosc calls
 * from every compressor in the process take turns on one lock.
 */
#include "chunkCompressor.h"

#include <blosc.h>
#include <lz4.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace {

// The filter ids registered with The HDF Group for the plugins readers load.
const int kDeflateFilter = 1;
const int kLz4Filter = 32004;
const int kBloscFilter = 32001;

// Fills from the last byte backwards, taking the lowest eight bits each time, so the result
// doesn't depend on the host's byte order. 1000 in 4 bytes becomes 00 00 03 E8. Bits above the
// given width are dropped.
void putBigEndian(unsigned char *to, unsigned long long value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        to[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

bool isBlosc(ChunkCodec codec) { return codec == ChunkCodec::BloscLz4 || codec == ChunkCodec::BloscZstd; }

int bloscShuffle(ChunkShuffle shuffle)
{
    switch (shuffle) {
    case ChunkShuffle::Byte: return BLOSC_SHUFFLE;
    case ChunkShuffle::Bit: return BLOSC_BITSHUFFLE;
    default: return BLOSC_NOSHUFFLE;
    }
}

// libblosc 1.21 keeps its scratch blocks between calls only in its global
// context's worker threads: blosc_compress_ctx, and the global context run on
// one thread, take a block anew on every call. The global context is the
// process's, its settings separate calls: they are set and used under one lock,
// which every writer takes for the compression of a frame.
const int kBloscThreads = 2;

// A function-local static is constructed on first use, even when several threads arrive together,
// and gives all compressors the same mutex.
std::mutex &bloscLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

const char *chunkCodecName(ChunkCodec codec)
{
    switch (codec) {
    case ChunkCodec::None: return "none";
    case ChunkCodec::Deflate: return "deflate";
    case ChunkCodec::Lz4: return "lz4";
    case ChunkCodec::BloscLz4: return "blosc-lz4";
    case ChunkCodec::BloscZstd: return "blosc-zstd";
    }
    // Reached only by a value cast from outside the enum.
    return "?";
}

// The level is checked only for the codecs that use it: 0 or 10 is refused for deflate and Blosc
// but ignored for none and LZ4. *error is written only on failure.
bool checkCompression(const ChunkCompression &compression, std::string *error)
{
    const bool leveled = compression.codec == ChunkCodec::Deflate || isBlosc(compression.codec);
    if (leveled && (compression.level < 1 || compression.level > 9)) {
        *error = std::string(chunkCodecName(compression.codec)) + " level must be 1 to 9, not " +
                 std::to_string(compression.level);
        return false;
    }
    return true;
}

ChunkFilter chunkFilter(const ChunkCompression &compression, size_t elementSize, size_t chunkBytes)
{
    ChunkFilter filter;
    switch (compression.codec) {
    case ChunkCodec::None: break;
    case ChunkCodec::Deflate:
        filter.id = kDeflateFilter;
        filter.values = {static_cast<unsigned int>(compression.level)};
        break;
    case ChunkCodec::Lz4:
        // 0: the plugin's default block size (1 GiB), so a frame is one LZ4 block.
        filter.id = kLz4Filter;
        filter.values = {0};
        break;
    case ChunkCodec::BloscLz4:
    case ChunkCodec::BloscZstd:
        // The plugin's layout: its own version, Blosc's format, element size,
        // chunk bytes, then level, shuffle and compressor. Readers take the
        // compressor from each chunk's header; the rest documents the writer.
        filter.id = kBloscFilter;
        // Position gives each value its meaning, so the order must stay. Zstd at level 5 with bit
        // shuffle, 2-byte elements and 1000000-byte chunks gives 2, the format version, 2,
        // 1000000, 5, BLOSC_BITSHUFFLE, BLOSC_ZSTD.
        filter.values = {2,
                         BLOSC_VERSION_FORMAT,
                         static_cast<unsigned int>(elementSize),
                         static_cast<unsigned int>(chunkBytes),
                         static_cast<unsigned int>(compression.level),
                         static_cast<unsigned int>(bloscShuffle(compression.shuffle)),
                         static_cast<unsigned int>(compression.codec == ChunkCodec::BloscZstd ? BLOSC_ZSTD
                                                                                               : BLOSC_LZ4)};
        break;
    }
    return filter;
}

// Owns zlib's stream. `ready` is set only after deflateInit succeeds, so the destructor never ends
// a stream that was not set up. The value-initialised stream has null allocators, which selects
// zlib's own. zlib's state points back at the stream, so it must stay at one address; the heap
// object guarantees that.
struct ChunkCompressor::Deflate {
    z_stream stream{};
    bool ready = false;
    ~Deflate()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

ChunkCompressor::ChunkCompressor(const ChunkCompression &compression) : mCompression(compression) {}

// Defined here, where Deflate is complete, because unique_ptr needs the full type to delete it.
ChunkCompressor::~ChunkCompressor() = default;

// May be called again for another chunk size. compress needs an earlier call that returned true,
// since it uses the buffer and coder state without checking them.
bool ChunkCompressor::reserve(size_t chunkBytes, size_t elementSize, std::string *error)
{
    mChunkBytes = chunkBytes;
    mElementSize = elementSize ? elementSize : 1;
    switch (mCompression.codec) {
    case ChunkCodec::None:
        mBuffer.clear();
        mBuffer.shrink_to_fit();
        return true;
    case ChunkCodec::Deflate:
        // The level is constant for the compressor's life, so a later reserve keeps the stream and
        // only resizes the buffer.
        if (!mDeflate) {
            mDeflate = std::make_unique<Deflate>();
            if (deflateInit(&mDeflate->stream, mCompression.level) != Z_OK) {
                *error = "cannot set up deflate";
                mDeflate.reset();
                return false;
            }
            mDeflate->ready = true;
        }
        // deflateBound reads the stream's settings, so it has to follow deflateInit. The bound
        // lets compress finish in a single deflate call.
        mBuffer.resize(deflateBound(&mDeflate->stream, static_cast<uLong>(chunkBytes)));
        return true;
    case ChunkCodec::Lz4:
        if (chunkBytes > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
            *error = "a frame of " + std::to_string(chunkBytes) + " bytes is too large for LZ4";
            return false;
        }
        mLz4State.resize(static_cast<size_t>(LZ4_sizeofState()));
        // The plugin's header: original size (8 bytes) and block size (4), then
        // each block's compressed size (4) before its bytes.
        mBuffer.resize(12 + 4 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(chunkBytes))));
        return true;
    case ChunkCodec::BloscLz4:
    case ChunkCodec::BloscZstd: {
        const char *name = mCompression.codec == ChunkCodec::BloscZstd ? "zstd" : "lz4";
        if (blosc_compname_to_compcode(name) < 0) {
            *error = std::string("libblosc has no ") + name;
            return false;
        }
        if (chunkBytes > static_cast<size_t>(BLOSC_MAX_BUFFERSIZE)) {
            *error = "a frame of " + std::to_string(chunkBytes) + " bytes is too large for Blosc";
            return false;
        }
        // Blosc stores data it can't shrink behind its header, so the input size plus this
        // overhead is enough for any content.
        mBuffer.resize(chunkBytes + BLOSC_MAX_OVERHEAD);
        return true;
    }
    }
    return false;
}

bool ChunkCompressor::compress(const void *data, size_t size, const void **out, size_t *outSize,
                               std::string *error)
{
    if (size != mChunkBytes) {
        *error = "chunk of " + std::to_string(size) + " bytes, reserved for " + std::to_string(mChunkBytes);
        return false;
    }
    switch (mCompression.codec) {
    case ChunkCodec::None:
        *out = data;
        *outSize = size;
        return true;
    case ChunkCodec::Deflate: {
        z_stream &zs = mDeflate->stream;
        // Starts a new stream with the same level and memory, and sets total_out back to zero;
        // without it the finished stream of the previous frame could not be reused.
        deflateReset(&zs);
        zs.next_in = static_cast<Bytef *>(const_cast<void *>(data));
        zs.avail_in = static_cast<uInt>(size);
        zs.next_out = mBuffer.data();
        zs.avail_out = static_cast<uInt>(mBuffer.size());
        // With Z_FINISH only Z_STREAM_END means that all input was consumed and the trailer
        // written. Z_OK would mean the output space ran out.
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
            *error = std::string("deflate failed: ") + (zs.msg ? zs.msg : "output larger than its bound");
            return false;
        }
        *out = mBuffer.data();
        *outSize = zs.total_out;
        return true;
    }
    case ChunkCodec::Lz4: {
        unsigned char *p = mBuffer.data();
        putBigEndian(p, size, 8);
        // The block size is the whole chunk, so exactly one block follows the 12-byte header.
        putBigEndian(p + 8, size, 4);
        // Initialises the supplied state itself, so nothing carries over from the previous frame.
        // Output starts at 16, leaving bytes 12 to 15 for the block's size, known only afterwards.
        const int n = LZ4_compress_fast_extState(mLz4State.data(), static_cast<const char *>(data),
                                                 reinterpret_cast<char *>(p + 16), static_cast<int>(size),
                                                 static_cast<int>(mBuffer.size() - 16), 1);
        if (n <= 0) {
            *error = "LZ4 compression failed";
            return false;
        }
        size_t stored = static_cast<size_t>(n);
        // The plugin reads a block whose size equals the block size as stored raw.
        if (stored >= size) {
            // Overwrites the longer LZ4 output with the input. If 1000 bytes compress to 1007, the
            // block holds the 1000 raw bytes and the chunk is 1016 bytes long.
            std::memcpy(p + 16, data, size);
            stored = size;
        }
        putBigEndian(p + 12, stored, 4);
        *out = p;
        *outSize = 16 + stored;
        return true;
    }
    case ChunkCodec::BloscLz4:
    case ChunkCodec::BloscZstd: {
        // Holds the compressor's code first and the compressed size afterwards; a negative code
        // skips the compression and ends in the failure branch below.
        int n;
        {
            // Settings and compression stay under one lock, as another writer could otherwise
            // change the thread count or compressor in between.
            std::lock_guard<std::mutex> lock(bloscLock());
            blosc_init();
            blosc_set_nthreads(kBloscThreads);
            n = blosc_set_compressor(mCompression.codec == ChunkCodec::BloscZstd ? "zstd" : "lz4");
            if (n >= 0)
                n = blosc_compress(mCompression.level, bloscShuffle(mCompression.shuffle), mElementSize, size, data,
                                   mBuffer.data(), mBuffer.size());
        }
        if (n <= 0) {
            *error = "Blosc compression failed (" + std::to_string(n) + ")";
            return false;
        }
        *out = mBuffer.data();
        *outSize = static_cast<size_t>(n);
        return true;
    }
    }
    return false;
}
