// Frames over pvAccess, side by side with the camera's bare rate:
//   bare aravis      frames/s a plain aravis stream loop gets from "Fake_1"
//                    (its built-in image, at its 1000 Hz ceiling);
//   driver           frames/s the driver publishes with the image channel on
//                    and no client, and its process CPU per frame;
//   pvAccess client  frames/s one pvAccess monitor client in another process
//                    receives (whole NTNDArray structures, counted by uniqueId
//                    with the frames it missed), the frames/s the driver keeps
//                    meanwhile as a share of the bare rate, the channel
//                    thread's CPU per frame and the process CPU per frame;
//   CA client        frames/s a Channel Access monitor of the image waveform
//                    record receives, when a startup script loads one.
// for 512x512 Mono8 and 2048x2048 Mono16. Also counts the heap allocations of
// the process per frame sent while a client reads.
//
// This process is the IOC. pvAccess and Channel Access search and beacon: run
// it only inside a private network namespace (scripts/netns.sh).
// Usage: pvaImageBench [seconds per run, default 3] [rounds, default 5] [script]
//   script: IOC shell commands run before iocInit, with the camera on port
//   BENCH, e.g. image waveforms (bench/pva/records.cmd). For each case the CA
//   client reads the waveform (a record named ...ArrayData) whose element type
//   is the frame's; its ...EnableCallbacks record is on only for that run, so
//   that no waveform costs the other runs anything.
//        pvaImageBench --pva-client CHANNEL SECONDS | --pva-client-q16 CHANNEL SECONDS
//                      | --ca-client PV SECONDS
#include <arv.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsExit.h>
#include <iocInit.h>
#include <iocsh.h>
#include <pv/clientFactory.h>
#include <pv/createRequest.h>
#include <pv/pvData.h>
#include <pva/client.h>
#include <pva/sharedstate.h>

#include "KxAravis.h"
#include "heapCount.h"
#include "aravisTestSupport.h"
#include "pvaImageCommand.h"
#include "pvaBenchCaClient.h"

extern "C" int pvaImageBench_registerRecordDeviceDriver(struct dbBase *pdbbase);


namespace {

using Clock = std::chrono::steady_clock;
namespace pvd = epics::pvData;

const char kPort[] = "BENCH";
const char kChannel[] = "KXB:Image";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double processCpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// ---- the clients, each in a process of its own ----

// Monitors the channel for `duration` seconds from its first frame; prints
// "frames N missed M seconds S". `request` as pvmonitor's -r: a client that
// must see every frame of a fast camera asks for a deeper queue than
// pvAccess's default of 4 updates (record[queueSize=16]).
int pvaClient(const char *channel, double duration, const char *request)
{
    epics::pvAccess::ClientFactory::start();
    pvac::ClientProvider provider("pva");
    pvac::MonitorSync monitor = provider.connect(channel).monitor(pvd::createRequest(request));
    long frames = 0, missed = 0;
    int lastId = -1;
    Clock::time_point start;
    bool started = false;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
    while (!started ? Clock::now() < giveUp : seconds(start) < duration) {
        if (!monitor.wait(0.2))
            continue;
        while (monitor.poll()) {
            const int id = monitor.root->getSubFieldT<pvd::PVInt>("uniqueId")->get();
            const pvd::PVUnion::const_shared_pointer value = monitor.root->getSubFieldT<pvd::PVUnion>("value");
            if (value->getSelectedIndex() == pvd::PVUnion::UNDEFINED_INDEX)
                continue;
            if (!started) {
                started = true;
                start = Clock::now();
                lastId = id;
                continue;
            }
            ++frames;
            if (id > lastId + 1)
                missed += id - lastId - 1;
            lastId = id;
        }
    }
    printf("frames %ld missed %ld seconds %.3f\n", frames, missed, started ? seconds(start) : 0.0);
    return started ? 0 : 1;
}

// Runs this program as a client; returns its line.
class ClientProcess {
public:
    ClientProcess(const char *mode, const std::string &name, double duration)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // Everything the child needs is made before the fork: this process has
        // threads, and the child may only exec.
        const std::string d = std::to_string(duration);
        mPid = fork();
        if (mPid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl("/proc/self/exe", "pvaImageBench", mode, name.c_str(), d.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        mFd = fds[0];
    }
    // frames, missed, seconds of the client's run.
    bool result(long *frames, long *missed, double *secs)
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(mFd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(mFd);
        int status = 0;
        waitpid(mPid, &status, 0);
        const size_t at = out.find("frames ");
        if (at != std::string::npos &&
            sscanf(out.c_str() + at, "frames %ld missed %ld seconds %lf", frames, missed, secs) == 3)
            return true;
        fprintf(stderr, "pvaImageBench: the client said: %s (status %d)\n", out.c_str(), status);
        return false;
    }

private:
    pid_t mPid = -1;
    int mFd = -1;
};

// ---- the IOC side ----

struct Case {
    const char *name;
    int width, height;
    ArvPixelFormat format;
    const char *waveformType; // FTVL of the waveform that holds the frame as it is
};

// An image waveform of the database and the record that turns its port's
// frames on and off.
struct Waveform {
    std::string name;
    std::string elementType;
    std::string enable;
};

std::vector<Waveform> findWaveforms()
{
    std::vector<Waveform> found;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long status = dbFindRecordType(&entry, "waveform") == 0 ? dbFirstRecord(&entry) : -1; status == 0;
         status = dbNextRecord(&entry)) {
        const std::string name = dbGetRecordName(&entry);
        const std::string suffix = "ArrayData";
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        Waveform w{name, "", name.substr(0, name.size() - suffix.size()) + "EnableCallbacks"};
        if (dbFindField(&entry, "FTVL") == 0)
            w.elementType = dbGetString(&entry);
        found.push_back(w);
    }
    dbFinishEntry(&entry);
    return found;
}

bool putRecord(const std::string &name, epicsInt32 value)
{
    DBADDR address;
    if (dbNameToAddr(name.c_str(), &address) != 0)
        return false;
    return dbPutField(&address, DBR_LONG, &value, 1) == 0;
}

void enableOnly(const std::vector<Waveform> &waveforms, const Waveform *on)
{
    for (const Waveform &w : waveforms)
        putRecord(w.enable, &w == on ? 1 : 0);
    // The ports' requests run on their own threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Frames/s of a plain aravis loop on its own simulated camera.
double bareRate(const Case &k, double duration)
{
    ArvCamera *camera = arv_camera_new("Fake_1", nullptr);
    if (!camera)
        return 0;
    arv_camera_set_region(camera, 0, 0, k.width, k.height, nullptr);
    arv_camera_set_pixel_format(camera, k.format, nullptr);
    arv_camera_set_frame_rate(camera, 1000.0, nullptr);
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, nullptr);
    ArvStream *stream = arv_camera_create_stream(camera, nullptr, nullptr, nullptr);
    const gint payload = arv_camera_get_payload(camera, nullptr);
    for (int i = 0; i < 20; ++i)
        arv_stream_push_buffer(stream, arv_buffer_new_allocate(payload));
    arv_camera_start_acquisition(camera, nullptr);
    long frames = -1;
    Clock::time_point start;
    while (frames < 0 || seconds(start) < duration) {
        ArvBuffer *buffer = arv_stream_timeout_pop_buffer(stream, 1000000);
        if (!buffer)
            break;
        if (arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS && frames++ < 0) {
            frames = 0;
            start = Clock::now();
        }
        arv_stream_push_buffer(stream, buffer);
    }
    const double rate = frames > 0 ? frames / seconds(start) : 0;
    arv_camera_stop_acquisition(camera, nullptr);
    g_object_unref(stream);
    g_object_unref(camera);
    return rate;
}

void stopDriver()
{
    kxtest::putInt(kPort, "ACQUIRE", 0);
    kxtest::waitInt(kPort, "STATUS", KxStatusIdle, 10);
}

void startDriver(const Case &k)
{
    stopDriver();
    kxtest::putInt(kPort, "GC_PIXEL_FORMAT", static_cast<int>(k.format));
    kxtest::putInt(kPort, "SIZE_X", k.width);
    kxtest::putInt(kPort, "SIZE_Y", k.height);
    kxtest::putDouble(kPort, "ACQ_PERIOD", 0.001);
    kxtest::putInt(kPort, "IMAGE_MODE", KxImageContinuous);
    kxtest::putInt(kPort, "ACQUIRE", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

struct DriverRun {
    double driverRate = 0;     // frames/s the driver published
    double sentRate = 0;       // frames/s the channel sent
    double channelCpuUs = 0;   // channel thread, per frame sent
    double processCpuUs = 0;   // whole process, per frame published
    double allocsPerFrame = 0; // heap allocations of the process per frame published
    double clientRate = 0;
    long clientMissed = 0;
};

DriverRun measure(const Case &k, double duration, const char *clientMode, const std::string &clientTarget)
{
    DriverRun r;
    startDriver(k);
    std::unique_ptr<ClientProcess> client;
    if (clientMode) {
        client.reset(new ClientProcess(clientMode, clientTarget, duration));
        // Let it connect and take its first frame before the window opens.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    PvaImageChannel::Counts c0{}, c1{};
    pvaImageCounts(kChannel, &c0);
    const int frames0 = kxtest::getInt(kPort, "ARRAY_COUNTER");
    const double cpu0 = processCpuSeconds();
    const unsigned long allocs0 = kxtest::heapAllocations();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(duration * 0.9));
    const double elapsed = seconds(start);
    const unsigned long allocs1 = kxtest::heapAllocations();
    const double cpu1 = processCpuSeconds();
    const int frames1 = kxtest::getInt(kPort, "ARRAY_COUNTER");
    pvaImageCounts(kChannel, &c1);
    const double published = frames1 - frames0;
    r.driverRate = published / elapsed;
    r.sentRate = (c1.published - c0.published) / elapsed;
    if (c1.published > c0.published)
        r.channelCpuUs = (c1.cpuSeconds - c0.cpuSeconds) * 1e6 / (c1.published - c0.published);
    if (published > 0) {
        r.processCpuUs = (cpu1 - cpu0) * 1e6 / published;
        r.allocsPerFrame = (allocs1 - allocs0) / published;
    }
    if (client) {
        long frames = 0, missed = 0;
        double secs = 0;
        if (client->result(&frames, &missed, &secs) && secs > 0) {
            r.clientRate = frames / secs;
            r.clientMissed = missed;
        }
    }
    stopDriver();
    return r;
}

struct PostCost {
    double convertUs = 0;
    double postUs = 0;
    double convertAllocs = 0; // heap allocations a frame
    double postAllocs = 0;
};

// The channel thread's own work without its waits: convert and post in a
// loop; with `withClient`, a pvAccess monitor of this process takes each
// update before the next frame (pvAccess's own copy to a subscriber, without
// the network). The first frames, which fill pvAccess's free lists, are not
// counted.
PostCost postCost(bool withClient)
{
    NDArrayPool pool(nullptr, 0);
    NTNDArrayConverter converter("BENCH");
    pvas::SharedPV::shared_pointer pv = pvas::SharedPV::buildReadOnly();
    pv->open(converter.value());
    pvas::StaticProvider provider("benchLocal");
    provider.add("KXB:Local", pv);
    std::unique_ptr<pvac::ClientProvider> client;
    std::unique_ptr<pvac::MonitorSync> monitor;
    if (withClient) {
        client.reset(new pvac::ClientProvider(provider.provider()));
        monitor.reset(new pvac::MonitorSync(client->connect("KXB:Local").monitor()));
        while (monitor->wait(1.0) && monitor->poll()) {
        }
    }
    size_t dims[2] = {512, 512};
    const int warmUp = 100, n = 20000;
    double convert = 0, post = 0;
    unsigned long convertAllocs = 0, postAllocs = 0;
    for (int i = 0; i < warmUp + n; ++i) {
        NDArray *a = pool.alloc(2, dims, NDUInt8, 0, nullptr);
        const epicsInt32 zero = 0;
        a->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &zero);
        a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &zero);
        a->uniqueId = i;
        std::string error;
        error.reserve(64);
        const unsigned long a0 = kxtest::heapAllocations();
        const Clock::time_point t0 = Clock::now();
        converter.convert(NDArrayRef(a), &error);
        const Clock::time_point t1 = Clock::now();
        const unsigned long a1 = kxtest::heapAllocations();
        pv->post(converter.value(), converter.changed());
        if (monitor) {
            bool got = false;
            while (!got && monitor->wait(1.0))
                while (monitor->poll())
                    got = true;
        }
        const Clock::time_point t2 = Clock::now();
        const unsigned long a2 = kxtest::heapAllocations();
        if (i < warmUp)
            continue;
        convert += std::chrono::duration<double>(t1 - t0).count();
        post += std::chrono::duration<double>(t2 - t1).count();
        convertAllocs += a1 - a0;
        postAllocs += a2 - a1;
    }
    monitor.reset();
    client.reset();
    provider.close(true);
    pv->close(true);
    return {convert * 1e6 / n, post * 1e6 / n, static_cast<double>(convertAllocs) / n,
            static_cast<double>(postAllocs) / n};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--pva-client") == 0)
        return pvaClient(argv[2], atof(argv[3]), "field()");
    if (argc == 4 && strcmp(argv[1], "--pva-client-q16") == 0)
        return pvaClient(argv[2], atof(argv[3]), "record[queueSize=16]field()");
    if (argc == 4 && strcmp(argv[1], "--ca-client") == 0)
        return caClient(argv[2], atof(argv[3]));
    const double duration = argc > 1 ? atof(argv[1]) : 3.0;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const char *script = argc > 3 ? argv[3] : nullptr;

    std::string interfaces;
    if (!kxtest::onlyLoopback(&interfaces)) {
        fprintf(stderr, "pvaImageBench: run it inside a private network namespace (scripts/netns.sh); "
                        "interfaces:%s\n", interfaces.c_str());
        return 2;
    }
    for (const char *v : {"EPICS_PVAS_INTF_ADDR_LIST", "EPICS_PVA_ADDR_LIST", "EPICS_CAS_INTF_ADDR_LIST",
                          "EPICS_CA_ADDR_LIST"})
        setenv(v, "127.0.0.1", 1);
    for (const char *v : {"EPICS_PVA_AUTO_ADDR_LIST", "EPICS_CA_AUTO_ADDR_LIST"})
        setenv(v, "NO", 1);
    // Large waveforms over Channel Access.
    setenv("EPICS_CA_MAX_ARRAY_BYTES", "20000000", 1);

    if (dbLoadDatabase(KX_BENCH_DBD, nullptr, nullptr) != 0 || pvaImageBench_registerRecordDeviceDriver(pdbbase) != 0)
        return 1;
    KxAravisConfig(kPort, "Fake_1", 1, 0, 0, 0);
    if (!pvaImageConfig(kPort, kChannel, nullptr, nullptr))
        return 1;
    if (script && iocsh(script) != 0)
        return 1;
    if (iocInit() != 0)
        return 1;
    const std::vector<Waveform> waveforms = findWaveforms();
    if (script && waveforms.empty()) {
        fprintf(stderr, "pvaImageBench: %s made no image waveform (a record named ...ArrayData)\n", script);
        return 1;
    }
    enableOnly(waveforms, nullptr);

    const Case cases[] = {
        {"512x512 Mono8", 512, 512, ARV_PIXEL_FORMAT_MONO_8, "UCHAR"},
        {"2048x2048 Mono16", 2048, 2048, ARV_PIXEL_FORMAT_MONO_16, "USHORT"},
    };
    printf("pvaImageBench: %.1f s a run, median of %d rounds; frames/s, CPU in microseconds a frame\n\n", duration,
           rounds);
    printf("%-18s %8s | %8s %8s | %8s %6s %8s %6s %7s %8s %9s %9s %7s | %8s\n", "case", "bare", "driver", "cpu/fr",
           "pva cli", "missed", "q16 cli", "missed", "kept", "driver", "chan cpu", "proc cpu", "allocs", "CA cli");
    std::string caNames;
    for (const Case &k : cases) {
        const Waveform *waveform = nullptr;
        for (const Waveform &w : waveforms)
            if (w.elementType == k.waveformType)
                waveform = &w;
        if (waveform)
            caNames += std::string(caNames.empty() ? "" : ", ") + waveform->name + " (" + k.name + ")";
        // Rounds alternate the runs, so that a busy machine weighs on each alike;
        // each figure is the median of the rounds.
        std::vector<double> bare;
        std::vector<DriverRun> alone, pva, pva16, ca;
        for (int round = 0; round < rounds; ++round) {
            bare.push_back(bareRate(k, duration));
            alone.push_back(measure(k, duration, nullptr, ""));
            pva.push_back(measure(k, duration, "--pva-client", kChannel));
            pva16.push_back(measure(k, duration, "--pva-client-q16", kChannel));
            if (waveform) {
                enableOnly(waveforms, waveform);
                ca.push_back(measure(k, duration, "--ca-client", waveform->name));
                enableOnly(waveforms, nullptr);
            }
        }
        auto med = [](std::vector<double> v) {
            if (v.empty())
                return 0.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto field = [&](const std::vector<DriverRun> &runs, double DriverRun::*member) {
            std::vector<double> v;
            for (const DriverRun &r : runs)
                v.push_back(r.*member);
            return med(v);
        };
        std::vector<double> kept, missed, missed16;
        for (int round = 0; round < rounds; ++round) {
            kept.push_back(bare[round] > 0 ? 100.0 * pva[round].driverRate / bare[round] : 0.0);
            missed.push_back(static_cast<double>(pva[round].clientMissed));
            missed16.push_back(static_cast<double>(pva16[round].clientMissed));
        }
        printf("%-18s %8.1f | %8.1f %8.0f | %8.1f %6.0f %8.1f %6.0f %6.1f%% %8.1f %9.1f %9.0f %7.1f | ", k.name,
               med(bare), field(alone, &DriverRun::driverRate), field(alone, &DriverRun::processCpuUs),
               field(pva, &DriverRun::clientRate), med(missed), field(pva16, &DriverRun::clientRate), med(missed16),
               med(kept), field(pva, &DriverRun::driverRate), field(pva, &DriverRun::channelCpuUs),
               field(pva, &DriverRun::processCpuUs), field(pva, &DriverRun::allocsPerFrame));
        if (!waveform)
            printf("%8s\n", "-");
        else
            printf("%8.1f\n", field(ca, &DriverRun::clientRate));
        fflush(stdout);
    }
    for (bool withClient : {false, true}) {
        const PostCost post = postCost(withClient);
        printf("%sconvert + post of one 512x512 frame, %s, in a loop: %.2f us + %.2f us, "
               "%.2f + %.2f heap allocations\n",
               withClient ? "" : "\n", withClient ? "a monitor in this process taking each" : "no client",
               post.convertUs, post.postUs, post.convertAllocs, post.postAllocs);
    }
    printf("\nbare: plain aravis loop; driver: published with the image channel and no client;\n"
           "pva cli: frames/s one pvAccess monitor received (missed: uniqueIds it never saw); q16 cli: the\n"
           "same with a queue of 16 updates (record[queueSize=16]) instead of pvAccess's default 4; the rest\n"
           "with the first client: kept: driver\n"
           "frames/s with that client as a share of bare; chan cpu: the channel thread; proc cpu: the whole\n"
           "IOC process (camera simulation included); allocs: heap allocations per frame with the client;\n"
           "CA cli: frames/s a Channel Access monitor of %s received.\n",
           caNames.empty() ? "the image waveform (no script loaded one)" : caNames.c_str());
    epicsExit(0);
}
