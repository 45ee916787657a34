// The HDF5 stack writer against real readers: every codec and frame kind read
// back by h5py (and h5dump) with HDF5's default filter plugins, a reader
// following the file while it grows, and the failures that must leave the
// files on disk as they were or readable up to the last frame written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NDArray.h"
#include "hdf5StackFile.h"

namespace {

struct Command {
    int status;
    std::string output;
};

Command run(const std::string &command)
{
    Command result{-1, ""};
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

std::string reader(const std::string &args) { return std::string("/usr/bin/python3 ") + KX_STACK_READER + " " + args; }

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/kx-stack-XXXXXX";
        mPath = mkdtemp(name);
    }
    ~TempDir() { run("rm -rf " + mPath); }
    const std::string &path() const { return mPath; }
    std::string file(const std::string &name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Frame k as stackReader.py expects it (see there).
template <typename T> void fillPattern(NDArray *a, int k)
{
    T *p = static_cast<T *>(a->pData);
    const size_t n = a->dataSize / sizeof(T);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<T>((31 * k + 7 * static_cast<long long>(i)) % 251);
}

struct FrameKind {
    const char *name;
    std::vector<size_t> dims; // NDArray order: fastest first
    NDDataType_t type;
    const char *shape;        // as h5py shows one frame
    const char *dtype;
};

NDArray *makeFrame(NDArrayPool &pool, const FrameKind &kind, int k, int firstId)
{
    std::vector<size_t> dims = kind.dims;
    NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), kind.type, 0, nullptr);
    if (!a)
        return nullptr;
    switch (kind.type) {
    case NDUInt8: fillPattern<epicsUInt8>(a, k); break;
    case NDUInt16: fillPattern<epicsUInt16>(a, k); break;
    case NDInt32: fillPattern<epicsInt32>(a, k); break;
    case NDFloat32: fillPattern<float>(a, k); break;
    default: break;
    }
    a->uniqueId = firstId + k;
    a->timeStamp = 0.25 * k;
    a->epicsTS.secPastEpoch = 1000 + k;
    a->epicsTS.nsec = 500 * k;
    const epicsInt32 colour = dims.size() == 3 ? NDColorModeRGB1 : NDColorModeMono, bayer = 0;
    const double exposure = 0.5 * k;
    const std::string note = "frame " + std::to_string(k);
    a->pAttributeList->add("ColorMode", "", NDAttrInt32, &colour);
    a->pAttributeList->add("BayerPattern", "", NDAttrInt32, &bayer);
    a->pAttributeList->add("Exposure", "seconds", NDAttrFloat64, &exposure);
    a->pAttributeList->add("Note", "", NDAttrString, note.c_str());
    return a;
}

const FrameKind kMono8{"Mono8", {64, 48}, NDUInt8, "48,64", "uint8"};
const FrameKind kMono16{"Mono16", {40, 30}, NDUInt16, "30,40", "uint16"};
const FrameKind kRgb8{"RGB8", {3, 20, 10}, NDUInt8, "10,20,3", "uint8"};

StackFileOrigin origin() { return {"TestVendor", "TestModel", "S1", "9.9.9", "CAM"}; }

// Writes `frames` frames of `kind` and closes; the error of the first failure.
std::string writeStack(const std::string &path, const FrameKind &kind, int frames, const StackFileSettings &settings,
                       int firstId = 100)
{
    NDArrayPool pool(nullptr, 0);
    NDArray *first = makeFrame(pool, kind, 0, firstId);
    std::string error;
    std::unique_ptr<Hdf5StackFile> file = Hdf5StackFile::create(path, *first, settings, origin(), &error);
    for (int k = 0; file && k < frames; ++k) {
        NDArray *a = k == 0 ? first : makeFrame(pool, kind, k, firstId);
        if (!file->append(*a, &error))
            frames = 0;
        if (a != first)
            a->release();
    }
    first->release();
    if (file && !file->close(&error))
        return error;
    return error;
}

struct CodecCase {
    const char *name;
    ChunkCompression compression;
    int filterId;
};

const CodecCase kCodecs[] = {
    {"none", {ChunkCodec::None, 0, ChunkShuffle::None}, 0},
    {"deflate", {ChunkCodec::Deflate, 6, ChunkShuffle::None}, 1},
    {"lz4", {ChunkCodec::Lz4, 0, ChunkShuffle::None}, 32004},
    {"blosc-lz4-bit", {ChunkCodec::BloscLz4, 5, ChunkShuffle::Bit}, 32001},
    {"blosc-zstd-byte", {ChunkCodec::BloscZstd, 3, ChunkShuffle::Byte}, 32001},
    {"blosc-lz4-noshuffle", {ChunkCodec::BloscLz4, 9, ChunkShuffle::None}, 32001},
};

TEST(Hdf5StackFile, EveryCodecAndFrameKindReadsBackInH5py)
{
    TempDir dir;
    for (const CodecCase &codec : kCodecs) {
        for (const FrameKind *kind : {&kMono8, &kMono16, &kRgb8}) {
            SCOPED_TRACE(std::string(codec.name) + " " + kind->name);
            const std::string path = dir.file(std::string(codec.name) + "-" + kind->name + ".h5");
            StackFileSettings settings;
            settings.compression = codec.compression;
            settings.flushFrames = 2; // flushes mid-file and a remainder at close
            EXPECT_EQ(writeStack(path, *kind, 5, settings), "");
            Command c = run(reader("check " + path + " 5 " + kind->shape + " " + kind->dtype + " 100 " +
                                   std::to_string(codec.filterId)));
            EXPECT_EQ(c.status, 0) << c.output;
        }
    }
    // h5dump, another reader, decompresses through the same plugins.
    Command dump = run("h5dump -d /entry/data/data -s 1,0,0 -c 1,1,2 " + dir.file("blosc-zstd-byte-Mono16.h5"));
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_NE(dump.output.find("(1,0,0): 31, 38"), std::string::npos) << dump.output;
}

TEST(Hdf5StackFile, PerFrameValuesSurviveEveryMixOfFlushes)
{
    // Flushes by time between those by count store a column's chunk before it
    // is full, and again once it is; a count beyond a column's chunk stores
    // full chunks between flushes; a column's chunk a page long (1024 ids,
    // 16 texts) fills between two flushes and is stored whole then.
    struct Case {
        const char *name;
        int flushFrames;
        double flushSeconds;
        int frames;
    } cases[] = {{"by-time-between-counts", 3, 1e-9, 7},
                 {"count-beyond-a-chunk", 5000, 0.0, 2100},
                 {"chunks-filling-between-counts", 10, 0.0, 1030}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".h5");
        StackFileSettings settings;
        settings.flushFrames = c.flushFrames;
        settings.flushSeconds = c.flushSeconds;
        EXPECT_EQ(writeStack(path, kMono8, c.frames, settings), "");
        Command r = run(reader("check " + path + " " + std::to_string(c.frames) + " " + kMono8.shape + " " +
                               kMono8.dtype + " 100"));
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

TEST(Hdf5StackFile, WritersOnTwoThreadsEachKeepTheirBloscCodec)
{
    // libblosc's context is the process's: one writer's codec must never
    // leak into the other's frames.
    TempDir dir;
    const int frames = 300;
    std::string errors[2];
    const ChunkCodec codecs[2] = {ChunkCodec::BloscLz4, ChunkCodec::BloscZstd};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            StackFileSettings settings;
            settings.compression = {codecs[i], 5, ChunkShuffle::Byte};
            errors[i] = writeStack(dir.file(std::to_string(i) + ".h5"), kMono16, frames, settings);
        });
    for (std::thread &t : writers)
        t.join();
    const char *names[2] = {"lz4", "zstd"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(errors[i], "");
        const std::string path = dir.file(std::to_string(i) + ".h5");
        Command check = run(reader("check " + path + " " + std::to_string(frames) + " " + kMono16.shape + " " +
                                   kMono16.dtype + " 100 32001"));
        EXPECT_EQ(check.status, 0) << check.output;
        Command codec = run(reader("blosc-codecs " + path));
        EXPECT_EQ(codec.output, std::string(names[i]) + "\n");
    }
}

TEST(Hdf5StackFile, CompressionActuallyShrinksRegularFrames)
{
    TempDir dir;
    StackFileSettings plain, packed;
    packed.compression = {ChunkCodec::BloscLz4, 5, ChunkShuffle::Bit};
    NDArrayPool pool(nullptr, 0);
    NDArray *a = makeFrame(pool, kMono16, 0, 1);
    // A ramp along each row, as a smooth image has.
    auto *p = static_cast<epicsUInt16 *>(a->pData);
    for (size_t i = 0; i < 40 * 30; ++i)
        p[i] = static_cast<epicsUInt16>(1000 + i % 40);
    std::string error;
    auto raw = Hdf5StackFile::create(dir.file("raw.h5"), *a, plain, origin(), &error);
    auto small = Hdf5StackFile::create(dir.file("small.h5"), *a, packed, origin(), &error);
    ASSERT_TRUE(raw && small) << error;
    ASSERT_TRUE(raw->append(*a, &error) && small->append(*a, &error)) << error;
    EXPECT_EQ(raw->storedBytes(), 40u * 30u * 2u);
    EXPECT_LT(small->storedBytes() * 4, raw->storedBytes());
    EXPECT_TRUE(raw->close(&error) && small->close(&error)) << error;
    a->release();
}

TEST(Hdf5StackFile, BadSettingsAreRefusedBeforeAnyFileExists)
{
    TempDir dir;
    struct Row {
        const char *name;
        StackFileSettings settings;
        const char *reason;
    };
    StackFileSettings noFlush, negative, level0, level10;
    noFlush.flushFrames = 0;
    negative.flushSeconds = -1;
    level0.compression = {ChunkCodec::Deflate, 0, ChunkShuffle::None};
    level10.compression = {ChunkCodec::BloscZstd, 10, ChunkShuffle::Bit};
    const Row rows[] = {
        {"flush frames 0", noFlush, "frames between flushes must be at least 1, not 0"},
        {"negative seconds", negative, "seconds between flushes must not be negative"},
        {"deflate level 0", level0, "deflate level must be 1 to 9, not 0"},
        {"blosc level 10", level10, "blosc-zstd level must be 1 to 9, not 10"},
    };
    NDArrayPool pool(nullptr, 0);
    NDArray *a = makeFrame(pool, kMono8, 0, 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        const std::string path = dir.file("bad.h5");
        EXPECT_FALSE(Hdf5StackFile::create(path, *a, row.settings, origin(), &error));
        EXPECT_EQ(error, "cannot create " + path + ": " + row.reason);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    a->release();
}

TEST(Hdf5StackFile, NothingAtThePathIsReplacedOrFollowed)
{
    TempDir dir;
    const std::string victim = dir.file("victim.txt");
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.h5").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere.h5").c_str(), dir.file("dangling.h5").c_str()), 0);
    std::ofstream(dir.file("exists.h5")) << "old";
    std::ofstream(dir.file("plainfile")) << "x";
    struct Row {
        const char *name;
        std::string path;
        std::string reason;
    } rows[] = {
        {"link to a file", dir.file("link.h5"), "it is a symbolic link (never followed)"},
        {"dangling link", dir.file("dangling.h5"), "it is a symbolic link (never followed)"},
        {"existing file", dir.file("exists.h5"), "it exists (never replaced)"},
        {"missing directory", dir.file("no/such/dir/x.h5"), "No such file or directory"},
        {"file as directory", dir.file("plainfile/x.h5"), "Not a directory"},
    };
    NDArrayPool pool(nullptr, 0);
    NDArray *a = makeFrame(pool, kMono8, 0, 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(Hdf5StackFile::create(row.path, *a, StackFileSettings(), origin(), &error));
        EXPECT_EQ(error, "cannot create " + row.path + ": " + row.reason);
    }
    a->release();
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me");
    EXPECT_NE(access(dir.file("nowhere.h5").c_str(), F_OK), 0);
}

TEST(Hdf5StackFile, AFrameOfAnotherShapeOrTypeIsRefusedAndTheFileKeepsTheOthers)
{
    TempDir dir;
    NDArrayPool pool(nullptr, 0);
    const std::string path = dir.file("change.h5");
    NDArray *a = makeFrame(pool, kMono8, 0, 100);
    std::string error;
    auto file = Hdf5StackFile::create(path, *a, StackFileSettings(), origin(), &error);
    ASSERT_TRUE(file) << error;
    for (int k = 0; k < 3; ++k) {
        NDArray *f = makeFrame(pool, kMono8, k, 100);
        EXPECT_TRUE(file->append(*f, &error)) << error;
        f->release();
    }
    NDArray *wider = makeFrame(pool, kMono16, 3, 100);
    EXPECT_FALSE(file->append(*wider, &error));
    EXPECT_EQ(error, "frame 103 is 30x40 UInt16, the file holds 48x64 UInt8");
    wider->release();
    EXPECT_EQ(file->frames(), 3);
    EXPECT_TRUE(file->close(&error)) << error;
    a->release();
    Command c = run(reader("check " + path + " 3 48,64 uint8 100"));
    EXPECT_EQ(c.status, 0) << c.output;
}

TEST(Hdf5StackFile, AReaderFollowsTheFileWhileItIsWritten)
{
    TempDir dir;
    NDArrayPool pool(nullptr, 0);
    const std::string path = dir.file("follow.h5");
    NDArray *a = makeFrame(pool, kMono16, 0, 1);
    StackFileSettings settings;
    settings.flushFrames = 2;
    settings.flushSeconds = 0;
    std::string error;
    auto file = Hdf5StackFile::create(path, *a, settings, origin(), &error);
    ASSERT_TRUE(file) << error;
    int k = 0;
    for (int visible : {2, 4, 6}) {
        for (; k < visible; ++k) {
            NDArray *f = makeFrame(pool, kMono16, k, 1);
            ASSERT_TRUE(file->append(*f, &error)) << error;
            f->release();
        }
        Command c = run(reader("follow " + path + " " + std::to_string(visible)));
        EXPECT_EQ(c.status, 0) << c.output;
        EXPECT_NE(c.output.find("ids " + std::to_string(visible)), std::string::npos) << c.output;
    }
    EXPECT_TRUE(file->close(&error)) << error;
    a->release();
}

// A writer killed mid-capture (the IOC ending hard) leaves a file that opens
// with every frame of its last flush.
TEST(Hdf5StackFile, AWriterThatDiesLeavesEveryFlushedFrameReadable)
{
    TempDir dir;
    const std::string path = dir.file("killed.h5");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NDArrayPool pool(nullptr, 0);
        StackFileSettings settings;
        settings.flushFrames = 3;
        std::string error;
        NDArray *a = makeFrame(pool, kMono8, 0, 1);
        auto file = Hdf5StackFile::create(path, *a, settings, origin(), &error);
        for (int k = 0; file && k < 7; ++k) {
            NDArray *f = makeFrame(pool, kMono8, k, 1);
            file->append(*f, &error);
        }
        _exit(0); // no close, no destructor
    }
    int status = 0;
    waitpid(child, &status, 0);
    Command c = run(reader("count " + path));
    EXPECT_EQ(c.status, 0) << c.output;
    EXPECT_NE(c.output.find("ids 6"), std::string::npos) << c.output;
}

// A full disk: a small tmpfs in a mount namespace of this test's own.
TEST(Hdf5StackFile, AFullDiskSaysSoAndTheFileHoldsTheFramesBefore)
{
    TempDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=200k") != 0)
            _exit(77);
        NDArrayPool pool(nullptr, 0);
        const std::string path = dir.file("full.h5");
        std::string error;
        NDArray *a = makeFrame(pool, kMono8, 0, 1); // 3 kB a frame
        StackFileSettings settings;
        settings.flushFrames = 1;
        auto file = Hdf5StackFile::create(path, *a, settings, origin(), &error);
        int k = 0;
        while (file && k < 1000 && file->append(*makeFrame(pool, kMono8, k, 1), &error))
            ++k;
        std::string closing;
        file->close(&closing);
        bool reason = error.find("No space left on device") != std::string::npos;
        Command c = run(reader("count " + path));
        const bool enough = k > 10 && k < 1000;
        if (!reason || c.status != 0 || !enough) {
            fprintf(stderr, "frames %d, error '%s', reader: %s\n", k, error.c_str(), c.output.c_str());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
