// HDF5 frame stacks against the disk: how fast Hdf5StackFile stores frames
// compared with plain write() of the same bytes to the same file system, and
// with h5py writing the same frames with the same chunks (one per frame).
//
// Benchmarks, per frame kind (2048x2048 Mono16, 512x512 Mono8):
//   raw          open, write() each frame, close (the baseline)
//   none         Hdf5StackFile, uncompressed, flushed every 10 frames (FLUSH_FRAMES below)
//   deflate1     zlib level 1
//   lz4          LZ4 (filter 32004)
//   blosc-lz4    Blosc LZ4, bit shuffle, level 5
//   blosc-zstd   Blosc Zstd, bit shuffle, level 3
//   h5py         h5py, uncompressed, chunks (1, H, W), via /usr/bin/python3
//   h5py-blosc   h5py with hdf5plugin's Blosc LZ4 bit shuffle (same settings)
// Each writer's run is paired with a raw write() of the same frames just before
// or after it (alternately), and the rounds alternate direction, so that a disk
// or a machine that changes speed during the run affects each alike; each line
// gives the median input rate (MB/s of frame bytes) with its least and most,
// the median of each run's rate over its paired raw run's with its least and
// most, the compression ratio, the process's CPU time a frame (compression's
// threads included) and the median of each run's CPU time a frame over its
// paired raw run's (what the writer costs beyond write() of the same bytes:
// HDF5's calls, compression, the metadata's writes), and the heap allocations
// per frame after the first (steady state: the file made, every buffer in
// place). The CPU time is the kernel's exact count for the process; its split
// into user and system time is sampled at the timer's tick, too coarse here. Every file is deleted
// after its round. The page cache is what a camera's stream meets first, so
// no writer syncs its own file; but the dirty pages of the writer before are
// synced (untimed) before each one starts, so that none pays for another's
// write-back.
//
//   hdf5Bench [DIR [ROUNDS [FRAMES_PER_ROUND_SCALE [KIND [WRITERS [FLUSH_FRAMES]]]]]]
// (default /tmp, 5, 1, all, all). KIND picks the frame kinds whose name starts
// with it ("512", "2048"); WRITERS, a comma-separated list of the names above,
// the writers beside raw ("none,blosc-lz4"), "" for all; FLUSH_FRAMES, the
// frames between two flushes of the writer (default 10, the file port's).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "NDArray.h"
#include "heapCount.h"
#include "hdf5StackFile.h"

namespace {

struct Kind {
    const char *name;
    size_t width, height;
    NDDataType_t type;
    int frames;
};

struct Result {
    std::vector<double> rates; // MB/s
    std::vector<double> vsRaw; // each round's rate over raw's
    std::vector<double> cpuUs;      // the process's CPU microseconds a frame
    std::vector<double> cpuOverRaw; // each run's over its paired raw run's
    double ratio = 1.0;
    double allocationsPerFrame = 0.0;
};

// The process's CPU time so far in microseconds, all its threads, user space
// and kernel.
double cpuMicroseconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// What a run measured: input rate, CPU a frame, and for the writers the
// compression ratio and allocations a frame.
struct Round {
    double rate = 0, cpuUs = 0, ratio = 1, allocations = 0;
    void cpuSince(double start, int frames) { cpuUs = (cpuMicroseconds() - start) / frames; }
};

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A camera-like image: a smooth gradient with a few bits of noise, moving from
// frame to frame, so that compressors meet what they meet in practice.
void fillFrame(NDArray *a, int k, unsigned int *seed)
{
    const size_t w = a->dims[0].size, h = a->dims[1].size;
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            *seed = *seed * 1103515245u + 12345u;
            const unsigned noise = (*seed >> 16) & 0x7;
            const unsigned v = static_cast<unsigned>((x + y + static_cast<size_t>(k) * 3) % 1024) + noise;
            if (a->dataType == NDUInt16)
                static_cast<epicsUInt16 *>(a->pData)[y * w + x] = static_cast<epicsUInt16>(v * 4);
            else
                static_cast<epicsUInt8 *>(a->pData)[y * w + x] = static_cast<epicsUInt8>(v / 4);
        }
    }
}

bool rawRound(const std::string &path, const std::vector<NDArray *> &frames, int n, Round *round)
{
    const double cpu = cpuMicroseconds();
    const auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t bytes = 0;
    for (int k = 0; k < n; ++k) {
        const NDArray *a = frames[static_cast<size_t>(k) % frames.size()];
        const char *p = static_cast<const char *>(a->pData);
        size_t left = a->dataSize;
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w <= 0) {
                ::close(fd);
                return false;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        bytes += a->dataSize;
    }
    ::close(fd);
    round->rate = static_cast<double>(bytes) / seconds(start) / 1e6;
    round->cpuSince(cpu, n);
    ::unlink(path.c_str());
    return true;
}

int gFlushFrames = 10;

bool stackRound(const std::string &path, const std::vector<NDArray *> &frames, int n, const ChunkCompression &c,
                Round *round)
{
    StackFileSettings settings;
    settings.compression = c;
    settings.flushFrames = gFlushFrames;
    settings.flushSeconds = 1.0;
    std::string error;
    const double cpu = cpuMicroseconds();
    const auto start = std::chrono::steady_clock::now();
    auto file = Hdf5StackFile::create(path, *frames[0], settings, {"bench", "bench", "0", "0", "bench"}, &error);
    if (!file) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    size_t bytes = 0;
    unsigned long before = 0;
    for (int k = 0; k < n; ++k) {
        const NDArray *a = frames[static_cast<size_t>(k) % frames.size()];
        if (k == 1)
            before = kxtest::heapAllocations();
        if (!file->append(*a, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        bytes += a->dataSize;
    }
    const unsigned long during = kxtest::heapAllocations() - before;
    const unsigned long long stored = file->storedBytes();
    if (!file->close(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    round->rate = static_cast<double>(bytes) / seconds(start) / 1e6;
    round->cpuSince(cpu, n);
    round->ratio = static_cast<double>(bytes) / static_cast<double>(stored);
    round->allocations = n > 1 ? static_cast<double>(during) / (n - 1) : 0.0;
    ::unlink(path.c_str());
    return true;
}

// h5py writing the frames read from `framesPath`; its script times only the
// writes (file creation to close), as stackRound does.
bool h5pyRound(const std::string &path, const std::string &framesPath, const Kind &kind, int n, bool blosc,
               Round *round)
{
    const std::string script =
        "import sys,time,os,numpy as np,h5py\n"
        "blosc=" + std::string(blosc ? "True" : "False") + "\n"
        "kw={}\n"
        "if blosc:\n"
        "    import hdf5plugin\n"
        "    kw=hdf5plugin.Blosc(cname='lz4',clevel=5,shuffle=hdf5plugin.Blosc.BITSHUFFLE)\n"
        "dt=np.dtype('" + std::string(kind.type == NDUInt16 ? "uint16" : "uint8") + "')\n"
        "h,w,n=" + std::to_string(kind.height) + "," + std::to_string(kind.width) + "," + std::to_string(n) + "\n"
        "fr=np.fromfile('" + framesPath + "',dtype=dt).reshape(-1,h,w)\n"
        "t=time.monotonic()\n"
        "with h5py.File('" + path + "','w',libver='latest') as f:\n"
        "    d=f.create_dataset('/entry/data/data',shape=(0,h,w),maxshape=(None,h,w),chunks=(1,h,w),dtype=dt,**kw)\n"
        "    f.swmr_mode=True\n"
        "    for k in range(n):\n"
        "        d.resize(k+1,axis=0)\n"
        "        d[k]=fr[k%len(fr)]\n"
        "        if k%10==9: d.flush()\n"
        "e=time.monotonic()-t\n"
        "print(n*h*w*dt.itemsize/e/1e6, n*h*w*dt.itemsize/max(1,os.path.getsize('" + path + "')))\n"
        "os.unlink('" + path + "')\n";
    const std::string scriptPath = path + ".py";
    FILE *f = fopen(scriptPath.c_str(), "w");
    if (!f)
        return false;
    fputs(script.c_str(), f);
    fclose(f);
    FILE *p = popen(("/usr/bin/python3 " + scriptPath).c_str(), "r");
    if (!p)
        return false;
    const int got = fscanf(p, "%lf %lf", &round->rate, &round->ratio);
    pclose(p);
    ::unlink(scriptPath.c_str());
    return got == 2;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const double scale = argc > 3 ? std::max(0.01, atof(argv[3])) : 1.0;
    const Kind kinds[] = {{"2048x2048 Mono16", 2048, 2048, NDUInt16, static_cast<int>(100 * scale)},
                          {"512x512 Mono8", 512, 512, NDUInt8, static_cast<int>(2000 * scale)}};
    struct Codec {
        const char *name;
        ChunkCompression c;
    } codecs[] = {{"none", {ChunkCodec::None, 0, ChunkShuffle::None}},
                  {"deflate1", {ChunkCodec::Deflate, 1, ChunkShuffle::None}},
                  {"lz4", {ChunkCodec::Lz4, 0, ChunkShuffle::None}},
                  {"blosc-lz4", {ChunkCodec::BloscLz4, 5, ChunkShuffle::Bit}},
                  {"blosc-zstd", {ChunkCodec::BloscZstd, 3, ChunkShuffle::Bit}}};
    const std::string base = dir + "/kx-hdf5-bench-" + std::to_string(getpid());
    bool allGood = true;
    const std::string only = argc > 4 ? argv[4] : "";
    const std::string writers = argc > 5 && argv[5][0] ? "," + std::string(argv[5]) + "," : "";
    gFlushFrames = argc > 6 ? std::max(1, atoi(argv[6])) : 10;
    printf("HDF5 stack writer against raw write() in %s, %d alternating rounds, flushed every %d frames\n", dir.c_str(),
           rounds, gFlushFrames);
    auto wanted = [&](const std::string &name) {
        return writers.empty() || writers.find("," + name + ",") != std::string::npos;
    };
    for (const Kind &kind : kinds) {
        if (std::string(kind.name).rfind(only, 0) != 0)
            continue;
        const int n = std::max(2, kind.frames);
        NDArrayPool pool(nullptr, 0);
        std::vector<NDArray *> frames;
        unsigned int seed = 1;
        size_t dims[2] = {kind.width, kind.height};
        for (int k = 0; k < 8; ++k) {
            NDArray *a = pool.alloc(2, dims, kind.type, 0, nullptr);
            fillFrame(a, k, &seed);
            frames.push_back(a);
        }
        const std::string framesPath = base + ".frames";
        {
            FILE *f = fopen(framesPath.c_str(), "wb");
            for (NDArray *a : frames)
                fwrite(a->pData, 1, a->dataSize, f);
            fclose(f);
        }
        std::map<std::string, Result> results;
        std::vector<std::string> order = {"raw"};
        for (const Codec &c : codecs)
            order.push_back(c.name);
        order.push_back("h5py");
        order.push_back("h5py-blosc");
        order.erase(std::remove_if(order.begin() + 1, order.end(),
                                   [&](const std::string &name) { return !wanted(name); }),
                    order.end());
        for (int r = 0; r < rounds; ++r) {
            // Each writer runs beside a raw write() of its own, before it in
            // even rounds and after it in odd ones, and every other round runs
            // the writers backwards, so that a drift in the disk's or the
            // machine's speed meets each alike.
            std::vector<std::string> run(order.begin() + 1, order.end());
            if (r % 2)
                std::reverse(run.begin(), run.end());
            auto runOne = [&](const std::string &name, Round &round) {
                ::sync();
                bool ok;
                if (name == "raw") {
                    ok = rawRound(base + ".raw", frames, n, &round);
                } else if (name.rfind("h5py", 0) == 0) {
                    ok = h5pyRound(base + ".py.h5", framesPath, kind, n, name == "h5py-blosc", &round);
                } else {
                    const Codec *c = std::find_if(std::begin(codecs), std::end(codecs),
                                                  [&](const Codec &k) { return name == k.name; });
                    ok = stackRound(base + ".h5", frames, n, c->c, &round);
                }
                allGood = allGood && ok;
                if (!ok)
                    return false;
                Result &res = results[name];
                res.rates.push_back(round.rate);
                res.cpuUs.push_back(round.cpuUs);
                res.ratio = round.ratio;
                res.allocationsPerFrame = std::max(res.allocationsPerFrame, round.allocations);
                return true;
            };
            for (const std::string &name : run) {
                Round raw, writer;
                const bool ok = r % 2 ? runOne(name, writer) && runOne("raw", raw)
                                      : runOne("raw", raw) && runOne(name, writer);
                if (ok && raw.rate > 0) {
                    results[name].vsRaw.push_back(writer.rate / raw.rate);
                    results[name].cpuOverRaw.push_back(writer.cpuUs - raw.cpuUs);
                    results["raw"].vsRaw.push_back(1.0);
                    results["raw"].cpuOverRaw.push_back(0.0);
                }
            }
        }
        ::unlink(framesPath.c_str());
        for (NDArray *a : frames)
            a->release();
        auto median = [](std::vector<double> v) {
            if (v.empty())
                return 0.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto least = [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
        auto most = [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
        printf("\n%s, %d frames a run (%.1f MB); vs raw: each run's rate over the raw run beside it,\n"
               "  median and spread (least to most) over the rounds; CPU us: the process's CPU\n"
               "  microseconds a frame, and over raw's beside it (medians)\n",
               kind.name, n, static_cast<double>(n) * static_cast<double>(frames[0]->dataSize) / 1e6);
        printf("  %-11s %10s %18s %8s %9s %8s %9s %9s %12s\n", "writer", "MB/s", "MB/s spread", "vs raw", "spread",
               "ratio", "CPU us", "over raw", "allocs/frame");
        for (const std::string &name : order) {
            const Result &res = results[name];
            const std::string spread = std::to_string(static_cast<int>(least(res.rates))) + "-" +
                                       std::to_string(static_cast<int>(most(res.rates)));
            char vsSpread[32];
            snprintf(vsSpread, sizeof vsSpread, "%.0f-%.0f%%", 100 * least(res.vsRaw), 100 * most(res.vsRaw));
            // h5py runs in a process of its own: its CPU and allocations are not seen here.
            const bool inProcess = name.rfind("h5py", 0) != 0;
            char allocs[32] = "-", cpu[32] = "-", overRaw[32] = "-";
            if (name != "raw" && inProcess)
                snprintf(allocs, sizeof allocs, "%.2f", res.allocationsPerFrame);
            if (inProcess) {
                snprintf(cpu, sizeof cpu, "%.1f", median(res.cpuUs));
                snprintf(overRaw, sizeof overRaw, "%+.1f", median(res.cpuOverRaw));
            }
            printf("  %-11s %10.0f %18s %7.1f%% %9s %8.2f %9s %9s %12s\n", name.c_str(), median(res.rates),
                   spread.c_str(), 100 * median(res.vsRaw), vsSpread, res.ratio, cpu, overRaw, allocs);
        }
        if (results.count("none")) {
            const double none = median(results["none"].vsRaw);
            printf("  goal: uncompressed >= 95%% of raw write(): %s (%.1f%%)\n", none >= 0.95 ? "met" : "NOT met",
                   100 * none);
        }
    }
    return allGood ? 0 : 1;
}
