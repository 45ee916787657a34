// Benchmarks of the aravis backend, each against a baseline measured in the
// same run:
//   pipeline   frames/s and CPU per frame through the whole driver (aravis ->
//              new-buffer callback -> queue -> polling thread -> conversion ->
//              one consumer that reads every pixel) beside a bare aravis loop
//              on the same camera, settings and buffer count ("Fake_1" at a
//              1 us frame period, then at its 1000 Hz ceiling). Also counts
//              pool arrays and heap growth during the measured run.
//              The in-process camera's stream reports a received size of 0 for
//              frames written by a fill pattern, which the driver rightly
//              rejects; so both loops stream the built-in image, and the bare
//              loop is also run with a no-op fill pattern to show the camera's
//              own ceiling.
//   unpack12p  Mono12p unpack + publish of a 20-megapixel frame, as a ratio to
//              memcpy of its 16-bit output.
// Usage: aravisBench [seconds per pipeline case, default 2]
#include <arv.h>
#include <dirent.h>
#include <malloc.h>
#include <time.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aravisTestSupport.h"
#include "epicsExit.h"
#include "epicsThread.h"

using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU time of every thread of this process named `name`, from the scheduler's
// nanosecond accounting.
double threadCpuSeconds(const char *name)
{
    double total = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        char comm[64] = "";
        FILE *f = fopen((base + "/comm").c_str(), "r");
        if (!f)
            continue;
        if (!fgets(comm, sizeof comm, f))
            comm[0] = '\0';
        fclose(f);
        comm[strcspn(comm, "\n")] = '\0';
        if (strcmp(comm, name) != 0)
            continue;
        f = fopen((base + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (f && fscanf(f, "%llu", &ns) == 1)
            total += ns * 1e-9;
        if (f)
            fclose(f);
    }
    closedir(dir);
    return total;
}

double ownThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

size_t heapBytes()
{
    struct mallinfo2 info = mallinfo2();
    return info.arena + info.hblkhd;
}

void noFill(ArvBuffer *, void *, guint32, guint32, ArvPixelFormat) {}

uint64_t readAll(const void *data, size_t size)
{
    const uint64_t *words = static_cast<const uint64_t *>(data);
    uint64_t sum = 0;
    for (size_t i = 0; i < size / 8; i++)
        sum += words[i];
    return sum;
}

struct Case {
    const char *name;
    int width, height;
    ArvPixelFormat format;
    guint32 periodUs; // frame period register of the simulated camera
    bool builtinImage;
};

struct Result {
    double framesPerSecond = 0, cpuPerFrameUs = 0;
    double loopCpuPerFrameUs = 0; // the thread that takes, converts and reads the frames
    double kept = 0;              // driver: frames converted / frames the stream completed
    int poolArraysMade = 0;
    long heapGrowth = 0;
};

void configure(ArvFakeCamera *fake, const Case &c)
{
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(c.width));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, static_cast<guint32>(c.height));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, static_cast<guint32>(c.format));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, c.periodUs);
}

// aravis alone: 20 buffers, pop, read every pixel, push back.
Result bareLoop(const Case &c, double seconds)
{
    arv_enable_interface("Fake");
    ArvCamera *camera = arv_camera_new("Fake_1", nullptr);
    ArvDevice *device = arv_camera_get_device(camera);
    ArvFakeCamera *fake = arv_fake_device_get_fake_camera(ARV_FAKE_DEVICE(device));
    arv_gc_set_register_cache_policy(arv_device_get_genicam(device), ARV_REGISTER_CACHE_POLICY_DISABLE);
    configure(fake, c);
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, nullptr);
    guint payload = arv_camera_get_payload(camera, nullptr);
    ArvStream *stream = arv_camera_create_stream(camera, nullptr, nullptr, nullptr);
    for (int i = 0; i < 20; i++)
        arv_stream_push_buffer(stream, arv_buffer_new_allocate(payload));
    arv_camera_start_acquisition(camera, nullptr);
    // The built-in image fills each buffer once, which sets its received size;
    // the no-op pattern then leaves it.
    int primed = 0;
    uint64_t sum = 0;
    while (primed < 40) {
        ArvBuffer *b = arv_stream_timeout_pop_buffer(stream, 1000000);
        if (!b)
            break;
        primed++;
        arv_stream_push_buffer(stream, b);
    }
    if (!c.builtinImage)
        arv_fake_camera_set_fill_pattern(fake, noFill, nullptr);
    long frames = 0;
    double cpu0 = cpuSeconds(), loop0 = ownThreadCpuSeconds();
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        ArvBuffer *b = arv_stream_timeout_pop_buffer(stream, 100000);
        if (!b)
            continue;
        if (arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS) {
            size_t size = 0;
            const void *data = arv_buffer_get_data(b, &size);
            sum += readAll(data, size);
            frames++;
        }
        arv_stream_push_buffer(stream, b);
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0, loop = ownThreadCpuSeconds() - loop0;
    arv_camera_stop_acquisition(camera, nullptr);
    arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
    g_object_unref(stream);
    g_object_unref(camera);
    Result r;
    r.framesPerSecond = frames / elapsed;
    r.cpuPerFrameUs = frames ? 1e6 * cpu / frames : 0;
    r.loopCpuPerFrameUs = frames ? 1e6 * loop / frames : 0;
    if (sum == 1)
        printf(" ");
    return r;
}

// The whole driver, one consumer reading every pixel of every published frame.
Result driverLoop(const Case &c, double seconds, int index)
{
    char port[32];
    snprintf(port, sizeof port, "BENCH%d", index);
    KxAravis *d = kxtest::makeDriver(port, "Fake_1", 0, 0);
    asynSetTraceMask(port, 0, 0);
    ArvFakeCamera *fake = kxtest::fakeCameraOf(*d);
    configure(fake, c);
    kxtest::putInt(port, "SIZE_X", c.width);
    kxtest::putInt(port, "SIZE_Y", c.height);
    kxtest::putInt(port, "GC_PIXEL_FORMAT", static_cast<int>(c.format));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, c.periodUs);

    std::atomic<long> published{0};
    std::atomic<uint64_t> sum{0};
    auto consumer = kxtest::client(port, "NDARRAY_DATA");
    consumer->subscribeGenericPointer([&](void *pointer) {
        NDArray *array = static_cast<NDArray *>(pointer);
        sum += readAll(array->pData, array->getTotalBytes());
        published++;
    });
    kxtest::putInt(port, "IMAGE_MODE", KxImageContinuous);
    kxtest::putInt(port, "ACQUIRE", 1);
    while (published < 40)
        epicsThreadSleep(0.001);
    if (!c.builtinImage)
        arv_fake_camera_set_fill_pattern(fake, noFill, nullptr);
    epicsThreadSleep(0.05);

    int arrays0 = d->arrayPool->getNumBuffers();
    size_t heap0 = heapBytes();
    // Frames of a no-op fill arrive with a received size of 0 and stop at the size
    // rule; they are counted by the array counter instead of the consumer.
    auto taken = [&] { return c.builtinImage ? static_cast<long>(published) : kxtest::getInt(port, "ARRAY_COUNTER"); };
    auto completed = [&] {
        guint64 n = 0, failures = 0, underruns = 0;
        d->lock();
        arv_stream_get_statistics(KxAravisTestPeer::stream(*d), &n, &failures, &underruns);
        d->unlock();
        return static_cast<long>(n);
    };
    long completed0 = completed();
    long frames0 = taken();
    double cpu0 = cpuSeconds(), loop0 = threadCpuSeconds("aravisPoll");
    auto t0 = Clock::now();
    epicsThreadSleep(seconds);
    long frames = taken() - frames0;
    long delivered = completed() - completed0;
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0, loop = threadCpuSeconds("aravisPoll") - loop0;
    Result r;
    r.poolArraysMade = d->arrayPool->getNumBuffers() - arrays0;
    r.heapGrowth = static_cast<long>(heapBytes()) - static_cast<long>(heap0);
    kxtest::putInt(port, "ACQUIRE", 0);
    arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
    consumer->unsubscribeAll();
    r.framesPerSecond = frames / elapsed;
    r.cpuPerFrameUs = frames ? 1e6 * cpu / frames : 0;
    r.loopCpuPerFrameUs = frames ? 1e6 * loop / frames : 0;
    r.kept = delivered ? static_cast<double>(frames) / delivered : 0;
    return r;
}

void pipeline(double seconds)
{
    const Case cases[] = {
        {"512x512 Mono8, 1 us period", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 1, true},
        {"2048x2048 Mono16, 1 us period", 2048, 2048, ARV_PIXEL_FORMAT_MONO_16, 1, true},
        {"512x512 Mono8, 1000 Hz", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 1000, true},
    };
    const Case noFillCases[] = {
        {"512x512 Mono8, 1 us, no-op fill", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 1, false},
        {"2048x2048 Mono16, 1 us, no-op fill", 2048, 2048, ARV_PIXEL_FORMAT_MONO_16, 1, false},
    };
    printf("pipeline (%.1f s per run)\n", seconds);
    printf("  fr/s: frames taken per second; process: CPU of the whole process per frame (the\n"
           "  simulated camera's drawing included); loop: CPU per frame of the thread that takes,\n"
           "  converts and reads the frames (bare: the loop; driver: \"aravisPoll\" with the\n"
           "  consumer's callback); extra: driver loop minus bare loop; kept: frames the driver\n"
           "  converted of those its stream completed in the same run; arrays: pool arrays made\n"
           "  and heap growth while measuring\n");
    printf("  %-36s %9s %9s %7s %10s %10s %8s %8s %8s %7s %7s\n", "case", "bare", "driver", "ratio", "bare proc",
           "drv proc", "bare lp", "drv lp", "extra", "kept", "arrays");
    int index = 0;
    // Bare and driver runs alternate, twice each, so that drifts of the simulated
    // camera's drawing speed hit both alike.
    auto add = [](Result &sum, const Result &r) {
        sum.framesPerSecond += r.framesPerSecond / 2;
        sum.cpuPerFrameUs += r.cpuPerFrameUs / 2;
        sum.loopCpuPerFrameUs += r.loopCpuPerFrameUs / 2;
        sum.kept += r.kept / 2;
        sum.poolArraysMade += r.poolArraysMade;
        sum.heapGrowth += r.heapGrowth;
    };
    auto compare = [&](const Case &c) {
        Result bare, drv;
        for (int round = 0; round < 2; round++) {
            add(bare, bareLoop(c, seconds / 2));
            add(drv, driverLoop(c, seconds / 2, index++));
        }
        printf("  %-36s %9.0f %9.0f %6.1f%% %10.1f %10.1f %8.1f %8.1f %8.1f %6.1f%% %7d  heap %+ld B\n", c.name,
               bare.framesPerSecond, drv.framesPerSecond, 100.0 * drv.framesPerSecond / bare.framesPerSecond,
               bare.cpuPerFrameUs, drv.cpuPerFrameUs, bare.loopCpuPerFrameUs, drv.loopCpuPerFrameUs,
               drv.loopCpuPerFrameUs - bare.loopCpuPerFrameUs, 100.0 * drv.kept, drv.poolArraysMade,
               drv.heapGrowth);
    };
    for (const Case &c : cases)
        compare(c);
    printf("  no-op fill: the camera is no longer the limit; its frames (received size 0) go\n"
           "  through the whole driver and stop at the size rule, unpublished, so no pixel is read:\n");
    for (const Case &c : noFillCases)
        compare(c);
}

// processBuffer alone on one 512x512 Mono8 buffer, published to a consumer that
// does nothing: the driver's own per-frame work without the camera.
void convertOnly()
{
    KxAravis *d = kxtest::makeDriver("BENCHCONV", "Fake_1", 0, 0);
    ArvBuffer *buffer = kxtest::makeBuffer(*d, 512, 512, ARV_PIXEL_FORMAT_MONO_8, 512 * 512, {1, 2, 3});
    auto consumer = kxtest::client("BENCHCONV", "NDARRAY_DATA");
    long published = 0;
    consumer->subscribeGenericPointer([&](void *) { published++; });
    const int rounds = 200000;
    d->lock();
    for (int i = 0; i < 1000; i++)
        KxAravisTestPeer::processBuffer(*d, buffer);
    double cpu0 = ownThreadCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++)
        KxAravisTestPeer::processBuffer(*d, buffer);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = ownThreadCpuSeconds() - cpu0;
    d->unlock();
    printf("convert (processBuffer of a 512x512 Mono8 frame, no-op consumer): %.2f us wall, %.2f us CPU per frame\n",
           1e6 * wall / rounds, 1e6 * cpu / rounds);
    g_object_unref(buffer);
}

void unpack12p()
{
    const int width = 5472, height = 3648; // 20 megapixels
    const int rounds = 10;
    KxAravis *d = kxtest::makeDriver("BENCH12P", "Fake_1", 0, 0);
    std::vector<uint8_t> pattern = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
    size_t packed = static_cast<size_t>(width) * height * 3 / 2;
    ArvBuffer *buffer = kxtest::makeBuffer(*d, width, height, static_cast<ArvPixelFormat>(0x010C0047u), packed, pattern);
    long published = 0;
    auto consumer = kxtest::client("BENCH12P", "NDARRAY_DATA");
    consumer->subscribeGenericPointer([&](void *) { published++; });

    d->lock();
    KxAravisTestPeer::processBuffer(*d, buffer); // warm the pool
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++)
        KxAravisTestPeer::processBuffer(*d, buffer);
    double convert = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
    d->unlock();

    size_t out = static_cast<size_t>(width) * height * 2;
    std::vector<uint8_t> src(out, 1), dst(out);
    memcpy(dst.data(), src.data(), out);
    t0 = Clock::now();
    for (int i = 0; i < rounds; i++) {
        memcpy(dst.data(), src.data(), out);
        asm volatile("" : : "r"(dst.data()) : "memory");
    }
    double copy = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
    printf("unpack12p (%dx%d, %ld frames published)\n", width, height, published);
    printf("  unpack+publish %.2f ms (%.2f GB/s of output), memcpy of the output %.2f ms: ratio %.2fx\n",
           convert * 1e3, out / convert / 1e9, copy * 1e3, copy / convert);
    g_object_unref(buffer);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    pipeline(seconds);
    convertOnly();
    unpack12p();
    epicsExitCallAtExits();
    return 0;
}
