// GigE Vision side by side: one simulated camera process at full speed (frame
// period 1 us) over loopback, and in turn a bare aravis consumer and the whole
// driver taking its frames, each in a process of its own so that its CPU is
// all its own. Both have the same buffers (20 of the payload) and stream
// settings (packet resend on, packet time-out 20 ms, frame retention 100 ms,
// aravis's socket buffer), and both read every pixel of every frame. The
// driver is measured with "aravisPoll" under the policy it gets (SCHED_FIFO
// where the process may use it) and, in row "drv/ts", under SCHED_OTHER.
//
// Each round runs bare, driver and drv/ts one after the other, so that drifts
// of the machine hit all alike; each figure is the median of the rounds, the
// ratios the medians of each round's own ratios. Per run: frames/s read,
// buffers the stream completed and failed, frames the camera had no buffer for
// (underruns), CPU per frame of the consumer's whole process, and the share of
// a processor the camera process took meanwhile. The camera draws its built-in
// image into every frame, which makes it the limit of the frame rate.
//
// Runs only inside a private network namespace holding only loopback; started
// as root outside one, it moves itself into a new one.
// Usage: gigeBench [seconds per run, default 2] [rounds, default 5]
//                  [only the cases whose name holds this text]
#include <arv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aravisTestSupport.h"
#include "benchSupport.h"
#include "epicsExit.h"
#include "epicsThread.h"

using Clock = std::chrono::steady_clock;
using namespace kxbench;

namespace {

const char *const kSerial = "GVBENCH";
const char *const kCameraId = "Aravis-Fake-GVBENCH";
const char *const kPollThread = "aravisPoll";
const int kBuffers = 20; // as many as the driver puts into circulation
const double kWarmUpSeconds = 0.5;

struct Case {
    const char *name;
    int width, height;
    ArvPixelFormat format;
    int packetSize;
};

const Case kCases[] = {
    {"512x512 Mono8, 1400 B", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 1400},
    {"512x512 Mono16, 1400 B", 512, 512, ARV_PIXEL_FORMAT_MONO_16, 1400},
    {"2048x2048 Mono8, 1400 B", 2048, 2048, ARV_PIXEL_FORMAT_MONO_8, 1400},
    {"2048x2048 Mono16, 1400 B", 2048, 2048, ARV_PIXEL_FORMAT_MONO_16, 1400},
    {"512x512 Mono8, 8192 B", 512, 512, ARV_PIXEL_FORMAT_MONO_8, 8192},
    {"512x512 Mono16, 8192 B", 512, 512, ARV_PIXEL_FORMAT_MONO_16, 8192},
    {"2048x2048 Mono8, 8192 B", 2048, 2048, ARV_PIXEL_FORMAT_MONO_8, 8192},
    {"2048x2048 Mono16, 8192 B", 2048, 2048, ARV_PIXEL_FORMAT_MONO_16, 8192},
};

// What a consumer process reports of its measured run.
struct Run {
    bool ok = false;
    double framesPerSecond = 0, cpuUsPerFrame = 0, cameraShare = 0;
    long frames = 0, completed = 0, failed = 0, underruns = 0;
    std::string policy;
};

// ---- the consumer processes ----

struct StreamCounts {
    guint64 completed = 0, failed = 0, underruns = 0;
};

StreamCounts countsOf(ArvStream *stream)
{
    StreamCounts c;
    arv_stream_get_statistics(stream, &c.completed, &c.failed, &c.underruns);
    return c;
}

// The camera's registers for the case, through a connection of its own that
// is closed again before the consumer connects. The camera keeps them.
bool configureCamera(const Case &c)
{
    GError *error = nullptr;
    ArvCamera *camera = arv_camera_new(kCameraId, &error);
    if (!camera) {
        fprintf(stderr, "cannot reach %s: %s\n", kCameraId, error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    ArvDevice *device = arv_camera_get_device(camera);
    arv_camera_set_region(camera, 0, 0, c.width, c.height, &error);
    if (!error)
        arv_camera_set_pixel_format(camera, c.format, &error);
    if (!error)
        arv_camera_gv_set_packet_size(camera, c.packetSize, &error);
    // Flat out: the built-in description bounds the period at 1 ms, the
    // register itself does not.
    if (!error)
        arv_device_write_register(device, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 1, &error);
    bool ok = !error;
    if (error)
        fprintf(stderr, "cannot configure %s: %s\n", kCameraId, error->message);
    g_clear_error(&error);
    g_object_unref(camera);
    return ok;
}

void printRun(const Run &r)
{
    printf("RUN %.3f %.3f %ld %ld %ld %ld %s\n", r.framesPerSecond, r.cpuUsPerFrame, r.frames, r.completed, r.failed,
           r.underruns, r.policy.c_str());
    fflush(stdout);
}

Run finish(Clock::time_point t0, Clock::time_point t1, double cpu0, double cpu1, long frames, StreamCounts a,
           StreamCounts b, const char *policy)
{
    Run r;
    double elapsed = std::chrono::duration<double>(t1 - t0).count();
    r.ok = true;
    r.frames = frames;
    r.framesPerSecond = frames / elapsed;
    r.cpuUsPerFrame = frames > 0 ? 1e6 * (cpu1 - cpu0) / frames : 0;
    r.completed = static_cast<long>(b.completed - a.completed);
    r.failed = static_cast<long>(b.failed - a.failed);
    r.underruns = static_cast<long>(b.underruns - a.underruns);
    r.policy = policy;
    return r;
}

int bareConsumer(double seconds)
{
    GError *error = nullptr;
    ArvCamera *camera = arv_camera_new(kCameraId, &error);
    if (!camera) {
        fprintf(stderr, "bare: cannot reach %s: %s\n", kCameraId, error ? error->message : "?");
        return 1;
    }
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, nullptr);
    guint payload = arv_camera_get_payload(camera, nullptr);
    ArvStream *stream = arv_camera_create_stream(camera, nullptr, nullptr, &error);
    if (!stream) {
        fprintf(stderr, "bare: no stream: %s\n", error ? error->message : "?");
        return 1;
    }
    g_object_set(stream, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_ALWAYS, "packet-timeout", 20000u,
                 "frame-retention", 100000u, nullptr);
    for (int i = 0; i < kBuffers; i++)
        arv_stream_push_buffer(stream, arv_buffer_new_allocate(payload));
    arv_camera_start_acquisition(camera, nullptr);

    long frames = 0;
    auto loopUntil = [&](Clock::time_point end) {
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
    auto seconds_ = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    loopUntil(Clock::now() + seconds_(kWarmUpSeconds));
    StreamCounts a = countsOf(stream);
    long frames0 = frames;
    double cpu0 = processCpuSeconds();
    Clock::time_point t0 = Clock::now();
    loopUntil(t0 + seconds_(seconds));
    Clock::time_point t1 = Clock::now();
    double cpu1 = processCpuSeconds();
    StreamCounts b = countsOf(stream);
    printRun(finish(t0, t1, cpu0, cpu1, frames - frames0, a, b, "bare"));
    arv_camera_stop_acquisition(camera, nullptr);
    g_object_unref(stream);
    g_object_unref(camera);
    return 0;
}

int driverConsumer(double seconds, bool ordinaryPolling)
{
    const char *port = "GIGEBENCH";
    KxAravis *driver = kxtest::makeDriver(port, kCameraId, 0, 0);
    if (!driver || KxAravisTestPeer::connectionValid(*driver) != 1) {
        fprintf(stderr, "driver: cannot reach %s\n", kCameraId);
        return 1;
    }
    asynSetTraceMask(port, 0, ASYN_TRACE_ERROR);
    std::atomic<long> published{0};
    std::unique_ptr<asynParamClient> consumer = kxtest::client(port, "NDARRAY_DATA");
    consumer->subscribeGenericPointer([&](void *pointer) {
        NDArray *array = static_cast<NDArray *>(pointer);
        readAll(array->pData, array->getTotalBytes());
        published++;
    });
    kxtest::putInt(port, "IMAGE_MODE", KxImageContinuous);
    std::unique_ptr<OrdinaryScheduling> scheduling;
    if (ordinaryPolling)
        scheduling = std::make_unique<OrdinaryScheduling>(kPollThread);
    const char *policy = policyOf(kPollThread);
    kxtest::putInt(port, "ACQUIRE", 1);
    auto started = Clock::now();
    while (published < 2 * kBuffers && Clock::now() - started < std::chrono::seconds(10))
        epicsThreadSleep(0.001);
    int status = 0;
    if (published >= 2 * kBuffers) {
        auto counts = [&] {
            driver->lock();
            StreamCounts c = countsOf(KxAravisTestPeer::stream(*driver));
            driver->unlock();
            return c;
        };
        epicsThreadSleep(kWarmUpSeconds);
        StreamCounts a = counts();
        long frames0 = published;
        double cpu0 = processCpuSeconds();
        Clock::time_point t0 = Clock::now();
        epicsThreadSleep(seconds);
        Clock::time_point t1 = Clock::now();
        double cpu1 = processCpuSeconds();
        long frames1 = published;
        StreamCounts b = counts();
        printRun(finish(t0, t1, cpu0, cpu1, frames1 - frames0, a, b, policy));
    } else {
        fprintf(stderr, "driver: %ld frames published in 10 s\n", published.load());
        status = 1;
    }
    kxtest::putInt(port, "ACQUIRE", 0);
    consumer->unsubscribeAll();
    epicsExitCallAtExits();
    return status;
}

// The driver connected and idle: how often each thread of the process woke up
// (gave up or lost the processor) per second.
int idleDriver(double seconds)
{
    const char *port = "GIGEIDLE";
    KxAravis *driver = kxtest::makeDriver(port, kCameraId, 0, 0);
    if (!driver || KxAravisTestPeer::connectionValid(*driver) != 1) {
        fprintf(stderr, "idle: cannot reach %s\n", kCameraId);
        return 1;
    }
    // Connection and the first statistics are over by then.
    epicsThreadSleep(1.5);
    std::vector<std::pair<pid_t, std::string>> threads = allThreads();
    std::vector<long> before;
    for (const auto &t : threads)
        before.push_back(switchesOf(t.first));
    epicsThreadSleep(seconds);
    for (size_t i = 0; i < threads.size(); i++)
        printf("IDLE %s %.2f\n", threads[i].second.c_str(), (switchesOf(threads[i].first) - before[i]) / seconds);
    fflush(stdout);
    epicsExitCallAtExits();
    return 0;
}

// ---- the coordinating process ----

double processCpuSecondsOf(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return 0;
    char line[1024];
    double seconds = 0;
    if (fgets(line, sizeof line, f)) {
        // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
        const char *after = strrchr(line, ')');
        unsigned long utime = 0, stime = 0;
        if (after && sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    fclose(f);
    return seconds;
}

// Runs one consumer process and reads its report; the camera process's CPU
// over the same time goes with it.
Run runConsumer(const char *self, const char *kind, double seconds, pid_t cameraPid)
{
    std::string command = std::string("'") + self + "' --consumer " + kind + " " + std::to_string(seconds);
    double camera0 = processCpuSecondsOf(cameraPid);
    Clock::time_point started = Clock::now();
    FILE *child = popen(command.c_str(), "r");
    Run r;
    if (!child)
        return r;
    char line[512];
    while (fgets(line, sizeof line, child)) {
        char policy[64] = "";
        if (sscanf(line, "RUN %lf %lf %ld %ld %ld %ld %63s", &r.framesPerSecond, &r.cpuUsPerFrame, &r.frames,
                   &r.completed, &r.failed, &r.underruns, policy) == 7) {
            r.ok = true;
            r.policy = policy;
        }
    }
    int status = pclose(child);
    double camera1 = processCpuSecondsOf(cameraPid);
    double wall = std::chrono::duration<double>(Clock::now() - started).count();
    if (status != 0)
        r.ok = false;
    r.cameraShare = wall > 0 ? (camera1 - camera0) / wall : 0;
    return r;
}

double medianOf(const std::vector<Run> &runs, double Run::*field)
{
    std::vector<double> v;
    for (const Run &r : runs)
        v.push_back(r.*field);
    return kxbench::medianOf(v);
}

double medianOf(const std::vector<Run> &runs, long Run::*field)
{
    std::vector<double> v;
    for (const Run &r : runs)
        v.push_back(static_cast<double>(r.*field));
    return kxbench::medianOf(v);
}

long total(const std::vector<Run> &runs, long Run::*field)
{
    long sum = 0;
    for (const Run &r : runs)
        sum += r.*field;
    return sum;
}

int coordinate(const char *self, double seconds, int rounds, const char *only)
{
    std::string xml = kxtest::writeTempFile(kxtest::packetSizeXml(), ".xml");
    kxtest::GvCameraProcess camera;
    if (!camera.start(kSerial, xml)) {
        fprintf(stderr, "the simulated camera did not start\n");
        return 1;
    }
    pid_t cameraPid = camera.pid();
    int status = 0;
    printf("GigE Vision side by side (%s over loopback, %.1f s per run, median of %d rounds;\n"
           "  \"aravisPoll\" in row \"driver\" under the policy it gets, in row \"drv/ts\" under SCHED_OTHER)\n",
           kCameraId, seconds, rounds);
    // Idle first: the camera is then configured as it starts.
    {
        const double idleSeconds = 3;
        std::string command = std::string("'") + self + "' --consumer idle " + std::to_string(idleSeconds);
        FILE *child = popen(command.c_str(), "r");
        std::string line = "  idle, connected, over " + std::to_string(static_cast<int>(idleSeconds)) +
                           " s: wake-ups per second of each thread of the driver's process:";
        char text[256];
        while (child && fgets(text, sizeof text, child)) {
            char name[64];
            double rate = 0;
            char entry[128];
            if (sscanf(text, "IDLE %63s %lf", name, &rate) == 2 &&
                snprintf(entry, sizeof entry, " %s %.1f,", name, rate) > 0)
                line += entry;
        }
        if (!child || pclose(child) != 0)
            status = 1;
        line.pop_back();
        printf("%s\n", line.c_str());
    }
    printf("  fr/s: frames read per second; ratio: of the bare consumer's, median of the rounds' ratios;\n"
           "  cpu us: CPU of the consumer's process per frame; cpu ratio: of the bare consumer's, median of\n"
           "  the rounds' ratios; done/failed/under: buffers the stream completed, failed, frames without a\n"
           "  buffer, medians per run (failed: sum over the rounds in brackets); cam: the camera process's\n"
           "  CPU share while the consumer ran (100%%: one processor, the camera is the limit); policy: of\n"
           "  \"aravisPoll\"\n");
    printf("  %-26s %-6s %8s %7s %8s %9s %7s %9s %6s %6s %s\n", "case", "loop", "fr/s", "ratio", "cpu us", "cpu ratio",
           "done", "failed", "under", "cam", "policy");
    for (const Case &c : kCases) {
        if (only && !strstr(c.name, only))
            continue;
        if (!configureCamera(c)) {
            status = 1;
            continue;
        }
        const char *kinds[] = {"bare", "driver", "driver-ts"};
        std::vector<Run> runs[3];
        std::vector<double> fpsRatio[3], cpuRatio[3];
        for (int round = 0; round < rounds; round++) {
            Run r[3];
            for (int k = 0; k < 3; k++) {
                r[k] = runConsumer(self, kinds[k], seconds, cameraPid);
                if (!r[k].ok) {
                    fprintf(stderr, "%s: the %s run failed\n", c.name, kinds[k]);
                    status = 1;
                    continue;
                }
                runs[k].push_back(r[k]);
            }
            for (int k = 1; k < 3; k++) {
                if (r[0].ok && r[k].ok && r[0].framesPerSecond > 0 && r[0].cpuUsPerFrame > 0) {
                    fpsRatio[k].push_back(r[k].framesPerSecond / r[0].framesPerSecond);
                    cpuRatio[k].push_back(r[k].cpuUsPerFrame / r[0].cpuUsPerFrame);
                }
            }
        }
        const char *rowNames[] = {"bare", "driver", "drv/ts"};
        for (int k = 0; k < 3; k++) {
            if (runs[k].empty())
                continue;
            char failed[32];
            snprintf(failed, sizeof failed, "%.0f [%ld]", medianOf(runs[k], &Run::failed), total(runs[k], &Run::failed));
            printf("  %-26s %-6s %8.1f ", k == 0 ? c.name : "", rowNames[k], medianOf(runs[k], &Run::framesPerSecond));
            if (k == 0)
                printf("%7s %8.1f %9s ", "", medianOf(runs[k], &Run::cpuUsPerFrame), "");
            else
                printf("%6.1f%% %8.1f %8.3fx ", 100 * kxbench::medianOf(fpsRatio[k]),
                       medianOf(runs[k], &Run::cpuUsPerFrame), kxbench::medianOf(cpuRatio[k]));
            printf("%7.0f %9s %6.0f %5.0f%% %s\n", medianOf(runs[k], &Run::completed), failed,
                   medianOf(runs[k], &Run::underruns), 100 * medianOf(runs[k], &Run::cameraShare),
                   runs[k].back().policy.c_str());
        }
        fflush(stdout);
    }
    unlink(xml.c_str());
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "--consumer") == 0) {
        double seconds = atof(argv[3]);
        if (strcmp(argv[2], "bare") == 0)
            return bareConsumer(seconds);
        if (strcmp(argv[2], "idle") == 0)
            return idleDriver(seconds);
        return driverConsumer(seconds, strcmp(argv[2], "driver-ts") == 0);
    }
    std::string interfaces;
    if (!kxtest::onlyLoopback(&interfaces)) {
        if (geteuid() == 0) {
            std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("-n"), const_cast<char *>("sh"),
                                        const_cast<char *>("-c"),
                                        const_cast<char *>("ip link set lo up && exec \"$0\" \"$@\"")};
            for (int i = 0; i < argc; i++)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            execvp("unshare", args.data());
            perror("unshare");
        }
        fprintf(stderr, "gigeBench: not in a private network namespace (interfaces:%s); run it through "
                        "scripts/netns.sh\n", interfaces.c_str());
        return 2;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    int rounds = argc > 2 ? std::max(atoi(argv[2]), 1) : 5;
    const char *only = argc > 3 ? argv[3] : nullptr;
    return coordinate(self, seconds > 0 ? seconds : 2.0, rounds, only);
}
