// A region of interest of a source's frames, published as new frames for the
// consumers after it (statistics, the image array port, another region ...):
// chained by naming this port as their NDARRAY_PORT.
//
// Per axis (X, Y, and Z, the colour axis of RGB frames): MIN_ (first pixel),
// SIZE_ (pixels, 0: to the edge), BIN_ (pixels summed into one), REVERSE_
// (mirrored), ENABLE_ (0: the whole axis, unbinned); the names carry the
// prefix "ROI_" and the axis letter, e.g. ROI_MIN_X. ROI_DATA_TYPE is the output's
// element type (NDDataType_t, or roiSameType), ROI_SCALE divides every output
// value. Binned values are sums; converted and scaled values are rounded to
// the nearest integer for integer types and held to the type's range.
//
// Settings that do not fit the frame (a region beyond it, a bin larger than
// the region) are clipped to it frame by frame; the clipped region is what
// ARRAY_SIZE_X/Y/Z and ROI_CLIPPED show, and one line says so each time the
// clipping changes. Writes that can never make sense (negative minimum or size,
// bin below 1, a scale of 0) are refused.
//
// A region that is one block of the frame's memory (full rows of a mono frame,
// unbinned, unreversed, unconverted, unscaled) is published as a view: an
// array of this port's pool that shows the source frame's memory and holds a
// reference on it (NDArrayPool::allocView). Any other region is made in this
// port's pool; in steady state no memory is taken from the system.
#pragma once
#include <string>

#include "NDConsumerPort.h"

class RoiPort : public NDConsumerPort {
public:
    static constexpr const char *pluginType = "NDPluginROI";
    static constexpr int roiSameType = 10; // ROI_DATA_TYPE: the input's type
    static constexpr int axes = 3;         // X, Y, Z

    // Context: IOC shell. Null with the reason in *error when `sourcePort` publishes no frames or the
    // queue size is not positive.
    static RoiPort *create(const char *portName, int queueSize, const char *sourcePort, std::string *error);
    ~RoiPort() override;

    // Context: the requesting record's thread, port lock held.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    void report(FILE *fp, int details) override;

    // One axis as asked (port lock) and as applied to a frame.
    struct Axis {
        int min = 0, size = 0, bin = 1;
        bool reverse = false, enable = true;
    };
    struct Span {
        size_t offset = 0, size = 0, bin = 1, out = 0; // out = size / bin
        bool reverse = false;
    };
    // Clips `asked` to an axis of `extent` pixels; false when it had to.
    static bool clip(const Axis &asked, size_t extent, Span *span);

private:
    RoiPort(const char *portName, int queueSize);
    void processArray(NDArray &array) override;
    void publishArray(NDArray &array) override;
    // The region, not the frame, goes on; publishArray sends it, so that it is
    // released as soon as the consumers after this port have taken it.
    NDArray *outputArray(NDArray &array) override { return nullptr; }
    NDArray *makeRegion(NDArray &in, const Axis (&asked)[axes], int outType, double scale, std::string *clipped,
                        Span (&spans)[axes]);

    // Constant after construction.
    int MinParam[axes], SizeParam[axes], BinParam[axes], ReverseParam[axes], EnableParam[axes];
    int RoiDataType, RoiScale, RoiClipped, RoiView;

    // Consumer thread: the region made by processArray for publishArray, and
    // the last clipping line printed ("" when the region fitted).
    NDArray *mOut = nullptr;
    bool mClipped = false;
    bool mFailTold = false;
    std::string mClipTold;
};
