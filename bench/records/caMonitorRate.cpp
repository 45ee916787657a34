// kx-bench-ca-monitor WARMUP SECONDS PV...: a Channel Access C client that
// monitors each PV (whole arrays, native type), and after WARMUP seconds counts
// the updates it receives for SECONDS. Prints one line per PV:
//   PV updates N rate R first F last L span S
// (F and L: the first element of the first and last update counted, S the
// seconds between their arrivals, so a counter grows by (L - F) / S a second).
#include <cadef.h>
#include <epicsTime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Monitor {
    std::string name;
    chid channel = nullptr;
    std::atomic<bool> counting{false};
    std::atomic<long> updates{0};
    std::atomic<double> first{0}, last{0};
    std::atomic<bool> haveFirst{false};
    std::atomic<double> firstAt{0}, lastAt{0};
};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double firstElement(const event_handler_args &args)
{
    const void *value = dbr_value_ptr(args.dbr, args.type);
    switch (args.type) {
    case DBR_TIME_CHAR: return *static_cast<const epicsUInt8 *>(value);
    case DBR_TIME_SHORT: return *static_cast<const epicsInt16 *>(value);
    case DBR_TIME_LONG: return *static_cast<const epicsInt32 *>(value);
    case DBR_TIME_FLOAT: return *static_cast<const epicsFloat32 *>(value);
    case DBR_TIME_DOUBLE: return *static_cast<const epicsFloat64 *>(value);
    case DBR_TIME_ENUM: return *static_cast<const epicsUInt16 *>(value);
    default: return 0;
    }
}

void onUpdate(event_handler_args args)
{
    Monitor *m = static_cast<Monitor *>(args.usr);
    if (args.status != ECA_NORMAL || !m->counting)
        return;
    const double v = firstElement(args), t = now();
    if (!m->haveFirst.exchange(true)) {
        m->first = v;
        m->firstAt = t;
    }
    m->last = v;
    m->lastAt = t;
    m->updates.fetch_add(1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s WARMUP SECONDS PV...\n", argv[0]);
        return 2;
    }
    const double warmUp = atof(argv[1]), seconds = atof(argv[2]);
    SEVCHK(ca_context_create(ca_enable_preemptive_callback), "ca_context_create");
    std::vector<Monitor> monitors(static_cast<size_t>(argc - 3));
    for (size_t i = 0; i < monitors.size(); i++) {
        monitors[i].name = argv[i + 3];
        SEVCHK(ca_create_channel(argv[i + 3], nullptr, nullptr, CA_PRIORITY_DEFAULT, &monitors[i].channel),
               "ca_create_channel");
    }
    if (ca_pend_io(10.0) != ECA_NORMAL) {
        fprintf(stderr, "not every PV connected\n");
        return 1;
    }
    for (Monitor &m : monitors) {
        const chtype type = dbf_type_to_DBR_TIME(ca_field_type(m.channel));
        SEVCHK(ca_create_subscription(type, ca_element_count(m.channel), m.channel, DBE_VALUE | DBE_ALARM,
                                      onUpdate, &m, nullptr),
               "ca_create_subscription");
    }
    ca_flush_io();
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    const auto start = std::chrono::steady_clock::now();
    for (Monitor &m : monitors)
        m.counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (Monitor &m : monitors)
        m.counting = false;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (Monitor &m : monitors)
        printf("%s updates %ld rate %.3f first %.0f last %.0f span %.6f\n", m.name.c_str(), m.updates.load(),
               static_cast<double>(m.updates.load()) / elapsed, m.first.load(), m.last.load(),
               m.lastAt.load() - m.firstAt.load());
    fflush(stdout);
    ca_context_destroy();
    return 0;
}
