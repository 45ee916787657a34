// The numbers of a beam on a frame, in one pass over its memory: statistics,
// centroid and second moments, profiles along X and Y, and a histogram. Kept
// apart from any port so that tests and benchmarks run it on frames of their
// own.
//
// Definitions (x, y: pixel column and row from 0; v: the pixel's value):
//   Min/Max/Mean/Sigma/Total  over every pixel; Sigma is the population
//                             standard deviation; MinX/MinY, MaxX/MaxY the
//                             first such pixel in row order
//   Net                       Total minus the mean of the pixels within
//                             bgdWidth of the frame's edges times the pixel
//                             count (Total when bgdWidth is 0)
//   centroid                  over the pixels with v > threshold, weighted by
//                             v: CentroidX/Y the weighted mean position,
//                             SigmaX/Y the weighted standard deviations,
//                             SigmaXY the weighted covariance (pixels²),
//                             CentroidTotal the sum of the weights; NaN when
//                             the weights sum to 0
//   profiles                  AverageX[x] the mean of column x, AverageY[y]
//                             of row y; Threshold the same with pixels at or
//                             below the threshold counted as 0; Centroid the
//                             column and row through the rounded centroid;
//                             Cursor those through cursorX, cursorY (held to
//                             the frame)
//   histogram                 histSize bins over [histMin, histMax], bin
//                             floor((v - histMin) * histSize / (histMax -
//                             histMin)), histMax in the last bin; pixels
//                             outside counted in below/above; entropy
//                             -sum p log2 p over the bins (p = count / pixels
//                             in the bins), in bits
// Colour frames (RGB1, RGB2, RGB3) are measured on their luminance,
// 0.299 R + 0.587 G + 0.114 B; Bayer frames on their raw values.
//
// Buffers grow with the largest frame seen and are kept: a steady stream of
// one size takes no memory from the system.
//
// One frame's work may be split by rows over several threads (setThreads),
// no more than the frame has shares of at least kMinimumShare pixels: the
// calling thread takes the first share, persistent helpers the others, and
// their partial sums combine into the same values as one thread's. Only
// 8- and 16-bit integer frames are split, whose sums are integers and so
// exact in any order; wider and floating types, summed as doubles, stay on
// the calling thread so that their values do not change in the last bits.
//
// The loops are compiled for three instruction sets (AVX2, SSE4.1 and the
// x86-64 baseline) and the best one the processor runs is taken, once per
// object; all of them give the same values to the bit.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NDArray.h"

class BeamWorkers;

class BeamStatistics {
public:
    BeamStatistics();
    ~BeamStatistics();
    BeamStatistics(const BeamStatistics &) = delete;
    BeamStatistics &operator=(const BeamStatistics &) = delete;

    enum class Isa { Baseline, SSE41, AVX2 };
    static bool isaSupported(Isa isa);
    static Isa bestIsa();
    static const char *isaName(Isa isa);

    struct Settings {
        bool statistics = true, centroid = true, profiles = false, histogram = false;
        int bgdWidth = 0;
        double threshold = 0.0;
        int cursorX = 0, cursorY = 0;
        int histSize = 256;
        double histMin = 0.0, histMax = 255.0;
    };
    struct Values {
        double min = 0, max = 0, mean = 0, sigma = 0, total = 0, net = 0;
        size_t minX = 0, minY = 0, maxX = 0, maxY = 0;
        double centroidTotal = 0, centroidX = 0, centroidY = 0, sigmaX = 0, sigmaY = 0, sigmaXY = 0;
        double histBelow = 0, histAbove = 0, entropy = 0;
    };
    enum Profile { AverageProfile, ThresholdProfile, CentroidProfile, CursorProfile, profileKinds };

    // Measures `frame` as `settings` ask; false with the reason when it cannot
    // (no data, an unknown type, more than three dimensions).
    bool compute(const NDArray &frame, const Settings &settings, std::string *error);
    // The instruction set the loops use from now on; false (none changed) when
    // this processor has not got it. For tests and benchmarks.
    bool useIsa(Isa isa);
    Isa isa() const { return mIsa; }
    // The threads one frame's computation is split over, 1 (the calling
    // thread alone) to maxThreads(); false (none changed) outside. Starts or
    // stops the helper threads, so not to be called per frame.
    bool setThreads(int threads);
    int threads() const { return mThreads; }
    static int maxThreads();
    // A frame is split over no more threads than it has shares of at least
    // this many pixels: below that, waking a helper costs more than the
    // share's work saves (see docs/beam.md). setMinimumShare changes it, for
    // tests and benchmarks; 1 splits every frame over threads() (or its rows).
    static constexpr size_t kMinimumShare = 262144;
    void setMinimumShare(size_t pixels) { mMinimumShare = std::max<size_t>(pixels, 1); }
    // The shares the last frame was split into.
    size_t shares() const { return mPartsUsed; }

    // The last frame's; profiles and histogram only when they were asked.
    const Values &values() const { return mValues; }
    size_t width() const { return mNx; }
    size_t height() const { return mNy; }
    // width() values along X, height() along Y.
    const double *profileX(Profile kind) const { return mProfileX[kind].data(); }
    const double *profileY(Profile kind) const { return mProfileY[kind].data(); }
    // settings.histSize counts.
    const double *histogram() const { return mHistogram.data(); }

private:
    friend struct BeamKernels;
    // One thread's share of a frame: rows [y0, y1) and what they sum to.
    struct Part {
        size_t y0 = 0, y1 = 0;
        std::vector<uint32_t> narrow;               // small types: both column sums over a run of rows
        std::vector<uint16_t> narrow16;             // 8-bit types: the same over fewer rows, in words
        std::vector<int64_t> colSum, colWeight;     // small types: the share's column sums
        std::vector<uint32_t> counts;               // small types: histogram tables
        uint64_t totalInt = 0, squaresInt = 0;      // small types, two's complement for signed ones
        double total = 0, squares = 0;              // other types
        double minV = 0, maxV = 0, bgdSum = 0;
        size_t minAt = 0, maxAt = 0, bgdCount = 0;
    };
    template <Isa I, typename T> void scanRows(const T *data, const Settings &s, Part &p);
    template <typename T> void countRows(const T *data, const Settings &s, Part &p);
    template <Isa I, typename T> static void runPart(void *self, size_t part);
    template <typename T> void prepareHistogram(const Settings &s);
    template <typename T> void combine(const Settings &s);
    template <Isa I, typename T> void run(const T *data, const Settings &s);
    template <typename T> void finishProfiles(const T *data, const Settings &s);
    template <typename T> void histogramOf(const T *data, const Settings &s);
    bool luminance(const NDArray &frame, int colorMode);

    Isa mIsa = bestIsa();
    size_t mNx = 0, mNy = 0;
    Values mValues;
    // Per column sums of every value and of the weights above the threshold.
    std::vector<double> mColSum, mColWeight;
    std::vector<int64_t> mColSumInt, mColWeightInt;
    std::vector<double> mRowSum, mRowWeight, mRowWeightX; // mRowWeightX: the weights times their column
    std::vector<double> mProfileX[profileKinds], mProfileY[profileKinds];
    std::vector<double> mHistogram;
    // Small integer types: the histogram's bin of each value, for the type and
    // settings in mBinOfKey..mBinOfSize; the counts in each share's tables.
    std::vector<uint32_t> mBinOf;
    int mBinOfKey = -1, mBinOfSize = 0;
    double mBinOfMin = 0, mBinOfMax = 0;
    std::vector<Part> mParts;
    size_t mPartsUsed = 1;
    int mThreads = 1;
    size_t mMinimumShare = kMinimumShare;
    std::unique_ptr<BeamWorkers> mWorkers;
    // The frame in hand, for the helpers.
    const void *mJobData = nullptr;
    const Settings *mJobSettings = nullptr;
    std::vector<double> mLuma;          // colour frames
};
