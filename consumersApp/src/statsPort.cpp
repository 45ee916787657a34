// The beam's numbers on every frame, as parameters for records.
#include "statsPort.h"
#include "kxConsole.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <epicsExport.h>
#include <iocsh.h>

namespace {

// Measures a source's frames and publishes the numbers as parameters and arrays. On the consumer
// thread processArray copies the settings under the port lock and lets mStats compute without it;
// publishArray then sets the parameters and copies the arrays with the lock held. The mPub buffers
// and mSeries exist for that split: records read them under the lock while mStats may already be
// busy with the next frame. While a time series runs, addPoint puts one value per series into ring
// buffers, which publishTimeSeries unrolls into mSeries and sends.
const char *const kDriver = "StatsPort";
// In the order of BeamStatistics::Profile, since publishArray casts the index of these names to
// that type.
const char *const kProfileName[BeamStatistics::profileKinds] = {"AVERAGE", "THRESHOLD", "CENTROID", "CURSOR"};
// The order must match the point array in addPoint, as the index alone ties a value to its series.
const char *const kSeriesName[StatsPort::seriesCount] = {
    "TS_MIN_VALUE", "TS_MAX_VALUE", "TS_MEAN_VALUE", "TS_SIGMA_VALUE", "TS_TOTAL",   "TS_NET",
    "TS_CENTROID_X", "TS_CENTROID_Y", "TS_SIGMA_X",  "TS_SIGMA_Y",     "TS_SIGMA_XY", "TS_TIME_STAMP"};
constexpr int kDefaultTsPoints = 2048;
// Shortest time between two sends caused by new points, so that a fast source does not copy and
// send the whole series for each frame.
constexpr auto kTsInterval = std::chrono::milliseconds(200);

// Grows and never shrinks, which avoids new allocations when frame sizes alternate. A buffer can
// thus be longer than its valid part, so the length must be passed along with it and not taken
// from size().
template <typename T> void growTo(std::vector<T> &v, size_t n)
{
    if (v.size() < n)
        v.resize(n);
}

} // namespace

// Creates the parameters with defaults taken from BeamStatistics::Settings, and asks the base
// class for Float64 array support, which the profiles, the histogram and the series need. The
// consumer does not run yet; create starts it.
StatsPort::StatsPort(const char *portName, int queueSize)
    : NDConsumerPort(portName, pluginType, queueSize, asynFloat64ArrayMask, asynFloat64ArrayMask)
{
    const BeamStatistics::Settings defaults;
    createParam("COMPUTE_STATISTICS", asynParamInt32, &ComputeStatistics);
    createParam("COMPUTE_CENTROID", asynParamInt32, &ComputeCentroid);
    createParam("COMPUTE_PROFILES", asynParamInt32, &ComputeProfiles);
    createParam("COMPUTE_HISTOGRAM", asynParamInt32, &ComputeHistogram);
    createParam("BGD_WIDTH", asynParamInt32, &BgdWidth);
    createParam("CENTROID_THRESHOLD", asynParamFloat64, &CentroidThreshold);
    createParam("CURSOR_X", asynParamInt32, &CursorX);
    createParam("CURSOR_Y", asynParamInt32, &CursorY);
    createParam("HIST_SIZE", asynParamInt32, &HistSize);
    createParam("HIST_MIN", asynParamFloat64, &HistMin);
    createParam("HIST_MAX", asynParamFloat64, &HistMax);
    createParam("NUM_THREADS", asynParamInt32, &NumThreads);
    setIntegerParam(NumThreads, 1);
    setIntegerParam(ComputeStatistics, defaults.statistics);
    setIntegerParam(ComputeCentroid, defaults.centroid);
    setIntegerParam(ComputeProfiles, defaults.profiles);
    setIntegerParam(ComputeHistogram, defaults.histogram);
    setIntegerParam(BgdWidth, defaults.bgdWidth);
    setDoubleParam(CentroidThreshold, defaults.threshold);
    setIntegerParam(CursorX, defaults.cursorX);
    setIntegerParam(CursorY, defaults.cursorY);
    setIntegerParam(HistSize, defaults.histSize);
    setDoubleParam(HistMin, defaults.histMin);
    setDoubleParam(HistMax, defaults.histMax);

    // The first entry is written as std::pair to give the list its element type, and the others
    // convert to it. Each pairs a name with the address of the member that createParam fills with
    // the parameter's index.
    for (auto [name, index] : {std::pair{"MIN_VALUE", &MinValue}, {"MAX_VALUE", &MaxValue},
                               {"MEAN_VALUE", &MeanValue}, {"SIGMA_VALUE", &SigmaValue}, {"TOTAL", &Total},
                               {"NET", &Net}, {"CENTROID_TOTAL", &CentroidTotal}, {"CENTROID_X", &CentroidX},
                               {"CENTROID_Y", &CentroidY}, {"SIGMA_X", &SigmaX}, {"SIGMA_Y", &SigmaY},
                               {"SIGMA_XY", &SigmaXY}, {"HIST_BELOW", &HistBelow}, {"HIST_ABOVE", &HistAbove},
                               {"HIST_ENTROPY", &HistEntropy}}) {
        createParam(name, asynParamFloat64, index);
        // A parameter that was never set reads as undefined in asynPortDriver, so the results
        // start at 0 to be readable before the first frame.
        setDoubleParam(*index, 0.0);
    }
    for (auto [name, index] : {std::pair{"MIN_X", &MinX}, {"MIN_Y", &MinY}, {"MAX_X", &MaxX}, {"MAX_Y", &MaxY},
                               {"PROFILE_SIZE_X", &ProfileSizeX}, {"PROFILE_SIZE_Y", &ProfileSizeY}}) {
        createParam(name, asynParamInt32, index);
        setIntegerParam(*index, 0);
    }
    for (int k = 0; k < BeamStatistics::profileKinds; ++k) {
        createParam((std::string("PROFILE_") + kProfileName[k] + "_X").c_str(), asynParamFloat64Array,
                    &ProfileX[k]);
        createParam((std::string("PROFILE_") + kProfileName[k] + "_Y").c_str(), asynParamFloat64Array,
                    &ProfileY[k]);
    }
    createParam("HIST_ARRAY", asynParamFloat64Array, &HistArray);

    createParam("TS_CONTROL", asynParamInt32, &TsControl);
    createParam("TS_ACQUIRING", asynParamInt32, &TsAcquiring);
    createParam("TS_NUM_POINTS", asynParamInt32, &TsNumPoints);
    createParam("TS_CURRENT_POINT", asynParamInt32, &TsCurrentPoint);
    for (int k = 0; k < seriesCount; ++k)
        createParam(kSeriesName[k], asynParamFloat64Array, &TsArray[k]);
    setIntegerParam(TsControl, TsStop);
    setIntegerParam(TsAcquiring, 0);
    setIntegerParam(TsNumPoints, kDefaultTsPoints);
    setIntegerParam(TsCurrentPoint, 0);
    // The length must be above 0 before the first point, because addPoint divides by it when it
    // wraps the ring position.
    mSeriesLength = kDefaultTsPoints;
    for (int k = 0; k < seriesCount; ++k) {
        mRing[k].resize(mSeriesLength);
        mSeries[k].resize(mSeriesLength);
    }
}

// Stops the thread before the members go away: it uses mStats and the buffers, and it calls
// virtual methods that belong to this class only until this destructor ends.
StatsPort::~StatsPort() { stopConsumer(); }

StatsPort *StatsPort::create(const char *portName, int queueSize, const char *sourcePort, std::string *error)
{
    *error = refusalOfNewPort(portName, queueSize, sourcePort, "the source port");
    if (!error->empty())
        return nullptr;
    // Until startPort succeeds the unique_ptr owns the port, so a failure deletes it. Construction
    // is complete before the consumer starts, so its virtual calls arrive in this class.
    std::unique_ptr<StatsPort> port(new StatsPort(portName, queueSize));
    if (!port->startPort(sourcePort, 0, error))
        return nullptr;
    // Ports live as long as the IOC.
    return port.release();
}

// Consumer thread, without the port lock: the settings are taken under it,
// the frame is measured outside it.
void StatsPort::processArray(NDArray &array)
{
    BeamStatistics::Settings s;
    int statistics = 0, centroid = 0, profiles = 0, histogram = 0, threads = 1;
    lock();
    getIntegerParam(NumThreads, &threads);
    getIntegerParam(ComputeStatistics, &statistics);
    getIntegerParam(ComputeCentroid, &centroid);
    getIntegerParam(ComputeProfiles, &profiles);
    getIntegerParam(ComputeHistogram, &histogram);
    getIntegerParam(BgdWidth, &s.bgdWidth);
    getDoubleParam(CentroidThreshold, &s.threshold);
    getIntegerParam(CursorX, &s.cursorX);
    getIntegerParam(CursorY, &s.cursorY);
    getIntegerParam(HistSize, &s.histSize);
    getDoubleParam(HistMin, &s.histMin);
    getDoubleParam(HistMax, &s.histMax);
    unlock();
    s.statistics = statistics != 0;
    s.centroid = centroid != 0;
    s.profiles = profiles != 0;
    s.histogram = histogram != 0;
    // Written in range; the helpers start here, on the consumer's thread,
    // only when the count changes.
    if (threads != mStats.threads())
        mStats.setThreads(threads);
    // publishArray must judge the results by the settings they were computed with. A HIST_SIZE
    // written in between would otherwise give the wrong number of bins to copy.
    mAsked = s;
    std::string error;
    mOk = mStats.compute(array, s, &error);
    // The same reason on successive frames is printed once. A measured frame clears mLastError, so
    // the reason is printed again if it returns later.
    if (!mOk && error != mLastError)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: frame %d not measured: %s (said once)\n", kDriver,
                  portName, array.uniqueId, error.c_str());
    mLastError = mOk ? "" : error;
}

// Port lock held, the frame's time stamp set: every value of the frame, sent
// by the one callParamCallbacks that follows.
void StatsPort::publishArray(NDArray &array)
{
    // A frame that could not be measured changes nothing: the records keep the last good values
    // and the series gets no point.
    if (!mOk)
        return;
    const BeamStatistics::Values &v = mStats.values();
    const BeamStatistics::Settings &s = mAsked;
    // Groups that are switched off keep their last values in the parameters; in the time series
    // they show as NaN instead.
    if (s.statistics) {
        setDoubleParam(MinValue, v.min);
        setDoubleParam(MaxValue, v.max);
        setDoubleParam(MeanValue, v.mean);
        setDoubleParam(SigmaValue, v.sigma);
        setDoubleParam(Total, v.total);
        setDoubleParam(Net, v.net);
        setIntegerParam(MinX, static_cast<int>(v.minX));
        setIntegerParam(MinY, static_cast<int>(v.minY));
        setIntegerParam(MaxX, static_cast<int>(v.maxX));
        setIntegerParam(MaxY, static_cast<int>(v.maxY));
    }
    if (s.centroid) {
        setDoubleParam(CentroidTotal, v.centroidTotal);
        setDoubleParam(CentroidX, v.centroidX);
        setDoubleParam(CentroidY, v.centroidY);
        setDoubleParam(SigmaX, v.sigmaX);
        setDoubleParam(SigmaY, v.sigmaY);
        setDoubleParam(SigmaXY, v.sigmaXY);
    }
    if (s.profiles) {
        const size_t nx = mStats.width(), ny = mStats.height();
        // These are also the lengths that readFloat64Array uses, so they change under the same
        // lock as the buffers they describe.
        setIntegerParam(ProfileSizeX, static_cast<int>(nx));
        setIntegerParam(ProfileSizeY, static_cast<int>(ny));
        for (int k = 0; k < BeamStatistics::profileKinds; ++k) {
            const auto kind = static_cast<BeamStatistics::Profile>(k);
            growTo(mPubX[k], nx);
            growTo(mPubY[k], ny);
            // Copied because the next compute writes to mStats without the port lock, while a
            // record may read the profile at any time under it. The callback gets nx as its
            // length, as the buffer may be longer after a larger frame.
            memcpy(mPubX[k].data(), mStats.profileX(kind), nx * sizeof(double));
            memcpy(mPubY[k].data(), mStats.profileY(kind), ny * sizeof(double));
            doCallbacksFloat64Array(mPubX[k].data(), nx, ProfileX[k], 0);
            doCallbacksFloat64Array(mPubY[k].data(), ny, ProfileY[k], 0);
        }
    }
    if (s.histogram) {
        // Taken from mAsked, hence the bin count the histogram was really made with.
        const size_t bins = static_cast<size_t>(s.histSize);
        growTo(mPubHist, bins);
        memcpy(mPubHist.data(), mStats.histogram(), bins * sizeof(double));
        setDoubleParam(HistBelow, v.histBelow);
        setDoubleParam(HistAbove, v.histAbove);
        setDoubleParam(HistEntropy, v.entropy);
        doCallbacksFloat64Array(mPubHist.data(), bins, HistArray, 0);
    }
    // Comes last but depends on mStats and mAsked alone, not on the parameters set above.
    if (mTsRunning)
        addPoint(array.timeStamp);
}

// Adds one frame to the ring, with the port lock held by publishArray. The position wraps at
// mSeriesLength, while mRingCount goes on counting so that publishTimeSeries can tell a full ring
// from a partly filled one.
void StatsPort::addPoint(double timeStamp)
{
    const BeamStatistics::Values &v = mStats.values();
    // NaN keeps the series aligned when a group is off: index i is the same frame in each of them,
    // with a gap where nothing was measured.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const bool st = mAsked.statistics, ce = mAsked.centroid;
    const double point[seriesCount] = {st ? v.min : nan,          st ? v.max : nan,       st ? v.mean : nan,
                                       st ? v.sigma : nan,        st ? v.total : nan,     st ? v.net : nan,
                                       ce ? v.centroidX : nan,    ce ? v.centroidY : nan, ce ? v.sigmaX : nan,
                                       ce ? v.sigmaY : nan,       ce ? v.sigmaXY : nan,   timeStamp};
    for (int k = 0; k < seriesCount; ++k)
        mRing[k][mRingNext] = point[k];
    mRingNext = (mRingNext + 1) % mSeriesLength;
    ++mRingCount;
    // Shows the points taken since the last erase, not those still held: after 3000 frames with a
    // length of 2048 it reads 3000.
    setIntegerParam(TsCurrentPoint, static_cast<int>(std::min<size_t>(mRingCount, INT32_MAX)));
    const auto now = std::chrono::steady_clock::now();
    // Points that come within the interval wait in the ring. They go out with the first point
    // after it, or at once when TS_CONTROL is written with stop or read.
    if (now - mTsSent >= kTsInterval)
        publishTimeSeries();
}

// Port lock held: the series oldest first.
void StatsPort::publishTimeSeries()
{
    // Also set for sends that were asked for, so the interval counts from the last send of either
    // kind.
    mTsSent = std::chrono::steady_clock::now();
    const size_t n = std::min(mRingCount, mSeriesLength);
    // Once the ring has wrapped, the next position to be written holds the oldest point. At
    // exactly mSeriesLength points that position is 0, so both branches agree.
    const size_t first = mRingCount > mSeriesLength ? mRingNext : 0;
    for (int k = 0; k < seriesCount; ++k) {
        // Two copies unroll the ring. With length 4 and 6 points taken, mRingNext is 2: head is 2,
        // entries 2 and 3 are copied first, then entries 0 and 1. Before the wrap head equals n
        // and the second copy has length 0.
        const size_t head = std::min(n, mSeriesLength - first);
        memcpy(mSeries[k].data(), mRing[k].data() + first, head * sizeof(double));
        memcpy(mSeries[k].data() + head, mRing[k].data(), (n - head) * sizeof(double));
        doCallbacksFloat64Array(mSeries[k].data(), n, TsArray[k], 0);
    }
}

// Empties the series by resetting the counters; the old values stay in the ring but lie outside
// the count. The send that follows has length 0 and tells the clients that the series is empty.
// Needs the port lock.
void StatsPort::eraseTimeSeries()
{
    mRingNext = 0;
    mRingCount = 0;
    setIntegerParam(TsCurrentPoint, 0);
    publishTimeSeries();
}

asynStatus StatsPort::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int reason = pasynUser->reason;
    if (isSharedParam(reason))
        return NDConsumerPort::writeInt32(pasynUser, value);
    const char *refusal = nullptr;
    // Declared outside the branches because refusal may point into it, and the text must live
    // until the error message has been formatted.
    std::string threadRange;
    // The switches accept any value from 0 up, and processArray treats nonzero as on. A cursor has
    // no upper limit here, as the size of the next frame is not known when it is written.
    if (reason == ComputeStatistics || reason == ComputeCentroid || reason == ComputeProfiles ||
        reason == ComputeHistogram || reason == CursorX || reason == CursorY || reason == ArrayCallbacks) {
        if (value < 0)
            refusal = "not negative";
    } else if (reason == BgdWidth) {
        if (value < 0)
            refusal = "a background width is not negative";
    } else if (reason == HistSize) {
        if (value < 1 || value > 1000000)
            refusal = "a histogram has 1 to 1000000 bins";
    } else if (reason == NumThreads) {
        if (value < 1 || value > BeamStatistics::maxThreads()) {
            threadRange = "a frame is split over 1 to " + std::to_string(BeamStatistics::maxThreads()) +
                          " threads (the processor's cores)";
            refusal = threadRange.c_str();
        }
    } else if (reason == TsNumPoints) {
        if (value < 1 || value > maxTimeSeriesPoints)
            refusal = "a time series has 1 to 1000000 points";
    } else if (reason == TsControl) {
        if (value < TsEraseStart || value > TsRead)
            refusal = "TS_CONTROL is 0 (erase and start), 1 (start), 2 (stop) or 3 (read)";
    } else {
        // Whatever has no branch above counts as read-only, so a new writable parameter needs its
        // own branch.
        refusal = "this parameter is read-only";
    }
    if (refusal) {
        asynSetErrorMessage(pasynUser, "%s: %s, not %d", portName, refusal, value);
        return asynError;
    }
    asynStatus status = asynPortDriver::writeInt32(pasynUser, value);
    if (reason == TsNumPoints) {
        // A new length is a new series: the old points would not fit its order.
        mSeriesLength = static_cast<size_t>(value);
        // Ring and copy must both have the new length before the next addPoint or
        // publishTimeSeries; both run under the port lock held here, so neither sees them half
        // changed. A running series goes on running and starts over at the new length.
        for (int k = 0; k < seriesCount; ++k) {
            mRing[k].assign(mSeriesLength, 0.0);
            mSeries[k].resize(mSeriesLength);
        }
        eraseTimeSeries();
    } else if (reason == TsControl) {
        // Erase and start clears first and then runs. A plain start after a stop continues behind
        // the points already taken.
        if (value == TsEraseStart)
            eraseTimeSeries();
        if (value == TsEraseStart || value == TsStart)
            mTsRunning = true;
        else if (value == TsStop)
            mTsRunning = false;
        // Sends the points that addPoint held back because of the interval. A read leaves the
        // series running or stopped as it was.
        if (value == TsStop || value == TsRead)
            publishTimeSeries();
        setIntegerParam(TsAcquiring, mTsRunning ? 1 : 0);
    }
    callParamCallbacks();
    return status;
}

asynStatus StatsPort::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int reason = pasynUser->reason;
    if (reason != CentroidThreshold && reason != HistMin && reason != HistMax)
        return NDConsumerPort::writeFloat64(pasynUser, value);
    // NaN is refused before the range check, since it would make any later comparison with it
    // false.
    if (std::isnan(value)) {
        asynSetErrorMessage(pasynUser, "%s: not a number", portName);
        return asynError;
    }
    // The new limit is compared with the other one as it stands, so a range is moved in the right
    // order: from 0..255 to 1000..2000 HIST_MAX must be written first, because a minimum of 1000
    // is refused while the maximum is still 255.
    double min = 0, max = 0;
    getDoubleParam(HistMin, &min);
    getDoubleParam(HistMax, &max);
    if ((reason == HistMin && !(value < max)) || (reason == HistMax && !(value > min))) {
        asynSetErrorMessage(pasynUser, "%s: the histogram's maximum (%g) must be above its minimum (%g)",
                            portName, reason == HistMax ? value : max, reason == HistMin ? value : min);
        return asynError;
    }
    asynStatus status = asynPortDriver::writeFloat64(pasynUser, value);
    callParamCallbacks();
    return status;
}

// Serves records that read an array on request instead of waiting for a callback. It finds the
// buffer and its valid length by the parameter's index and copies from the port's own buffers, not
// from mStats, which the consumer thread may be changing.
asynStatus StatsPort::readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements, size_t *nIn)
{
    const int reason = pasynUser->reason;
    const std::vector<double> *from = nullptr;
    size_t n = 0;
    int nx = 0, ny = 0, bins = 0;
    getIntegerParam(ProfileSizeX, &nx);
    getIntegerParam(ProfileSizeY, &ny);
    getIntegerParam(HistSize, &bins);
    for (int k = 0; k < BeamStatistics::profileKinds; ++k) {
        if (reason == ProfileX[k])
            from = &mPubX[k], n = static_cast<size_t>(nx);
        if (reason == ProfileY[k])
            from = &mPubY[k], n = static_cast<size_t>(ny);
    }
    if (reason == HistArray)
        from = &mPubHist, n = static_cast<size_t>(bins);
    for (int k = 0; k < seriesCount; ++k)
        if (reason == TsArray[k])
            from = &mSeries[k], n = std::min(mRingCount, mSeriesLength);
    *nIn = 0;
    // No array parameter matched. The count was set to 0 before this, so the caller sees no
    // elements after the error.
    if (!from) {
        asynSetErrorMessage(pasynUser, "%s: parameter %d is no array", portName, reason);
        return asynError;
    }
    // The buffer's size matters before the first frame, when HIST_SIZE already has its default but
    // mPubHist is still empty, and after HIST_SIZE was raised: 1024 asked with 256 stored gives
    // 256. nElements keeps the copy inside the record.
    n = std::min({n, from->size(), nElements});
    memcpy(value, from->data(), n * sizeof(double));
    *nIn = n;
    // Gives the reading the port's time stamp, which is the frame's and not the time of the read.
    getTimeStamp(&pasynUser->timestamp);
    return asynSuccess;
}

void StatsPort::report(FILE *fp, int details)
{
    double mean = 0, cx = 0, cy = 0;
    lock();
    getDoubleParam(MeanValue, &mean);
    getDoubleParam(CentroidX, &cx);
    getDoubleParam(CentroidY, &cy);
    // Copied under the lock together with the parameters; the printing happens after unlock, so a
    // slow console does not delay the frames.
    const size_t points = std::min(mRingCount, mSeriesLength), length = mSeriesLength;
    const bool running = mTsRunning;
    unlock();
    fprintf(fp, "Statistics port %s: mean %g, centroid %g %g, time series %zu of %zu points%s\n", portName, mean,
            cx, cy, points, length, running ? ", running" : "");
    NDConsumerPort::report(fp, details);
}

namespace {

// These objects must outlive the registration, because the shell refers to them whenever the
// command is listed or called. Their order is the order in which statsConfigCall reads the
// arguments.
const iocshArg statsConfigArg0 = {"port", iocshArgString};
const iocshArg statsConfigArg1 = {"queue size", iocshArgInt};
const iocshArg statsConfigArg2 = {"source port", iocshArgString};
const iocshArg *const statsConfigArgs[] = {&statsConfigArg0, &statsConfigArg1, &statsConfigArg2};
const iocshFuncDef statsConfigDef = {"statsConfig", 3, statsConfigArgs};

void statsConfigCall(const iocshArgBuf *args)
{
    std::string error;
    // A non-null result needs no keeping, as the running port stays for the life of the IOC. On
    // failure the reason goes to the console and the shell's error state is set for scripts.
    if (!StatsPort::create(args[0].sval, args[1].ival, args[2].sval, &error)) {
        kxConsoleError("statsConfig", nullptr, "%s", error.c_str());
        iocshSetError(1);
    }
}

void statsRegister() { iocshRegister(&statsConfigDef, statsConfigCall); }

} // namespace

extern "C" {
// Makes statsRegister reachable by name for the IOC's registration code, which has to run before a
// startup script can use statsConfig.
epicsExportRegistrar(statsRegister);
}
