// kx-bench-ca-latency WARMUP SECONDS ARRAY_PV TIMESTAMP_PV: how long after the
// camera stamped a frame its array reaches a Channel Access client. It monitors
// ARRAY_PV (whole arrays, as a viewer does) and TIMESTAMP_PV (the camera's time
// stamp of the same frame, in seconds, as a double); both records carry the
// frame's EPICS time stamp, by which each array update is paired with its
// camera time. After WARMUP seconds it collects for SECONDS and prints
//   latency median M p99 P updates N paired K
// (M, P in microseconds: the wall clock at the array update's arrival minus
// the camera's stamp; the camera must stamp with the wall clock, as "Fake_1"
// does, and run on this machine).
#include <cadef.h>
#include <epicsTime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

const size_t kMaxUpdates = 1 << 20;

struct Arrival {
    epicsTimeStamp stamp;
    double wallNs;
};

std::atomic<bool> gCollecting{false};
std::mutex gMutex;
std::vector<Arrival> gArrays;                             // guarded by gMutex
std::unordered_map<unsigned long long, double> gCameraNs; // guarded by gMutex

unsigned long long key(const epicsTimeStamp &t)
{
    return (static_cast<unsigned long long>(t.secPastEpoch) << 32) | t.nsec;
}

double wallClockNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Every DBR_TIME_xxx structure starts with status, severity and stamp.
const epicsTimeStamp &stampOf(const event_handler_args &args)
{
    return static_cast<const dbr_time_short *>(args.dbr)->stamp;
}

void onArray(event_handler_args args)
{
    const double wall = wallClockNs();
    if (args.status != ECA_NORMAL || !gCollecting)
        return;
    std::lock_guard<std::mutex> guard(gMutex);
    if (gArrays.size() < kMaxUpdates)
        gArrays.push_back({stampOf(args), wall});
}

void onCameraStamp(event_handler_args args)
{
    if (args.status != ECA_NORMAL || args.type != DBR_TIME_DOUBLE)
        return;
    const dbr_time_double *value = static_cast<const dbr_time_double *>(args.dbr);
    std::lock_guard<std::mutex> guard(gMutex);
    if (gCameraNs.size() < kMaxUpdates)
        gCameraNs[key(value->stamp)] = value->value * 1e9;
}

double percentile(std::vector<double> &values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s WARMUP SECONDS ARRAY_PV TIMESTAMP_PV\n", argv[0]);
        return 2;
    }
    const double warmUp = atof(argv[1]), seconds = atof(argv[2]);
    gArrays.reserve(kMaxUpdates);
    gCameraNs.reserve(kMaxUpdates);
    SEVCHK(ca_context_create(ca_enable_preemptive_callback), "ca_context_create");
    chid array = nullptr, stamp = nullptr;
    SEVCHK(ca_create_channel(argv[3], nullptr, nullptr, CA_PRIORITY_DEFAULT, &array), "ca_create_channel");
    SEVCHK(ca_create_channel(argv[4], nullptr, nullptr, CA_PRIORITY_DEFAULT, &stamp), "ca_create_channel");
    if (ca_pend_io(10.0) != ECA_NORMAL) {
        fprintf(stderr, "not every PV connected\n");
        return 1;
    }
    // The stamp first: its update of a frame then tends to be in before the array's.
    SEVCHK(ca_create_subscription(DBR_TIME_DOUBLE, 1, stamp, DBE_VALUE, onCameraStamp, nullptr, nullptr),
           "ca_create_subscription");
    SEVCHK(ca_create_subscription(dbf_type_to_DBR_TIME(ca_field_type(array)), ca_element_count(array), array,
                                  DBE_VALUE | DBE_ALARM, onArray, nullptr, nullptr),
           "ca_create_subscription");
    ca_flush_io();
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    gCollecting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    gCollecting = false;
    // Stamps of the last arrays may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> latencies;
    size_t updates = 0;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        updates = gArrays.size();
        latencies.reserve(updates);
        for (const Arrival &a : gArrays) {
            auto found = gCameraNs.find(key(a.stamp));
            if (found != gCameraNs.end())
                latencies.push_back((a.wallNs - found->second) / 1e3);
        }
    }
    const size_t paired = latencies.size();
    const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    printf("latency median %.1f p99 %.1f updates %zu paired %zu\n", median, p99, updates, paired);
    fflush(stdout);
    ca_context_destroy();
    return 0;
}
