// The rate measurement of the stream statistics, driven with a clock of the
// test's own: rates over at least the one-second window, measured afresh for a
// new stream and when the counts go back.
#include <gtest/gtest.h>

#include "KxAravisStatistics.h"

namespace {

using kxaravis::StreamStatistics;
using Clock = StreamStatistics::Clock;

// Feeds one StreamStatistics object a table of samples in time order, then checks a restart. Each
// row builds on the state the earlier ones left, so rows cannot be reordered or run alone.
TEST(StreamStatistics, RatesOverTheWindow)
{
    // No stream exists at these two addresses; they only need to differ, and sample() must not
    // dereference them.
    const ArvStream *first = reinterpret_cast<const ArvStream *>(0x1000);
    const ArvStream *second = reinterpret_cast<const ArvStream *>(0x2000);
    const Clock::time_point t0{};
    auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    struct Row {
        const char *what;
        const ArvStream *stream;
        // Running totals, not increments; bandwidth is in 1e6 bytes per second. The third row
        // gives (210 - 10) / 2 s = 100 frames and (21e6 - 1e6) / 2 s = 10.
        double seconds, completed, bytes;
        bool rates;
        double frameRate, bandwidth;
    } rows[] = {
        {"first sample starts the measurement", first, 0.0, 10, 1e6, false, 0, 0},
        {"within the window: nothing yet", first, 0.5, 60, 6e6, false, 0, 0},
        {"after the window: since the start", first, 2.0, 210, 21e6, true, 100, 10},
        {"the next window from the last rates", first, 3.0, 260, 26e6, true, 50, 5},
        {"a new stream starts again", second, 3.5, 0, 0, false, 0, 0},
        {"its own rates", second, 4.5, 20, 4e6, true, 20, 4},
        {"counts that went back start again", second, 6.0, 5, 1e6, false, 0, 0},
        {"and are measured from there", second, 8.0, 25, 3e6, true, 10, 1},
    };
    StreamStatistics statistics;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        double frameRate = -1, bandwidth = -1;
        // Fatal, since a wrong answer here would leave later rows measuring from another baseline.
        ASSERT_EQ(statistics.sample(row.stream, row.completed, row.bytes, at(row.seconds), &frameRate, &bandwidth),
                  row.rates);
        if (row.rates) {
            EXPECT_DOUBLE_EQ(frameRate, row.frameRate);
            EXPECT_DOUBLE_EQ(bandwidth, row.bandwidth);
        }
    }
    statistics.restart();
    double frameRate = -1, bandwidth = -1;
    // Same stream, higher counts, 12 s later: without the restart this would yield (100 - 25) / 12
    // = 6.25 frames per second.
    EXPECT_FALSE(statistics.sample(second, 100, 1e7, at(20.0), &frameRate, &bandwidth)) << "restart: afresh";
}

} // namespace
