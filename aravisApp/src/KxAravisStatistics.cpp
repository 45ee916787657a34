// Stream statistics: every counter the current stream keeps, and the frame rate
// and bandwidth measured from them.
//
// The parameters always describe the stream in use: a capture start publishes
// the new stream's counts (near zero), a stop the final counts of the stream it
// ends. Between the two, frames publish them as they are converted, and the
// supervisor publishes them at least once a second and after bad frames, which
// never reach the polling thread.
#include <cstring>

#include "KxAravis.h"
#include "KxAravisPrivate.h"

namespace {

// Rates are measured over at least this long, so that a burst of frames
// converted together does not read as a jump in rate.
const double kRateWindowSeconds = 1.0;

} // namespace

namespace kxaravis {

const std::vector<int> &StreamStatistics::counterMap(ArvStream *source, const std::vector<const char *> &counterInfos)
{
    const guint nInfos = arv_stream_get_n_infos(source);
    if (mInfoStream == source && mInfoToCounter.size() == nInfos)
        return mInfoToCounter;
    mInfoStream = source;
    mInfoToCounter.assign(nInfos, -1);
    for (guint id = 0; id < nInfos; id++) {
        const char *name = arv_stream_get_info_name(source, id);
        for (size_t i = 0; name && i < counterInfos.size(); i++)
            if (strcmp(name, counterInfos[i]) == 0)
                mInfoToCounter[id] = static_cast<int>(i);
    }
    return mInfoToCounter;
}

bool StreamStatistics::sample(const ArvStream *source, double completed, double bytes, Clock::time_point now,
                              double *frameRate, double *bandwidth)
{
    if (mRateStream != source || completed < mRateCompleted) {
        mRateStream = source;
        mRateTime = now;
        mRateCompleted = completed;
        mRateBytes = bytes;
        return false;
    }
    const double elapsed = std::chrono::duration<double>(now - mRateTime).count();
    if (elapsed < kRateWindowSeconds)
        return false;
    *frameRate = (completed - mRateCompleted) / elapsed;
    *bandwidth = (bytes - mRateBytes) / elapsed / 1e6;
    mRateTime = now;
    mRateCompleted = completed;
    mRateBytes = bytes;
    return true;
}

} // namespace kxaravis

void KxAravis::resetRates()
{
    mStatistics.restart();
    setDoubleParam(AravisFrameRate, 0.0);
    setDoubleParam(AravisBandwidth, 0.0);
}

void KxAravis::updateStatistics()
{
    // aravis's stream counters beyond the five the driver has always published,
    // in table order. A counter a stream does not keep leaves its parameter alone.
    static const std::vector<const Parameter *> kCounters = streamCounterRows();
    static const std::vector<const char *> kCounterInfos = [] {
        std::vector<const char *> infos;
        for (const Parameter *row : kCounters)
            infos.push_back(row->streamInfo);
        return infos;
    }();
    updatePoolParams();
    ArvStream *current = mStream.get();
    if (!current)
        return;
    guint64 completed = 0, failures = 0, underruns = 0;
    arv_stream_get_statistics(current, &completed, &failures, &underruns);
    setDoubleParam(AravisCompleted, static_cast<double>(completed));
    setDoubleParam(AravisFailures, static_cast<double>(failures));
    setDoubleParam(AravisUnderruns, static_cast<double>(underruns));
    if (ARV_IS_GV_STREAM(current)) {
        guint64 resent = 0, missing = 0;
        arv_gv_stream_get_statistics(ARV_GV_STREAM(current), &resent, &missing);
        setIntegerParam(AravisResentPkts, static_cast<int>(static_cast<guint32>(resent)));
        setIntegerParam(AravisMissingPkts, static_cast<int>(static_cast<guint32>(missing)));
    }

    const std::vector<int> &infoToCounter = mStatistics.counterMap(current, kCounterInfos);
    double transferred = -1.0;
    for (guint id = 0; id < infoToCounter.size(); id++) {
        const int i = infoToCounter[id];
        if (i < 0)
            continue;
        const GType type = arv_stream_get_info_type(current, id);
        double value = 0.0;
        if (type == G_TYPE_UINT64)
            value = static_cast<double>(arv_stream_get_info_uint64(current, id));
        else if (type == G_TYPE_DOUBLE)
            value = arv_stream_get_info_double(current, id);
        else
            continue;
        setDoubleParam(AravisStreamCounters[static_cast<size_t>(i)], value);
        if (strcmp(kCounterInfos[static_cast<size_t>(i)], "n_transferred_bytes") == 0)
            transferred = value;
    }

    // Streams that do not count bytes move a payload per completed frame.
    const double bytes = transferred >= 0.0 ? transferred : static_cast<double>(completed) * mPayload;
    double frameRate = 0.0, bandwidth = 0.0;
    if (mStatistics.sample(current, static_cast<double>(completed), bytes, std::chrono::steady_clock::now(),
                           &frameRate, &bandwidth)) {
        setDoubleParam(AravisFrameRate, frameRate);
        setDoubleParam(AravisBandwidth, bandwidth);
    }
}

void KxAravis::updatePoolParams()
{
    setPoolParams(*arrayPool, {PoolAllocBuffers, PoolFreeBuffers, PoolUsedBuffers, PoolMaxMemory, PoolUsedMemory});
}
