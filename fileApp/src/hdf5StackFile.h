// One HDF5 file holding a stack of frames: the file a capture writes.
//
// Layout (NeXus, so that h5py, silx and hdfview open it without help):
//   /                            default="entry", camera_vendor, camera_model,
//                                camera_serial, driver_version, source_port
//   /entry                       NXentry, default="data"
//   /entry/data                  NXdata, signal="data"
//   /entry/data/data             the frames: [N, H, W] (colour [N, H, W, 3]) of
//                                the frames' type, one chunk per frame, growing
//                                along N
//   /entry/instrument/detector   NXdetector, one value per frame:
//       uniqueId (int32), timeStamp (float64, the camera's seconds),
//       epicsTimeSec, epicsTimeNsec (uint32, EPICS time: seconds past 1990)
//   /entry/instrument/NDAttributes/<name>   NXcollection, one value per frame
//                                of each attribute the first frame carried
//
// Readers follow the file while it is written (HDF5's single-writer /
// multiple-reader mode): what a flush made visible is consistent, and a file
// whose writer died holds every frame of its last flush. Frames are flushed
// every `flushFrames` frames or, on the next frame, once `flushSeconds` passed.
//
// Not thread-safe: one writer thread owns a file. append does no allocation of
// its own in steady state: the per-frame values are buffered in one chunk per
// dataset, made at creation and stored whole with a direct chunk write at each
// flush.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "NDArray.h"
#include "chunkCompressor.h"

struct StackFileSettings {
    ChunkCompression compression;
    int flushFrames = 10;     // at least 1
    double flushSeconds = 1.0; // 0: by frame count only
    // A file that will hold one frame (a frame a file) keeps HDF5's compact
    // layout: the speed layout's blocks would make it up to three frames long.
    bool singleFrame = false;
};

// What the root attributes say about where the frames came from.
struct StackFileOrigin {
    std::string vendor;
    std::string model;
    std::string serial;
    std::string driverVersion;
    std::string sourcePort;
};

class Hdf5StackFile {
public:
    // Creates `path` for frames shaped like `first` (which is not written).
    // Never replaces anything: an existing name (a file, a link, dangling or
    // not, anything) is refused, so a link at the path is never followed. Null
    // with a one-line reason naming the path, the system's reason when there
    // is one (e.g. "No such file or directory").
    static std::unique_ptr<Hdf5StackFile> create(const std::string &path, const NDArray &first,
                                                 const StackFileSettings &settings, const StackFileOrigin &origin,
                                                 std::string *error);
    // Closes the file if close was not called (errors then go unreported).
    ~Hdf5StackFile();
    Hdf5StackFile(const Hdf5StackFile &) = delete;
    Hdf5StackFile &operator=(const Hdf5StackFile &) = delete;

    // Whether `frame` has the shape and type of the file's frames; the reason
    // otherwise ("frame 12 is 256x256 UInt8, the file holds 512x512 UInt8").
    bool fits(const NDArray &frame, std::string *why) const;
    // Compresses and writes the frame as the next chunk; flushes when due.
    // False with a reason when the frame does not fit or a write failed; the
    // file then still holds the frames before it (after close).
    bool append(const NDArray &frame, std::string *error);
    // Writes the buffered per-frame values and makes every frame readable.
    bool flush(std::string *error);
    // Flushes and closes; false with a reason when either failed.
    bool close(std::string *error);

    const std::string &path() const { return mPath; }
    int frames() const { return mFrames; }
    // Bytes of pixel data given to the file after compression, so far.
    unsigned long long storedBytes() const { return mStoredBytes; }

    struct Impl;

private:
    explicit Hdf5StackFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
    std::string mPath;
    int mFrames = 0;
    unsigned long long mStoredBytes = 0;
};

// The element type's name as in the messages ("UInt16").
const char *ndDataTypeName(NDDataType_t type);
// A frame's shape as the file holds it, slowest dimension first, and its type:
// "512x640 UInt16" for 640 wide and 512 high.
std::string frameShapeText(const NDArray &frame);
