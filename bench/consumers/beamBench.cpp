// Benchmarks of the beam statistics, each against baselines measured in the
// same run:
//   kernel   BeamStatistics on a Gaussian beam with noise, 2048x2048 Mono16
//            and 512x512 Mono8: statistics + centroid, profiles, histogram,
//            everything; beside memcpy of the frame (one pass over its memory,
//            the physical limit), a plain loop computing statistics and
//            centroid pixel by pixel in doubles, and numpy computing the same
//            on the same frame (/usr/bin/python3, when it has numpy). Each is
//            timed on a frame in three places: in cache (the same frame again
//            and again), fresh (just written by another thread, as the stream
//            thread leaves it) and cold (one of a stream of frames larger
//            than the last-level cache), memcpy and the kernel in alternating
//            rounds on frames in the same place. Figures are medians; ratios
//            are to memcpy in the same place. "every" after "kernel" also
//            runs the SSE4.1 and baseline loops beside the best. The best
//            loops run on 1, 2, 4 and 8 threads (NumThreads, up to the
//            cores); the goal lines give the fastest of them. Also counts
//            heap allocations per frame in steady state.
//   shares   Where splitting a frame over threads starts to pay: statistics
//            + centroid, and every group, of Mono8 and Mono16 frames 512
//            pixels wide from 16 Ki to 4 Mi pixels, on 1, 2, 4 and 8 threads
//            with every frame split (no minimum share), in cache and fresh, in
//            alternating rounds; the times and their ratio to one thread's.
//   fake1    The whole chain on aravis's simulated camera "Fake_1" at its
//            1000 Hz ceiling, 512x512 Mono8: driver -> statistics port (every
//            group on) for some seconds: frames the driver published, frames
//            the port measured and dropped, heap allocations per frame.
// Usage: beamBench [kernel [every] | shares | fake1 [seconds, default 5]]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heapCount.h"
#include "aravisTestSupport.h"
#include "asynDriver.h"
#include "beamStatistics.h"
#include "statsPort.h"

namespace {

using Clock = std::chrono::steady_clock;

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A beam off the centre with noise over a background, as a camera sees it.
template <typename T> std::vector<T> beamFrame(size_t nx, size_t ny, double peak)
{
    std::vector<T> data(nx * ny);
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, peak * 0.01);
    const double cx = nx * 0.55, cy = ny * 0.45, sx = nx * 0.08, sy = ny * 0.12;
    for (size_t y = 0; y < ny; ++y)
        for (size_t x = 0; x < nx; ++x) {
            const double dx = (x - cx) / sx, dy = (y - cy) / sy;
            const double v = peak * 0.05 + peak * 0.9 * std::exp(-0.5 * (dx * dx + dy * dy)) + noise(random);
            data[y * nx + x] = static_cast<T>(std::min(std::max(v, 0.0), peak));
        }
    return data;
}

// Statistics and centroid the plain way: each pixel once, in doubles.
template <typename T> double plainLoop(const T *data, size_t nx, size_t ny, double threshold)
{
    double mn = data[0], mx = data[0], sum = 0, sq = 0, w = 0, wx = 0, wy = 0, wxx = 0, wyy = 0, wxy = 0;
    for (size_t y = 0; y < ny; ++y)
        for (size_t x = 0; x < nx; ++x) {
            const double v = data[y * nx + x];
            mn = std::min(mn, v);
            mx = std::max(mx, v);
            sum += v;
            sq += v * v;
            if (v > threshold) {
                w += v;
                wx += v * x;
                wy += v * y;
                wxx += v * x * x;
                wyy += v * y * y;
                wxy += v * x * y;
            }
        }
    return mn + mx + sum + sq + wx / w + wy / w + wxx + wyy + wxy;
}

// numpy's time for the same values on the same frame, or a negative number.
double numpyMs(const void *data, size_t bytes, size_t nx, size_t ny, const char *dtype, double threshold)
{
    char path[] = "/tmp/beamBenchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    FILE *f = fdopen(fd, "wb");
    fwrite(data, 1, bytes, f);
    fclose(f);
    const std::string script = std::string("import numpy as np, time\n") + "a = np.fromfile('" + path +
                               "', dtype=np." + dtype + ").reshape(" + std::to_string(ny) + "," +
                               std::to_string(nx) + ")\n"
                               "xs = np.arange(a.shape[1]); ys = np.arange(a.shape[0])\n"
                               "def once():\n"
                               "    m = a.min(); M = a.max(); s = a.sum(dtype=np.float64); sd = a.std()\n"
                               "    w = np.where(a > " + std::to_string(threshold) + ", a, 0).astype(np.float64)\n"
                               "    W = w.sum(); px = w.sum(axis=0); py = w.sum(axis=1)\n"
                               "    cx = (px * xs).sum() / W; cy = (py * ys).sum() / W\n"
                               "    sx = (px * (xs - cx) ** 2).sum() / W; sy = (py * (ys - cy) ** 2).sum() / W\n"
                               "    sxy = (w * np.outer(ys - cy, xs - cx)).sum() / W\n"
                               "t = []\n"
                               "for i in range(9):\n"
                               "    t0 = time.perf_counter(); once(); t.append(time.perf_counter() - t0)\n"
                               "print(sorted(t)[len(t) // 2] * 1000)\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    double ms = -1;
    if (p) {
        if (fscanf(p, "%lf", &ms) != 1)
            ms = -1;
        pclose(p);
    }
    unlink(path);
    return ms;
}

// Where the frame is when the consumer meets it.
enum class Place { Cached, Fresh, Cold };
const char *const kPlaceName[] = {"in cache (measured again and again)",
                                  "fresh (written by another thread just before)",
                                  "cold (one of a stream larger than the last-level cache)"};

// The frames a benchmark runs on, each call to next() handing one over in the
// state its place asks for.
template <typename T> class Frames {
public:
    Frames(const std::vector<T> &pristine, NDDataType_t type, size_t nx, size_t ny, Place place)
        : mPristine(pristine), mPlace(place)
    {
        const size_t bytes = pristine.size() * sizeof(T);
        // Four times the last-level cache of the machines we run on (32 MiB),
        // so that each frame has left every cache when its turn comes again.
        const size_t count = place == Place::Cold ? std::max<size_t>(4, (128u << 20) / bytes) : 1;
        size_t dims[2] = {nx, ny};
        for (size_t i = 0; i < count; ++i) {
            mData.emplace_back(pristine);
            mFrames.push_back(mPool.alloc(2, dims, type, bytes, mData.back().data()));
        }
    }
    ~Frames()
    {
        for (NDArray *f : mFrames)
            f->release();
    }
    NDArray &next()
    {
        NDArray *f = mFrames[mNext++ % mFrames.size()];
        if (mPlace == Place::Fresh) {
            // As the stream thread leaves it: written moments ago from another core.
            T *out = static_cast<T *>(f->pData);
            std::thread writer([&] { memcpy(out, mPristine.data(), mPristine.size() * sizeof(T)); });
            writer.join();
        }
        return *f;
    }

private:
    const std::vector<T> &mPristine;
    Place mPlace;
    NDArrayPool mPool{nullptr, 0};
    std::vector<std::vector<T>> mData;
    std::vector<NDArray *> mFrames;
    size_t mNext = 0;
};

template <typename F> double timeOnce(F &&f)
{
    const auto a = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

template <typename T> void kernelCase(const char *name, NDDataType_t type, size_t nx, size_t ny, double peak,
                                      const char *dtype, int rounds, bool everyIsa)
{
    const std::vector<T> data = beamFrame<T>(nx, ny, peak);
    const size_t bytes = data.size() * sizeof(T);
    std::vector<T> copy(data.size());
    const double threshold = peak * 0.2;

    auto settings = [&](bool st, bool ce, bool pr, bool hi) {
        BeamStatistics::Settings s;
        s.statistics = st, s.centroid = ce, s.profiles = pr, s.histogram = hi;
        s.threshold = threshold;
        s.bgdWidth = 8;
        s.histSize = 256;
        s.histMin = 0;
        s.histMax = peak;
        return s;
    };
    struct Row {
        const char *what;
        BeamStatistics::Settings s;
        double goal;
    } rows[] = {{"statistics", settings(true, false, false, false), 0},
                {"centroid", settings(false, true, false, false), 0},
                {"statistics + centroid", settings(true, true, false, false), 1.5},
                {"profiles", settings(false, false, true, false), 2.0},
                {"histogram", settings(false, false, false, true), 2.0},
                {"every group", settings(true, true, true, true), 0}};
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);

    printf("%s (%zu bytes)\n", name, bytes);
    {
        Frames<T> frames(data, type, nx, ny, Place::Cached);
        volatile double sink = 0;
        std::vector<double> memcpyMs, plainMs;
        for (int r = 0; r < rounds; ++r) {
            const NDArray &f = frames.next();
            memcpyMs.push_back(timeOnce([&] { memcpy(copy.data(), f.pData, bytes); sink = copy[data.size() / 2]; }));
            plainMs.push_back(timeOnce([&] { sink = plainLoop(static_cast<const T *>(f.pData), nx, ny, threshold); }));
        }
        static_cast<void>(sink); // the stores to it are what keeps the timed loops from being optimised away
        const double m = medianOf(memcpyMs), p = medianOf(plainMs);
        const double numpy = numpyMs(data.data(), bytes, nx, ny, dtype, threshold);
        printf("  in cache: plain loop (st+centroid) %.3f ms (%.2fx memcpy)", p, p / m);
        if (numpy >= 0)
            printf(", numpy (st+centroid) %.3f ms (%.2fx memcpy)\n", numpy, numpy / m);
        else
            printf(", no /usr/bin/python3 with numpy\n");
    }

    // The best loops on 1, 2, 4 and 8 threads (as many as there are cores),
    // then the other instruction sets on one.
    struct Config {
        BeamStatistics::Isa isa;
        int threads;
    };
    std::vector<Config> configs;
    for (int threads : {1, 2, 4, 8})
        if (threads <= BeamStatistics::maxThreads())
            configs.push_back({BeamStatistics::bestIsa(), threads});
    if (everyIsa)
        for (BeamStatistics::Isa isa : {BeamStatistics::Isa::SSE41, BeamStatistics::Isa::Baseline})
            if (isa != BeamStatistics::bestIsa() && BeamStatistics::isaSupported(isa))
                configs.push_back({isa, 1});
    for (Place place : {Place::Cached, Place::Fresh, Place::Cold}) {
        Frames<T> frames(data, type, nx, ny, place);
        std::vector<BeamStatistics> stats(configs.size());
        std::string error;
        for (size_t k = 0; k < configs.size(); ++k) {
            stats[k].useIsa(configs[k].isa);
            stats[k].setThreads(configs[k].threads);
            stats[k].compute(frames.next(), settings(true, true, true, true), &error); // buffers sized once
        }
        // Alternating rounds: memcpy, then each row on each configuration, so
        // that a change of load falls on all of them alike.
        std::vector<double> memcpyMs;
        std::vector<std::vector<double>> ms(kRows * configs.size());
        volatile double sink = 0;
        for (int r = 0; r < rounds; ++r) {
            NDArray &f = frames.next();
            memcpyMs.push_back(timeOnce([&] { memcpy(copy.data(), f.pData, bytes); sink = copy[data.size() / 2]; }));
            for (size_t k = 0; k < configs.size(); ++k)
                for (size_t i = 0; i < kRows; ++i) {
                    NDArray &g = frames.next();
                    ms[k * kRows + i].push_back(timeOnce([&] { stats[k].compute(g, rows[i].s, &error); }));
                }
        }
        static_cast<void>(sink);
        const double m = medianOf(memcpyMs);
        printf("  frame %s: memcpy %.3f ms\n", kPlaceName[static_cast<int>(place)], m);
        std::vector<double> best(kRows, 0);
        std::vector<int> bestThreads(kRows, 1);
        for (size_t k = 0; k < configs.size(); ++k)
            for (size_t i = 0; i < kRows; ++i) {
                const double t = medianOf(ms[k * kRows + i]);
                printf("    %-8s %d thr %-22s %8.3f ms %6.2fx memcpy", BeamStatistics::isaName(configs[k].isa),
                       configs[k].threads, rows[i].what, t, t / m);
                if (rows[i].goal > 0)
                    printf("  (goal <= %.1fx: %s)", rows[i].goal, t / m <= rows[i].goal ? "met" : "NOT met");
                printf("\n");
                if (configs[k].isa == BeamStatistics::bestIsa() && (best[i] == 0 || t < best[i]))
                    best[i] = t, bestThreads[i] = configs[k].threads;
            }
        for (size_t i = 0; i < kRows; ++i)
            if (rows[i].goal > 0)
                printf("    best     %-22s %8.3f ms %6.2fx memcpy on %d thread%s  (goal <= %.1fx: %s)\n",
                       rows[i].what, best[i], best[i] / m, bestThreads[i], bestThreads[i] == 1 ? "" : "s",
                       rows[i].goal, best[i] / m <= rows[i].goal ? "met" : "NOT met");
        if (place == Place::Cached) {
            const unsigned long before = kxtest::heapAllocations();
            for (int i = 0; i < 20; ++i)
                stats[0].compute(frames.next(), settings(true, true, true, true), &error);
            printf("  heap allocations per frame in steady state: %.2f\n",
                   (kxtest::heapAllocations() - before) / 20.0);
            if (configs.size() > 1 && configs[1].threads > 1) {
                const unsigned long split = kxtest::heapAllocations();
                for (int i = 0; i < 20; ++i)
                    stats[1].compute(frames.next(), settings(true, true, true, true), &error);
                printf("  the same on %d threads: %.2f\n", configs[1].threads,
                       (kxtest::heapAllocations() - split) / 20.0);
            }
        }
    }
}

void kernel(bool everyIsa)
{
    kernelCase<epicsUInt16>("2048x2048 Mono16", NDUInt16, 2048, 2048, 65535.0, "uint16", 31, everyIsa);
    kernelCase<epicsUInt8>("512x512 Mono8", NDUInt8, 512, 512, 255.0, "uint8", 301, everyIsa);
}

template <typename T> void sharesCase(const char *name, NDDataType_t type, double peak)
{
    const size_t nx = 512;
    std::vector<int> threads;
    for (int t : {1, 2, 4, 8})
        if (t <= BeamStatistics::maxThreads())
            threads.push_back(t);
    BeamStatistics::Settings both, every;
    both.threshold = every.threshold = peak * 0.2;
    both.bgdWidth = every.bgdWidth = 8;
    every.profiles = every.histogram = true;
    every.histMax = peak;
    const struct {
        const char *what;
        const BeamStatistics::Settings *s;
    } groups[] = {{"statistics + centroid", &both}, {"every group", &every}};
    for (Place place : {Place::Cached, Place::Fresh}) {
        printf("%s, %s; ms and the ratio to 1 thread:\n", name, kPlaceName[static_cast<int>(place)]);
        for (const auto &g : groups) {
            printf("  %-22s", g.what);
            for (int t : threads)
                printf("  %5d thr       ", t);
            printf("\n");
            for (size_t pixels = 16384; pixels <= (size_t(4) << 20); pixels *= 2) {
                const size_t ny = pixels / nx;
                const std::vector<T> data = beamFrame<T>(nx, ny, peak);
                Frames<T> frames(data, type, nx, ny, place);
                std::vector<BeamStatistics> stats(threads.size());
                std::string error;
                for (size_t k = 0; k < threads.size(); ++k) {
                    stats[k].setThreads(threads[k]);
                    stats[k].setMinimumShare(1);
                    stats[k].compute(frames.next(), every, &error);
                }
                // As many rounds as take about the same time at every size.
                const int rounds =
                    static_cast<int>(std::max<size_t>(21, (size_t(40) << 20) / (pixels * sizeof(T)))) | 1;
                std::vector<std::vector<double>> ms(threads.size());
                for (int r = 0; r < rounds; ++r)
                    for (size_t k = 0; k < threads.size(); ++k) {
                        NDArray &f = frames.next();
                        ms[k].push_back(timeOnce([&] { stats[k].compute(f, *g.s, &error); }));
                    }
                const double one = medianOf(ms[0]);
                printf("  %7zu px (%4zu rows)", pixels, ny);
                for (size_t k = 0; k < threads.size(); ++k) {
                    const double t = medianOf(ms[k]);
                    printf("  %7.3f (%4.2fx)", t, t / one);
                }
                printf("\n");
            }
        }
    }
}

void shares()
{
    sharesCase<epicsUInt8>("Mono8", NDUInt8, 255.0);
    sharesCase<epicsUInt16>("Mono16", NDUInt16, 65535.0);
}

void fake1(double seconds)
{
    const char *port = "BENCHCAM";
    KxAravis *driver = kxtest::makeDriver(port, "Fake_1", 0, 0);
    asynSetTraceMask(port, 0, ASYN_TRACE_ERROR);
    std::string error;
    StatsPort *stats = StatsPort::create("BENCHSTATS", 20, port, &error);
    if (!stats) {
        fprintf(stderr, "statsConfig: %s\n", error.c_str());
        return;
    }
    for (const char *group : {"COMPUTE_PROFILES", "COMPUTE_HISTOGRAM"})
        kxtest::putInt("BENCHSTATS", group, 1);
    std::atomic<long> published{0};
    auto counter = kxtest::client(port, "NDARRAY_DATA");
    counter->subscribeGenericPointer([&](void *) { ++published; });
    kxtest::putInt(port, "IMAGE_MODE", KxImageContinuous);
    kxtest::putInt(port, "SIZE_X", 512);
    kxtest::putInt(port, "SIZE_Y", 512);
    arv_fake_camera_write_register(kxtest::fakeCameraOf(*driver), ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US,
                                   1000);
    kxtest::putInt(port, "ACQUIRE", 1);
    epicsThreadSleep(1.0); // warm-up: buffers and pools at their size
    printf("Fake_1 512x512 Mono8 at 1000 Hz, %.0f s a phase\n", seconds);
    // The driver alone first (the port takes no frame), then with the port on
    // its own thread, then in blocking mode on the driver's polling thread
    // (the frame is then released before the driver requeues its buffer).
    for (int phase : {0, 1, 2}) {
        const int enabled = phase > 0;
        kxtest::putInt("BENCHSTATS", "ENABLE_CALLBACKS", enabled);
        kxtest::putInt("BENCHSTATS", "BLOCKING_CALLBACKS", phase == 2);
        epicsThreadSleep(0.2);
        const NDFrameConsumer::Counters a = stats->counters();
        const long p0 = published;
        const unsigned long h0 = kxtest::heapAllocations();
        epicsThreadSleep(seconds);
        const unsigned long h1 = kxtest::heapAllocations();
        const long p1 = published;
        const NDFrameConsumer::Counters b = stats->counters();
        const double frames = static_cast<double>(p1 - p0);
        printf("  %s: driver published %.0f frames (%.0f/s), port processed %llu, dropped %llu; "
               "heap allocations per frame (whole process) %.3f\n",
               phase == 0 ? "driver alone" : phase == 1 ? "statistics port, every group" : "the same, blocking", frames, frames / seconds,
               b.processed - a.processed, b.dropped - a.dropped, frames > 0 ? (h1 - h0) / frames : 0.0);
    }
    kxtest::putInt(port, "ACQUIRE", 0);
    counter->unsubscribeAll();
}

} // namespace

int main(int argc, char **argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 && only == "fake1" ? atof(argv[2]) : 5.0;
    if (only.empty() || only == "kernel")
        kernel(argc > 2 && std::string(argv[2]) == "every");
    if (only == "shares")
        shares();
    if (only.empty() || only == "fake1")
        fake1(seconds);
    return 0;
}
