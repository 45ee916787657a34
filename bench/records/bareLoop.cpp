// kx-bench-bare-loop WIDTH HEIGHT PERIOD_US WARMUP SECONDS [Mono16]: the bare
// aravis loop the driver is compared with. "Fake_1" at WIDTH x HEIGHT Mono8 (or
// Mono16) and a frame
// period of PERIOD_US, as many buffers as the driver puts into circulation,
// every pixel of every frame read; after WARMUP seconds it counts the frames it
// read for SECONDS and prints "fps F", then "latency median M p99 P" (in
// microseconds: each counted frame's pop from the stream after the time the
// camera stamped it with; "Fake_1" stamps a frame with the wall clock when it
// fills it, so the figure is the loop's own wake-up and hand-over delay).
#include <arv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// All of them are queued before acquisition starts, and loopFor puts each one back once it is
// read.
const int kBuffers = 20;
// Volatile, so the store in readAll must happen and the optimiser cannot drop the reads as unused
// work.
volatile unsigned long long gSum = 0;

// Sums the frame as 64-bit words, eight Mono8 pixels per addition: 2048 x 2048 pixels take 524288
// additions. Overflow just wraps, as the total itself is not used.
void readAll(const void *data, size_t size)
{
    const unsigned long long *words = static_cast<const unsigned long long *>(data);
    unsigned long long sum = 0;
    for (size_t i = 0; i < size / sizeof *words; i++)
        sum += words[i];
    gSum = gSum + sum;
}

double wallClockNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double percentile(std::vector<double> &values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: %s WIDTH HEIGHT PERIOD_US WARMUP SECONDS [Mono16]\n", argv[0]);
        return 2;
    }
    const guint32 width = static_cast<guint32>(atoi(argv[1])), height = static_cast<guint32>(atoi(argv[2]));
    const guint32 periodUs = static_cast<guint32>(atoi(argv[3]));
    const double warmUp = atof(argv[4]), seconds = atof(argv[5]);
    arv_enable_interface("Fake");
    GError *error = nullptr;
    ArvCamera *camera = arv_camera_new("Fake_1", &error);
    if (!camera) {
        fprintf(stderr, "Fake_1: %s\n", error ? error->message : "not found");
        return 1;
    }
    ArvFakeCamera *fake = arv_fake_device_get_fake_camera(ARV_FAKE_DEVICE(arv_camera_get_device(camera)));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, width);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, height);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT,
                                   argc == 7 && std::string(argv[6]) == "Mono16" ? ARV_PIXEL_FORMAT_MONO_16
                                                                                  : ARV_PIXEL_FORMAT_MONO_8);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, periodUs);
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, nullptr);
    const guint payload = arv_camera_get_payload(camera, nullptr);
    ArvStream *stream = arv_camera_create_stream(camera, nullptr, nullptr, nullptr);
    for (int i = 0; i < kBuffers; i++)
        arv_stream_push_buffer(stream, arv_buffer_new_allocate(payload));
    arv_camera_start_acquisition(camera, nullptr);

    using Clock = std::chrono::steady_clock;
    long frames = 0;
    // Reserved up front: the loop allocates nothing per frame.
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(seconds * 1e6 / std::max<guint32>(periodUs, 1) * 1.2) + 1024);
    bool measuring = false;
    auto loopFor = [&](double duration) {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        while (Clock::now() < end) {
            ArvBuffer *buffer = arv_stream_timeout_pop_buffer(stream, 100000);
            if (!buffer)
                continue;
            if (arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS) {
                if (measuring && latencies.size() < latencies.capacity())
                    latencies.push_back((wallClockNs() - static_cast<double>(arv_buffer_get_timestamp(buffer))) / 1e3);
                size_t size = 0;
                const void *data = arv_buffer_get_data(buffer, &size);
                readAll(data, size);
                frames++;
            }
            arv_stream_push_buffer(stream, buffer);
        }
    };
    loopFor(warmUp);
    const long before = frames;
    const auto start = Clock::now();
    measuring = true;
    loopFor(seconds);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    printf("fps %.3f\n", static_cast<double>(frames - before) / elapsed);
    const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    printf("latency median %.1f p99 %.1f\n", median, p99);
    fflush(stdout);
    arv_camera_stop_acquisition(camera, nullptr);
    g_object_unref(stream);
    g_object_unref(camera);
    return 0;
}
