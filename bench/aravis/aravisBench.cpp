// Benchmarks of the aravis backend, each against a baseline measured in the
// same run:
//   pipeline   frames/s and CPU per frame through the whole driver (aravis ->
//              new-buffer callback -> queue -> polling thread -> conversion ->
//              one consumer that reads every pixel) beside a bare aravis loop
//              that reads every pixel too, on the same camera, settings and
//              buffer count: "Fake_1" at a 1 us frame period with a fill
//              pattern that draws nothing (the camera is then not the limit),
//              and at its 1000 Hz ceiling with its built-in image. Both loops
//              get the same fill pattern, which makes every frame report its
//              whole payload as received, so that the driver publishes it.
//              Bare and driver runs alternate; each figure is the median of the
//              runs. Where the polling thread runs under a real-time policy, the
//              driver is also measured with it under the time-sharing one (the
//              bare loop's). Also counts heap allocations, pool arrays, new
//              aravis buffers and memory taken from the system while measuring.
//   queued     the driver with a queued consumer (the frame consumers' base,
//              as the image, file, region and statistics ports are) that reads
//              every pixel on its own thread, at "Fake_1"'s 1000 Hz with a
//              no-op fill: one that keeps up, and one 2 ms a frame behind that
//              holds a full queue of 30 frames and drops the rest. Frames
//              published, processed and dropped per second, underruns, and
//              heap allocations of the whole process per frame, with new
//              aravis buffers and pool arrays made while measuring.
//   convert    processBuffer alone on one buffer, no-op consumer.
//   handoff    the polling thread's wake-up alone, under both policies.
//   unpack12p  Mono12p unpack + publish of a 20-megapixel frame, as a ratio to
//              memcpy of its 16-bit output.
// Usage: aravisBench [seconds per pipeline run, default 1] [runs per case, default 7]
//                    [only the pipeline cases whose name holds this text,
//                     or "queued", "convert", "unpack12p" or "handoff" for that
//                     benchmark alone]
#include <arv.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "heapCount.h"
#include "aravisTestSupport.h"
#include "benchSupport.h"
#include "epicsExit.h"
#include "NDFrameConsumer.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"
#include "unpack12.h"


using Clock = std::chrono::steady_clock;
using namespace kxbench;

namespace {

// Memory taken from the system by malloc, in its arenas and in its own mappings.
long heapBytes()
{
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.arena + info.hblkhd);
}

long residentBytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// The words of a buffer's private part: ArvBuffer is its GObject followed by a
// pointer to them.
size_t *privateWords(ArvBuffer *buffer)
{
    void *priv = nullptr;
    memcpy(&priv, reinterpret_cast<char *>(buffer) + sizeof(GObject), sizeof priv);
    return static_cast<size_t *>(priv);
}

// Draws the built-in image of an n x 1 Mono8 frame, which sets the received size
// to n (and the geometry to n x 1).
void drawRamp(ArvFakeCamera *camera, ArvBuffer *buffer, size_t n)
{
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(n));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_HEIGHT, 1);
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, ARV_PIXEL_FORMAT_MONO_8);
    guint32 packetSize = 0;
    arv_fake_camera_fill_buffer(camera, buffer, &packetSize);
}

void noFill(ArvBuffer *, void *, guint32, guint32, ArvPixelFormat) {}

// Gives a buffer a received size, i.e. what arv_buffer_get_data reports.
//
// The in-process camera's stream thread clears the received size of every buffer
// before each frame, and only its built-in image sets it again, at about 4 ns a
// byte: drawn every frame, the camera would be the limit again (about 1000
// frames/s at 512x512 Mono8, 30 at 2048x2048 Mono16). aravis has no setter, so
// the size is written in place, into the private word that a probe buffer shows
// to carry it (found and checked through arv_buffer_get_data at start). Where
// no such word is found, the size is drawn through private cameras, exact but
// slow, which the table then says.
class ReceivedSize {
public:
    ReceivedSize()
    {
        mRamp = arv_fake_camera_new("SIZE");
        mGeometry = arv_fake_camera_new("GEOMETRY");
        arv_fake_camera_set_fill_pattern(mGeometry, noFill, nullptr);
        // A word certainly inside the private part (it holds at least the size,
        // memory, user data, status, received size, ids, time stamps and parts).
        const int candidates = 10;
        ArvBuffer *probe = arv_buffer_new_allocate(4096);
        drawRamp(mRamp, probe, 1000);
        size_t *words = privateWords(probe);
        for (int w = 0; w < candidates && mWord < 0; w++) {
            if (words[w] != 1000)
                continue;
            drawRamp(mRamp, probe, 3000);
            if (words[w] == 3000) {
                words[w] = 2000;
                size_t seen = 0;
                arv_buffer_get_data(probe, &seen);
                if (seen == 2000)
                    mWord = w;
            }
            drawRamp(mRamp, probe, 1000);
        }
        g_object_unref(probe);
    }
    ~ReceivedSize()
    {
        g_object_unref(mRamp);
        g_object_unref(mGeometry);
    }
    ReceivedSize(const ReceivedSize &) = delete;
    ReceivedSize &operator=(const ReceivedSize &) = delete;

    bool inPlace() const { return mWord >= 0; }

    // Context: the camera's stream thread, inside its fill pattern.
    void set(ArvBuffer *buffer, size_t size) const
    {
        if (mWord >= 0) {
            privateWords(buffer)[mWord] = size;
            return;
        }
        // The drawing rewrites the geometry and ids; they are put back as the
        // stream's camera gave them.
        gint width = arv_buffer_get_image_width(buffer), height = arv_buffer_get_image_height(buffer);
        ArvPixelFormat format = arv_buffer_get_image_pixel_format(buffer);
        guint64 frameId = arv_buffer_get_frame_id(buffer), timestamp = arv_buffer_get_timestamp(buffer);
        guint64 systemTimestamp = arv_buffer_get_system_timestamp(buffer);
        drawRamp(mRamp, buffer, size);
        arv_fake_camera_write_register(mGeometry, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(width));
        arv_fake_camera_write_register(mGeometry, ARV_FAKE_CAMERA_REGISTER_HEIGHT, static_cast<guint32>(height));
        arv_fake_camera_write_register(mGeometry, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, static_cast<guint32>(format));
        guint32 packetSize = 0;
        arv_fake_camera_fill_buffer(mGeometry, buffer, &packetSize);
        arv_buffer_set_frame_id(buffer, frameId);
        arv_buffer_set_timestamp(buffer, timestamp);
        arv_buffer_set_system_timestamp(buffer, systemTimestamp);
    }

private:
    int mWord = -1;
    ArvFakeCamera *mRamp = nullptr;
    ArvFakeCamera *mGeometry = nullptr;
};

// The fill pattern of both loops. A no-op one leaves the pixels as they are and
// makes the frame report its whole payload as received (only when it does not
// yet), so that the loops read, and the driver converts and publishes, every
// byte of it. A built-in one draws the camera's built-in image through a
// private camera of the same geometry, which is what the camera would do
// without a pattern, and times that drawing on the thread's CPU clock: it is
// most of the CPU of such a frame and varies with the machine's load by more
// than the driver costs, so it is taken out of the figures compared. Also
// counts the frames it had to size and the buffer objects it sees for the first
// time, whose memory it writes once. Context: the camera's stream thread.
struct FillPattern {
    FillPattern(const ReceivedSize &size, size_t payload, bool builtinImage)
        : size(size), payload(payload), painter(builtinImage ? arv_fake_camera_new("PAINTER") : nullptr)
    {
    }
    ~FillPattern()
    {
        if (painter)
            g_object_unref(painter);
    }
    FillPattern(const FillPattern &) = delete;
    FillPattern &operator=(const FillPattern &) = delete;

    const ReceivedSize &size;
    const size_t payload;
    ArvFakeCamera *const painter;
    std::atomic<long> frames{0}, sized{0}, newBuffers{0};
    std::atomic<double> drawSeconds{0};

    static void fill(ArvBuffer *buffer, void *data, guint32, guint32, ArvPixelFormat)
    {
        static const GQuark seen = g_quark_from_static_string("kx-bench-seen");
        FillPattern *self = static_cast<FillPattern *>(data);
        self->frames.fetch_add(1, std::memory_order_relaxed);
        if (!g_object_get_qdata(G_OBJECT(buffer), seen)) {
            g_object_set_qdata(G_OBJECT(buffer), seen, self);
            self->newBuffers.fetch_add(1, std::memory_order_relaxed);
            // Memory never written reads as the kernel's one zero page, which
            // would spare the consumers the memory traffic of a real frame. (The
            // camera calls the pattern only for buffers that hold the payload.)
            memset(const_cast<void *>(arv_buffer_get_data(buffer, nullptr)), 0x5A, self->payload);
        }
        if (self->painter) {
            double t0 = ownThreadCpuSeconds();
            self->draw(buffer);
            self->drawSeconds.store(self->drawSeconds.load(std::memory_order_relaxed) + ownThreadCpuSeconds() - t0,
                                    std::memory_order_relaxed);
        }
        size_t received = 0;
        arv_buffer_get_data(buffer, &received);
        if (received != self->payload) {
            self->size.set(buffer, self->payload);
            self->sized.fetch_add(1, std::memory_order_relaxed);
        }
    }

private:
    void draw(ArvBuffer *buffer) const
    {
        guint64 frameId = arv_buffer_get_frame_id(buffer), timestamp = arv_buffer_get_timestamp(buffer);
        guint64 systemTimestamp = arv_buffer_get_system_timestamp(buffer);
        arv_fake_camera_write_register(painter, ARV_FAKE_CAMERA_REGISTER_WIDTH,
                                       static_cast<guint32>(arv_buffer_get_image_width(buffer)));
        arv_fake_camera_write_register(painter, ARV_FAKE_CAMERA_REGISTER_HEIGHT,
                                       static_cast<guint32>(arv_buffer_get_image_height(buffer)));
        arv_fake_camera_write_register(painter, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT,
                                       static_cast<guint32>(arv_buffer_get_image_pixel_format(buffer)));
        guint32 packetSize = 0;
        arv_fake_camera_fill_buffer(painter, buffer, &packetSize);
        arv_buffer_set_frame_id(buffer, frameId);
        arv_buffer_set_timestamp(buffer, timestamp);
        arv_buffer_set_system_timestamp(buffer, systemTimestamp);
    }
};

struct Case {
    const char *name;
    int width, height;
    ArvPixelFormat format;
    guint32 periodUs; // frame period register of the simulated camera
    bool builtinImage;
};

// Counters at one instant of a run.
struct Snapshot {
    Clock::time_point when;
    double process = 0, loop = 0, stream = 0, draw = 0; // CPU seconds
    // Heap allocations so far, at the start and the end of taking the snapshot
    // (reading /proc allocates).
    unsigned long allocationsAtStart = 0, allocationsAtEnd = 0;
    long heap = 0, resident = 0;
    long frames = 0;      // frames the loop read
    long completed = 0;   // frames the stream completed
    long underruns = 0;   // frames the camera had no buffer for
    long poolArrays = 0;  // arrays the driver's pool made
    long poolBlocks = 0;  // blocks of memory the pool took from the system
    long fills = 0, sized = 0, newBuffers = 0;
    long streamPreemptions = 0;
};

// One measured run: the difference of two snapshots.
struct Run {
    double framesPerSecond = 0, processUs = 0, loopUs = 0, streamUs = 0, drawUs = 0, allocationsPerFrame = 0;
    double kept = 0;       // frames read / frames the stream completed
    double sizedShare = 0; // frames the fill pattern had to size / frames it filled
    double underrunShare = 0; // frames lost for want of a buffer / frames completed
    double preemptionsPerFrame = 0; // of the camera's stream thread
    double poolArrays = 0, poolBlocks = 0, newBuffers = 0, heapGrowth = 0, residentGrowth = 0;
};

Run difference(const Snapshot &a, const Snapshot &b)
{
    Run r;
    double elapsed = std::chrono::duration<double>(b.when - a.when).count();
    long frames = b.frames - a.frames;
    r.framesPerSecond = frames / elapsed;
    if (frames > 0) {
        r.drawUs = 1e6 * (b.draw - a.draw) / frames;
        r.processUs = 1e6 * (b.process - a.process) / frames - r.drawUs;
        r.loopUs = 1e6 * (b.loop - a.loop) / frames;
        r.streamUs = 1e6 * (b.stream - a.stream) / frames - r.drawUs;
        r.allocationsPerFrame = static_cast<double>(b.allocationsAtStart - a.allocationsAtEnd) / frames;
    }
    long completed = b.completed - a.completed;
    r.kept = completed > 0 ? static_cast<double>(frames) / completed : 0;
    r.preemptionsPerFrame = frames > 0 ? static_cast<double>(b.streamPreemptions - a.streamPreemptions) / frames : 0;
    r.underrunShare = completed > 0 ? static_cast<double>(b.underruns - a.underruns) / completed : 0;
    long fills = b.fills - a.fills;
    r.sizedShare = fills > 0 ? static_cast<double>(b.sized - a.sized) / fills : 0;
    r.poolArrays = static_cast<double>(b.poolArrays - a.poolArrays);
    r.poolBlocks = static_cast<double>(b.poolBlocks - a.poolBlocks);
    r.newBuffers = static_cast<double>(b.newBuffers - a.newBuffers);
    r.heapGrowth = static_cast<double>(b.heap - a.heap);
    r.residentGrowth = static_cast<double>(b.resident - a.resident);
    return r;
}

// The stream thread of the in-process camera, which also runs the driver's
// new-buffer callback.
const char *const kStreamThread = "arv_fake_stream";
const char *const kPollThread = "aravisPoll";
const double kWarmUpSeconds = 0.2;
const int kBuffers = 20; // as many as the driver puts into circulation

void takeCommon(Snapshot &s, const FillPattern &fill)
{
    s.when = Clock::now();
    s.process = processCpuSeconds();
    s.stream = threadCpuSeconds(kStreamThread);
    s.streamPreemptions = preemptions(kStreamThread);
    s.heap = heapBytes();
    s.resident = residentBytes();
    s.fills = fill.frames;
    s.sized = fill.sized;
    s.newBuffers = fill.newBuffers;
    s.draw = fill.drawSeconds;
}

size_t payloadOf(const Case &c)
{
    return static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * ARV_PIXEL_FORMAT_BIT_PER_PIXEL(c.format) / 8;
}

void configure(ArvFakeCamera *fake, const Case &c)
{
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(c.width));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, static_cast<guint32>(c.height));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, static_cast<guint32>(c.format));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, c.periodUs);
}

void takeStream(Snapshot &s, ArvStream *stream)
{
    guint64 n = 0, failures = 0, underruns = 0;
    arv_stream_get_statistics(stream, &n, &failures, &underruns);
    s.completed = static_cast<long>(n);
    s.underruns = static_cast<long>(underruns);
}

// aravis alone, on this thread: pop, read every pixel, push back.
Run bareLoop(const Case &c, double seconds, const ReceivedSize &size)
{
    arv_enable_interface("Fake");
    ArvCamera *camera = arv_camera_new("Fake_1", nullptr);
    ArvDevice *device = arv_camera_get_device(camera);
    ArvFakeCamera *fake = arv_fake_device_get_fake_camera(ARV_FAKE_DEVICE(device));
    arv_gc_set_register_cache_policy(arv_device_get_genicam(device), ARV_REGISTER_CACHE_POLICY_DISABLE);
    configure(fake, c);
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, nullptr);
    guint payload = arv_camera_get_payload(camera, nullptr);
    FillPattern fill(size, payload, c.builtinImage);
    arv_fake_camera_set_fill_pattern(fake, FillPattern::fill, &fill);
    ArvStream *stream = arv_camera_create_stream(camera, nullptr, nullptr, nullptr);
    for (int i = 0; i < kBuffers; i++)
        arv_stream_push_buffer(stream, arv_buffer_new_allocate(payload));
    arv_camera_start_acquisition(camera, nullptr);

    long frames = 0;
    auto loopFor = [&](double duration) {
        auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        while (Clock::now() < end) {
            ArvBuffer *b = arv_stream_timeout_pop_buffer(stream, 100000);
            if (!b)
                continue;
            if (arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS) {
                size_t received = 0;
                const void *data = arv_buffer_get_data(b, &received);
                readAll(data, received);
                frames++;
            }
            arv_stream_push_buffer(stream, b);
        }
    };
    auto take = [&] {
        Snapshot s;
        s.allocationsAtStart = kxtest::heapAllocations();
        takeCommon(s, fill);
        s.loop = ownThreadCpuSeconds();
        s.frames = frames;
        takeStream(s, stream);
        s.allocationsAtEnd = kxtest::heapAllocations();
        return s;
    };
    loopFor(kWarmUpSeconds);
    Snapshot a = take();
    loopFor(seconds);
    Snapshot b = take();
    arv_camera_stop_acquisition(camera, nullptr);
    g_object_unref(stream);
    arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
    g_object_unref(camera);
    return difference(a, b);
}

// The whole driver, one consumer reading every pixel of every published frame.
// One driver serves every run, so that no idle driver of an earlier run adds
// its polling thread's wake-ups to the process.
class DriverBench {
public:
    static constexpr const char *kPort = "BENCH";

    DriverBench()
    {
        mDriver = kxtest::makeDriver(kPort, "Fake_1", 0, 0);
        asynSetTraceMask(kPort, 0, ASYN_TRACE_ERROR);
        mConsumer = kxtest::client(kPort, "NDARRAY_DATA");
        mConsumer->subscribeGenericPointer([this](void *pointer) {
            NDArray *array = static_cast<NDArray *>(pointer);
            if (mReadInCallback)
                readAll(array->pData, array->getTotalBytes());
            mPublished++;
        });
        kxtest::putInt(kPort, "IMAGE_MODE", KxImageContinuous);
    }
    ~DriverBench() { mConsumer->unsubscribeAll(); }

    // A queued consumer of the driver's frames that reads every pixel on its own
    // thread, `work` after each frame; frames beyond its queue are dropped.
    class QueuedReader : public NDFrameConsumer {
    public:
        QueuedReader(unsigned int queueSize, std::chrono::microseconds work)
            : NDFrameConsumer(settings(queueSize)), mWork(work)
        {
        }
        ~QueuedReader() override { stopConsumer(); }
        bool start(std::string *error) { return connectSource(kPort, 0, error) && startConsumer(error); }

    private:
        static Settings settings(unsigned int queueSize)
        {
            Settings s;
            s.name = "QUEUED";
            s.threadName = "kxQueued";
            s.queueSize = queueSize;
            return s;
        }
        void processFrame(NDArray &array) override
        {
            readAll(array.pData, array.getTotalBytes());
            if (mWork.count() > 0)
                std::this_thread::sleep_for(mWork);
        }
        const std::chrono::microseconds mWork;
    };

    struct QueuedRun {
        Run run;
        double processedPerSecond = 0, droppedPerSecond = 0;
    };
    // The run of `c` with the frames read by a queued consumer instead of the
    // driver's thread.
    QueuedRun runQueued(const Case &c, double seconds, const ReceivedSize &size, unsigned int queueSize,
                        std::chrono::microseconds work)
    {
        QueuedReader reader(queueSize, work);
        std::string error;
        if (!reader.start(&error)) {
            fprintf(stderr, "queued: %s\n", error.c_str());
            return {};
        }
        mReadInCallback = false;
        QueuedRun q;
        NDFrameConsumer::Counters a{}, b{};
        q.run = run(c, seconds, size, false, [&](bool first) { (first ? a : b) = reader.counters(); });
        mReadInCallback = true;
        q.processedPerSecond = static_cast<double>(b.processed - a.processed) / seconds;
        q.droppedPerSecond = static_cast<double>(b.dropped - a.dropped) / seconds;
        return q;
    }

    // ordinaryPolling: "aravisPoll" under the time-sharing policy for the run.
    // atSnapshot, if given, runs right after each of the two snapshots (first:
    // the one that starts the measurement).
    Run run(const Case &c, double seconds, const ReceivedSize &size, bool ordinaryPolling,
            const std::function<void(bool first)> &atSnapshot = nullptr)
    {
        std::unique_ptr<OrdinaryScheduling> scheduling;
        if (ordinaryPolling)
            scheduling = std::make_unique<OrdinaryScheduling>(kPollThread);
        ArvFakeCamera *fake = kxtest::fakeCameraOf(*mDriver);
        configure(fake, c);
        kxtest::putInt(kPort, "SIZE_X", c.width);
        kxtest::putInt(kPort, "SIZE_Y", c.height);
        kxtest::putInt(kPort, "GC_PIXEL_FORMAT", static_cast<int>(c.format));
        arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, c.periodUs);
        FillPattern fill(size, payloadOf(c), c.builtinImage);
        arv_fake_camera_set_fill_pattern(fake, FillPattern::fill, &fill);

        long published0 = mPublished;
        kxtest::putInt(kPort, "ACQUIRE", 1);
        auto started = Clock::now();
        while (mPublished - published0 < 2 * kBuffers && Clock::now() - started < std::chrono::seconds(5))
            epicsThreadSleep(0.001);
        Run r;
        if (mPublished - published0 >= 2 * kBuffers) {
            epicsThreadSleep(kWarmUpSeconds);
            Snapshot a = take(fill);
            if (atSnapshot)
                atSnapshot(true);
            epicsThreadSleep(seconds);
            Snapshot b = take(fill);
            if (atSnapshot)
                atSnapshot(false);
            r = difference(a, b);
        } else {
            fprintf(stderr, "%s: the driver published %ld frames in 5 s\n", c.name, mPublished - published0);
        }
        kxtest::putInt(kPort, "ACQUIRE", 0);
        // Stopping capture replaces the stream, whose thread has ended with it.
        arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
        return r;
    }

private:
    Snapshot take(const FillPattern &fill)
    {
        Snapshot s;
        s.allocationsAtStart = kxtest::heapAllocations();
        mDriver->lock();
        takeStream(s, KxAravisTestPeer::stream(*mDriver));
        mDriver->unlock();
        s.frames = mPublished;
        takeCommon(s, fill);
        s.loop = threadCpuSeconds(kPollThread);
        s.poolArrays = mDriver->arrayPool->getNumBuffers();
        s.poolBlocks = mDriver->arrayPool->getNumAllocations();
        s.allocationsAtEnd = kxtest::heapAllocations();
        return s;
    }

    KxAravis *mDriver = nullptr;
    std::unique_ptr<asynParamClient> mConsumer;
    std::atomic<long> mPublished{0};
    std::atomic<bool> mReadInCallback{true};
};

// The driver with a queued consumer, in rounds that alternate the two kinds.
void queued(DriverBench &driver, double seconds, int runs)
{
    const Case c = {"512x512 Mono8, 1000 Hz, no-op fill", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 1000, false};
    struct Kind {
        const char *name;
        unsigned int queueSize;
        std::chrono::microseconds work;
    };
    const Kind kinds[] = {{"keeps up (queue 2)", 2, std::chrono::microseconds(0)},
                          {"2 ms behind (queue 30)", 30, std::chrono::microseconds(2000)}};
    ReceivedSize size;
    std::vector<DriverBench::QueuedRun> results[2];
    for (int i = 0; i < runs; i++)
        for (int k = 0; k < 2; k++)
            results[k].push_back(driver.runQueued(c, seconds, size, kinds[k].queueSize, kinds[k].work));
    printf("queued (%s; a consumer on its own thread reads every pixel; %.1f s per run, %d runs each,\n"
           "  median [smallest, largest]): published, processed and dropped frames/s; under: frames the camera\n"
           "  had no buffer for, of those completed; allocs: heap allocations of the process per published\n"
           "  frame; made while measuring (largest of the runs): aravis buffers, pool arrays\n",
           c.name, seconds, runs);
    printf("  %-24s %22s %10s %10s %8s %24s %8s %8s\n", "consumer", "published/s", "processed", "dropped", "under",
           "allocs", "buffers", "arrays");
    for (int k = 0; k < 2; k++) {
        const std::vector<DriverBench::QueuedRun> &rs = results[k];
        auto stat = [&](double (*get)(const DriverBench::QueuedRun &), double *low, double *high) {
            std::vector<double> v;
            for (const DriverBench::QueuedRun &r : rs)
                v.push_back(get(r));
            *low = *std::min_element(v.begin(), v.end());
            *high = *std::max_element(v.begin(), v.end());
            return medianOf(v);
        };
        double lo = 0, hi = 0, alo = 0, ahi = 0, ignore = 0, buffersMax = 0, arraysMax = 0;
        double fps = stat([](const DriverBench::QueuedRun &r) { return r.run.framesPerSecond; }, &lo, &hi);
        double processed = stat([](const DriverBench::QueuedRun &r) { return r.processedPerSecond; }, &ignore, &ignore);
        double dropped = stat([](const DriverBench::QueuedRun &r) { return r.droppedPerSecond; }, &ignore, &ignore);
        double under = stat([](const DriverBench::QueuedRun &r) { return r.run.underrunShare; }, &ignore, &ignore);
        double allocs = stat([](const DriverBench::QueuedRun &r) { return r.run.allocationsPerFrame; }, &alo, &ahi);
        stat([](const DriverBench::QueuedRun &r) { return r.run.newBuffers; }, &ignore, &buffersMax);
        stat([](const DriverBench::QueuedRun &r) { return r.run.poolArrays; }, &ignore, &arraysMax);
        char published[64], allocations[64];
        snprintf(published, sizeof published, "%.0f [%.0f, %.0f]", fps, lo, hi);
        snprintf(allocations, sizeof allocations, "%.2f [%.2f, %.2f]", allocs, alo, ahi);
        printf("  %-24s %22s %10.0f %10.0f %7.1f%% %24s %8.0f %8.0f\n", kinds[k].name, published, processed,
               dropped, 100 * under, allocations, buffersMax, arraysMax);
    }
}

double median(const std::vector<Run> &runs, double Run::*field)
{
    std::vector<double> values;
    for (const Run &r : runs)
        values.push_back(r.*field);
    return medianOf(values);
}

double largest(const std::vector<Run> &runs, double Run::*field)
{
    double m = 0;
    for (const Run &r : runs)
        m = std::max(m, r.*field);
    return m;
}

void pipeline(DriverBench &driver, double seconds, int runs, const char *only)
{
    const Case cases[] = {
        {"512x512 Mono8, 1 us, no-op fill", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 1, false},
        {"2048x2048 Mono16, 1 us, no-op fill", 2048, 2048, ARV_PIXEL_FORMAT_MONO_16, 1, false},
        {"512x512 Mono8, 1000 Hz, built-in", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 1000, true},
    };
    ReceivedSize size;
    const char *policy = policyOf(kPollThread);
    bool ordinaryToo = strcmp(policy, "SCHED_OTHER") != 0;
    printf("pipeline (%.1f s per run, median of %d runs each; received size of no-op frames %s;\n"
           "  \"aravisPoll\" under %s%s)\n",
           seconds, runs, size.inPlace() ? "written in place" : "drawn by a private camera, slow", policy,
           ordinaryToo ? ", and in row \"drv/ts\" under SCHED_OTHER" : "");
    printf("  fr/s: frames read per second; ratio: of the bare loop's; proc: CPU of the whole\n"
           "  process per frame, less the camera's drawing of its built-in image; extra: driver minus\n"
           "  bare; draw: the camera's drawing; loop: the thread that reads the frames (bare: the\n"
           "  loop, driver: \"aravisPoll\" with the consumer); strm: the camera's stream thread\n"
           "  (driver: with the new-buffer callback), less the drawing; kept: frames read of those\n"
           "  the stream completed; under: frames the camera had no buffer for, of those completed;\n"
           "  allocs: heap allocations per frame; sized: frames whose received size the fill pattern\n"
           "  set; preempt: times the stream thread was preempted, per frame. Growth while\n"
           "  measuring (largest of the runs): new aravis buffers, pool arrays and pool blocks, heap,\n"
           "  resident memory.\n");
    printf("  %-35s %-6s %7s %7s %7s %7s %7s %7s %7s %7s %6s %7s %5s %7s\n", "case", "loop", "fr/s", "ratio",
           "proc us", "extra", "draw us", "loop us", "strm us", "kept", "under", "allocs", "sized", "preempt");
    for (const Case &c : cases) {
        if (only && !strstr(c.name, only))
            continue;
        std::vector<Run> bare, drv, ordinary;
        // Alternating, so that drifts of the machine hit all alike.
        for (int i = 0; i < runs; i++) {
            bare.push_back(bareLoop(c, seconds, size));
            drv.push_back(driver.run(c, seconds, size, false));
            if (ordinaryToo)
                ordinary.push_back(driver.run(c, seconds, size, true));
        }
        double bareFps = median(bare, &Run::framesPerSecond), bareProc = median(bare, &Run::processUs);
        auto row = [&](const char *name, const char *loop, const std::vector<Run> &rs, bool compared) {
            double fps = median(rs, &Run::framesPerSecond), proc = median(rs, &Run::processUs);
            printf("  %-35s %-6s %7.0f ", name, loop, fps);
            if (compared)
                printf("%6.1f%% %7.1f %+7.1f ", 100 * fps / bareFps, proc, proc - bareProc);
            else
                printf("%7s %7.1f %7s ", "", proc, "");
            printf("%7.1f %7.1f %7.1f %6.1f%% %5.1f%% %7.2f %4.0f%% %7.3f\n", median(rs, &Run::drawUs),
                   median(rs, &Run::loopUs), median(rs, &Run::streamUs), 100 * median(rs, &Run::kept),
                   100 * median(rs, &Run::underrunShare), median(rs, &Run::allocationsPerFrame),
                   100 * median(rs, &Run::sizedShare), median(rs, &Run::preemptionsPerFrame));
        };
        row(c.name, "bare", bare, false);
        row("", "driver", drv, true);
        if (ordinaryToo)
            row("", "drv/ts", ordinary, true);
        std::vector<Run> drivers = drv;
        drivers.insert(drivers.end(), ordinary.begin(), ordinary.end());
        printf("  %-35s growth: bare heap %+.0f B, rss %+.0f kB; driver buffers %.0f, pool arrays %.0f,"
               " blocks %.0f, heap %+.0f B, rss %+.0f kB\n",
               "", largest(bare, &Run::heapGrowth), largest(bare, &Run::residentGrowth) / 1024,
               largest(drivers, &Run::newBuffers), largest(drivers, &Run::poolArrays),
               largest(drivers, &Run::poolBlocks), largest(drivers, &Run::heapGrowth),
               largest(drivers, &Run::residentGrowth) / 1024);
    }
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
    unsigned long allocations0 = kxtest::heapAllocations();
    double cpu0 = ownThreadCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++)
        KxAravisTestPeer::processBuffer(*d, buffer);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = ownThreadCpuSeconds() - cpu0;
    unsigned long allocations = kxtest::heapAllocations() - allocations0;
    d->unlock();
    printf("convert (processBuffer of a 512x512 Mono8 frame, no-op consumer): %.2f us wall, %.2f us CPU,"
           " %.2f heap allocations per frame\n",
           1e6 * wall / rounds, 1e6 * cpu / rounds, static_cast<double>(allocations) / rounds);
    consumer->unsubscribeAll();
    g_object_unref(buffer);
}

// The hand-over alone: a time-sharing thread that wakes at a fixed rate (as a
// stream thread does for each frame) sends one pointer through an EPICS message
// queue to a thread blocked on it, at the polling thread's priority and, in
// the second row, under SCHED_OTHER. CPU of both threads per message: what
// each frame's wake-up of the polling thread costs, apart from any frame work.
void handoff(double seconds)
{
    struct Receiver : epicsThreadRunable {
        explicit Receiver(bool glib) : glib(glib) {}
        const bool glib; // a GAsyncQueue, as aravis hands buffers to a bare loop
        epicsMessageQueueId queue = epicsMessageQueueCreate(20, sizeof(void *));
        GAsyncQueue *async = g_async_queue_new();
        std::atomic<long> received{0};
        ~Receiver()
        {
            epicsMessageQueueDestroy(queue);
            g_async_queue_unref(async);
        }
        void send(void *message)
        {
            if (glib)
                g_async_queue_push(async, message);
            else
                epicsMessageQueueTrySend(queue, &message, sizeof message);
        }
        void run() override
        {
            for (;;) {
                void *message = nullptr;
                if (glib)
                    message = g_async_queue_pop(async);
                else if (epicsMessageQueueReceive(queue, &message, sizeof message) != sizeof message)
                    continue;
                if (message == this)
                    return;
                received++;
            }
        }
    };
    printf("handoff (one message per wake-up of a sender, %.1f s per rate; CPU per message, us)\n", seconds);
    printf("  %-8s %-12s %-14s %9s %9s %9s %9s\n", "rate", "receiver", "queue", "msgs/s", "receiver", "sender",
           "process");
    for (int rate : {1000, 10000})
    for (bool glib : {false, true})
        for (bool ordinary : {false, true}) {
            Receiver receiver(glib);
            epicsThread thread(receiver, "kxHandoff", epicsThreadGetStackSize(epicsThreadStackMedium),
                               epicsThreadPriorityHigh);
            thread.start();
            epicsThreadSleep(0.05);
            std::unique_ptr<OrdinaryScheduling> scheduling;
            if (ordinary)
                scheduling = std::make_unique<OrdinaryScheduling>("kxHandoff");
            const char *policy = policyOf("kxHandoff");
            auto period = std::chrono::nanoseconds(1000000000L / rate);
            long count = static_cast<long>(seconds * rate);
            double receiver0 = threadCpuSeconds("kxHandoff"), own0 = ownThreadCpuSeconds(),
                   process0 = processCpuSeconds();
            long received0 = receiver.received;
            auto t0 = Clock::now(), next = t0;
            int token = 0;
            for (long i = 0; i < count; i++) {
                next += period;
                std::this_thread::sleep_until(next);
                receiver.send(&token);
            }
            epicsThreadSleep(0.01);
            double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            long n = receiver.received - received0;
            double receiverUs = 1e6 * (threadCpuSeconds("kxHandoff") - receiver0) / n;
            double senderUs = 1e6 * (ownThreadCpuSeconds() - own0) / n;
            double processUs = 1e6 * (processCpuSeconds() - process0) / n;
            printf("  %-8d %-12s %-14s %9.0f %9.2f %9.2f %9.2f\n", rate, policy,
                   glib ? "GAsyncQueue" : "epicsMsgQueue", n / wall, receiverUs, senderUs, processUs);
            receiver.send(&receiver);
            thread.exitWait();
        }
}

void unpack12p()
{
    const int width = 5472, height = 3648; // 20 megapixels
    const int rounds = 11;
    KxAravis *d = kxtest::makeDriver("BENCH12P", "Fake_1", 0, 0);
    std::vector<uint8_t> pattern = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
    size_t packed = static_cast<size_t>(width) * height * 3 / 2;
    ArvBuffer *buffer = kxtest::makeBuffer(*d, width, height, static_cast<ArvPixelFormat>(0x010C0047u), packed, pattern);
    long published = 0;
    auto consumer = kxtest::client("BENCH12P", "NDARRAY_DATA");
    consumer->subscribeGenericPointer([&](void *) { published++; });

    size_t out = static_cast<size_t>(width) * height * 2;
    std::vector<uint8_t> src(out, 1), dst(out);
    memcpy(dst.data(), src.data(), out);
    d->lock();
    KxAravisTestPeer::processBuffer(*d, buffer); // warm the pool
    d->unlock();
    // The unpack alone, from the same packed frame into the copy's output.
    const uint8_t *packedBytes = static_cast<const uint8_t *>(arv_buffer_get_data(buffer, nullptr));
    uint16_t *words = reinterpret_cast<uint16_t *>(dst.data());
    // Interleaved rounds, median of each, against the machine's drifts.
    std::vector<double> converts, copies, unpacks;
    for (int i = 0; i < rounds; i++) {
        auto u0 = Clock::now();
        kxunpack::unpack12(kxunpack::Packing::Mono12p, width * height, false, packedBytes, words);
        asm volatile("" : : "r"(words) : "memory");
        unpacks.push_back(std::chrono::duration<double>(Clock::now() - u0).count());
        d->lock();
        auto t0 = Clock::now();
        KxAravisTestPeer::processBuffer(*d, buffer);
        converts.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        d->unlock();
        t0 = Clock::now();
        memcpy(dst.data(), src.data(), out);
        asm volatile("" : : "r"(dst.data()) : "memory");
        copies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    double convert = medianOf(converts), copy = medianOf(copies), unpack = medianOf(unpacks);
    printf("unpack12p (%dx%d, %ld frames published, medians of %d rounds)\n", width, height, published, rounds);
    printf("  unpack+publish %.2f ms (%.2f GB/s of output), memcpy of the output %.2f ms: ratio %.2fx\n",
           convert * 1e3, out / convert / 1e9, copy * 1e3, copy / convert);
    printf("  the unpack alone (%s kernel%s) %.2f ms: ratio %.2fx\n", kxunpack::kernelName(kxunpack::bestKernel()),
           kxunpack::streamsOutput(width * height) ? ", streaming stores" : "", unpack * 1e3, copy / unpack);
    consumer->unsubscribeAll();
    g_object_unref(buffer);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    int runs = argc > 2 ? atoi(argv[2]) : 7;
    const char *only = argc > 3 ? argv[3] : nullptr;
    {
        DriverBench driver;
        if (!only || strcmp(only, "queued") != 0)
            pipeline(driver, seconds, std::max(runs, 1), only);
        if (!only || strcmp(only, "queued") == 0)
            queued(driver, seconds, std::max(runs, 3));
    }
    if (!only || strcmp(only, "convert") == 0)
        convertOnly();
    if (!only || strcmp(only, "unpack12p") == 0)
        unpack12p();
    if (!only || strcmp(only, "handoff") == 0)
        handoff(seconds);
    epicsExitCallAtExits();
    return 0;
}
