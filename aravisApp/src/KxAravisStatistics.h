// What the driver keeps between two publications of a stream's statistics: the
// rate measurement and the map from the stream's info ids to the counter
// parameters. One per driver, protected by the port lock (KxAravis holds it).
#pragma once
#include <arv.h>

#include <chrono>
#include <vector>

namespace kxaravis {

class StreamStatistics {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the rate measurement afresh (a new stream or a new acquisition).
    void restart() { mRateStream = nullptr; }
    // For each info id of source, the index of its counter in counterInfos (the
    // stream info names of the counter parameters, in table order), -1 for
    // none. A stream keeps the same counters all its life: built once a stream.
    const std::vector<int> &counterMap(ArvStream *source, const std::vector<const char *> &counterInfos);
    // One sample of the source stream's completed frames and bytes at now. True, with
    // the frame rate (1/s) and bandwidth (MB/s) since the last sample that set
    // them, once at least the rate window has passed; a new stream or counts
    // that went back start the measurement again.
    bool sample(const ArvStream *source, double completed, double bytes, Clock::time_point now,
                double *frameRate, double *bandwidth);

private:
    const ArvStream *mRateStream = nullptr;
    Clock::time_point mRateTime{};
    double mRateCompleted = 0.0;
    double mRateBytes = 0.0;
    std::vector<int> mInfoToCounter;
    const ArvStream *mInfoStream = nullptr;
};

} // namespace kxaravis
