// The Channel Access client of the benchmark (apart, since CA's and the
// database's headers define the same field type names differently).
#include "pvaBenchCaClient.h"

#include <chrono>
#include <cstdio>

#include <cadef.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct CaCount {
    long frames = 0;
    bool started = false;
    Clock::time_point start;
};

void caEvent(struct event_handler_args args)
{
    CaCount *count = static_cast<CaCount *>(args.usr);
    if (args.status != ECA_NORMAL)
        return;
    // The first update only starts the clock, so frames counts intervals: 101 updates over 2 s
    // give 100 frames, 50 a second.
    if (!count->started) {
        count->started = true;
        count->start = Clock::now();
        return;
    }
    ++count->frames;
}

} // namespace

int caClient(const char *pv, double duration)
{
    // Without preemptive callbacks, caEvent runs only while this thread is inside a CA call such
    // as ca_pend_event, so count needs no lock.
    ca_context_create(ca_disable_preemptive_callback);
    chid channel;
    CaCount count;
    if (ca_create_channel(pv, nullptr, nullptr, 0, &channel) != ECA_NORMAL || ca_pend_io(10) != ECA_NORMAL) {
        fprintf(stderr, "cannot connect to %s\n", pv);
        return 1;
    }
    evid event;
    ca_create_subscription(ca_field_type(channel), 0, channel, DBE_VALUE, caEvent, &count, &event);
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
    // Allows 30 s for the first update, then runs for duration counted from that update, checking
    // about every 50 ms.
    while (!count.started ? Clock::now() < giveUp : seconds(count.start) < duration)
        ca_pend_event(0.05);
    // The 0 is a constant, not a measurement; it keeps the line in the form ClientProcess::result
    // scans.
    printf("frames %ld missed 0 seconds %.3f\n", count.frames, count.started ? seconds(count.start) : 0.0);
    return count.started ? 0 : 1;
}
