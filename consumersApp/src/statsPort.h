// The beam's numbers on every frame of a source (the camera, or a region port
// before it), as parameters for records: statistics, centroid and second
// moments, profiles, a histogram and time series of the values
// (BeamStatistics.h has the definitions).
//
// Groups, each switched by its own parameter; a group switched off is not
// computed and its parameters keep their last values:
//   COMPUTE_STATISTICS  MIN_VALUE MAX_VALUE MEAN_VALUE SIGMA_VALUE TOTAL NET
//                       MIN_X MIN_Y MAX_X MAX_Y (settings BGD_WIDTH)
//   COMPUTE_CENTROID    CENTROID_TOTAL CENTROID_X CENTROID_Y SIGMA_X SIGMA_Y
//                       SIGMA_XY (setting CENTROID_THRESHOLD)
//   COMPUTE_PROFILES    PROFILE_SIZE_X/Y and the Float64 arrays
//                       PROFILE_{AVERAGE,THRESHOLD,CENTROID,CURSOR}_{X,Y}
//                       (settings CURSOR_X, CURSOR_Y, CENTROID_THRESHOLD)
//   COMPUTE_HISTOGRAM   HIST_ARRAY HIST_BELOW HIST_ABOVE HIST_ENTROPY (settings
//                       HIST_SIZE, HIST_MIN, HIST_MAX)
// NUM_THREADS (1 to the processor's cores, default 1) splits each frame's
// computation by rows over that many threads, the consumer's own among them;
// the helpers are started when the setting changes and never touch the
// parameters.
// Every value of one frame is set and then sent in one callParamCallbacks,
// with the frame's time stamp on all of them (and on the arrays): a monitor
// never sees the values of two frames mixed.
//
// Time series: TS_CONTROL 0 erases and starts, 1 starts (goes on), 2 stops,
// 3 publishes the arrays now; TS_ACQUIRING, TS_CURRENT_POINT (points taken
// since the erase), TS_NUM_POINTS (the buffer's length; a change erases). Each
// frame adds one point to each series: the frame's TIME_STAMP and the values
// above (NaN for a group switched off). When full, the newest TS_NUM_POINTS
// points are kept. The arrays TS_<value> (TS_MIN_VALUE ... TS_SIGMA_XY,
// TS_TIME_STAMP) hold them oldest first; they are sent at most five times a
// second while the series run, and when they stop or are read.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "NDConsumerPort.h"
#include "beamStatistics.h"

class StatsPort : public NDConsumerPort {
public:
    static constexpr const char *pluginType = "NDPluginStats";
    static constexpr int maxTimeSeriesPoints = 1000000;

    // Context: IOC shell. Null with the reason in *error when `sourcePort`
    // publishes no frames or the queue size is not positive.
    static StatsPort *create(const char *portName, int queueSize, const char *sourcePort, std::string *error);
    ~StatsPort() override;

    // Context: the requesting record's thread, port lock held.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                size_t *nIn) override;
    void report(FILE *fp, int details) override;

    enum Series { TsMin, TsMax, TsMean, TsSigma, TsTotal, TsNet, TsCentroidX, TsCentroidY, TsSigmaX, TsSigmaY,
                  TsSigmaXY, TsTimeStamp, seriesCount };
    enum TsControl_t { TsEraseStart = 0, TsStart = 1, TsStop = 2, TsRead = 3 };

private:
    StatsPort(const char *portName, int queueSize);
    void processArray(NDArray &array) override;
    void publishArray(NDArray &array) override;
    // Port lock held.
    void addPoint(double timeStamp);
    void publishTimeSeries();
    void eraseTimeSeries();

    // Constant after construction.
    int ComputeStatistics, ComputeCentroid, ComputeProfiles, ComputeHistogram, BgdWidth, CentroidThreshold,
        CursorX, CursorY, HistSize, HistMin, HistMax, NumThreads;
    int MinValue, MaxValue, MeanValue, SigmaValue, Total, Net, MinX, MinY, MaxX, MaxY;
    int CentroidTotal, CentroidX, CentroidY, SigmaX, SigmaY, SigmaXY;
    int ProfileSizeX, ProfileSizeY, ProfileX[BeamStatistics::profileKinds], ProfileY[BeamStatistics::profileKinds];
    int HistArray, HistBelow, HistAbove, HistEntropy;
    int TsControl, TsAcquiring, TsNumPoints, TsCurrentPoint, TsArray[seriesCount];

    // Consumer thread: the measurement of the frame in hand, and what it was
    // asked for (ok false: nothing to publish).
    BeamStatistics mStats;
    BeamStatistics::Settings mAsked;
    bool mOk = false;
    std::string mLastError;

    // Protected by the port lock: what the array parameters read, the time
    // series and their ring.
    std::vector<double> mPubX[BeamStatistics::profileKinds], mPubY[BeamStatistics::profileKinds], mPubHist;
    std::vector<double> mRing[seriesCount], mSeries[seriesCount];
    size_t mRingNext = 0, mRingCount = 0, mSeriesLength = 0;
    bool mTsRunning = false;
    std::chrono::steady_clock::time_point mTsSent;
};
