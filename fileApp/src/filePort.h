// A file port: writes a driver's frames to files under the control of records,
// as generic detector clients drive a file writer (db/kxFile.template).
//
// Where: FILE_PATH (+ FILE_PATH_EXISTS, CREATE_DIR: how many missing trailing
// levels of the path may be made), FILE_NAME, FILE_NUMBER with AUTO_INCREMENT,
// FILE_TEMPLATE (printf shape, fileNameTemplate.h), FULL_FILE_NAME (the file
// last written or being written).
// What: FILE_FORMAT (0 HDF5, 1 TIFF, 2 PNG; TIFF and PNG one file per frame),
// WRITE_MODE (0 Single: a file per frame; 1 Capture: NUM_CAPTURE frames
// buffered, then written into one file; 2 Stream: written as they come until
// stopped or NUM_CAPTURE reached, 0 for no limit), NUM_CAPTURE, NUM_CAPTURED,
// AUTO_SAVE (every frame to a file of its own without a capture).
// When: CAPTURE (1 starts, 0 stops; it reads 0 again when the capture ended,
// written or failed: the Capture record's put completes then), WRITE_FILE (the
// buffered frames of a capture now, or else the next frame; back to 0 when
// written).
// How it went: WRITE_STATUS (0 ok, 1 error), WRITE_MESSAGE (the reason, with
// the path), DROPPED_FRAMES (frames of the capture that found the queue full),
// FILE_SIZE (bytes of the last file closed).
// HDF5: COMPRESSION (0 none, 1 zlib, 2 LZ4, 3 Blosc), ZLEVEL, BLOSC_COMPRESSOR
// (0 LZ4, 1 Zstd), BLOSC_SHUFFLE (0 none, 1 byte, 2 bit), BLOSC_LEVEL,
// FLUSH_FRAMES and FLUSH_SECONDS (readers see the frames at least that often).
//
// Threads: parameter writes on the port's request thread (port lock held) only
// store values and post requests; every file is opened, written and closed on
// the consumer thread (or, in blocking mode, on the source's thread), so a slow
// disk fills the queue and drops frames, counted, and never slows the driver.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDConsumerPort.h"
#include "fileNameTemplate.h"
#include "hdf5StackFile.h"

class asynParamClient;

class FilePort : public NDConsumerPort {
public:
    enum Format { FormatHdf5 = 0, FormatTiff = 1, FormatPng = 2 };
    enum Mode { ModeSingle = 0, ModeCapture = 1, ModeStream = 2 };

    // Context: IOC shell. Null with the reason when the names are missing, the
    // port exists, the queue size is not positive or the source has no frames.
    static FilePort *create(const char *portName, int queueSize, const char *driverPort, std::string *error);
    ~FilePort() override;

    // Context: the port's request thread, port lock held.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars, size_t *nActual) override;
    void report(FILE *fp, int details) override;

    // Ends a capture in progress with the reason (its file closed with every
    // frame written so far) and waits up to `timeout` seconds for it.
    // Context: any thread without the port lock (the exit handler).
    bool endCapture(const std::string &reason, double timeout);
    // Waits up to `timeout` seconds for the capture to end; false on timeout.
    // *ok and *message: the last write's status and message.
    // Context: any thread without the port lock (the IOC shell).
    bool waitCapture(double timeout, bool *ok, std::string *message);

private:
    FilePort(const char *portName, int queueSize);

    // Everything a file needs, copied under the port lock when a file starts.
    struct Settings {
        std::string path, name;
        FileNameTemplate nameTemplate;
        int number = 0;
        bool autoIncrement = true;
        int createDirectory = 0;
        int format = FormatHdf5;
        int mode = ModeSingle;
        int numCapture = 1;
        StackFileSettings stack;
    };

    // Consumer thread (or frame path in blocking mode), without the port lock.
    void processArray(NDArray &array) override;
    // Frame path.
    void frameDropped(NDArray &array) override;

    // Consumer thread, without the port lock.
    void startCapture();
    void stopCapture(bool writeBuffered);
    void writeFileRequest();
    void takeFrame(NDArray &array);
    void finishCapture(bool ok, const std::string &message);
    bool writeBufferedFrames(std::string *message);
    bool openStack(const NDArray &first, std::string *message);
    bool closeStack(std::string *message);
    // One frame into a file of its own, in the chosen format.
    bool writeSingle(NDArray &array, std::string *message);
    // The next file's name (directories made as allowed); false with the reason.
    bool nextFileName(std::string *fullName, std::string *message);
    void fileDone(const std::string &fullName, bool counted);
    Settings snapshot();
    void report(bool ok, const std::string &message);
    void publishCount(bool force);

    // Port lock held.
    void checkPath();

    // Constant after construction.
    int FilePath, FilePathExists, CreateDirectory, FileName, FileNumber, AutoIncrement, FileTemplate, FullFileName,
        FileFormat, WriteMode, NumCapture, NumCaptured, AutoSave, Capture, WriteFile, WriteStatus, WriteMessage,
        DroppedFrames, FileSize, Compression, ZLevel, BloscCompressor, BloscShuffle, BloscLevel, FlushFrames,
        FlushSeconds;

    // Protected by the port lock.
    FileNameTemplate mTemplate;

    // Read on the frame path.
    std::atomic<bool> mCapturing{false};
    std::atomic<bool> mAutoSave{false};
    std::atomic<int> mDropped{0};

    // Serialises the work on the state below: processArray runs on the consumer
    // thread, or in blocking mode on the source's thread (with the source's
    // port lock held), while posted requests run on the consumer thread. Taken
    // after the source's port lock and before this port's; nothing that takes
    // the source's lock (connecting to it, reading its names) runs under it.
    std::mutex mWork;
    // The consumer thread only (posted requests): the source's names for the
    // camera, and its state (a lost camera ends the capture), for the source a
    // capture started on.
    std::string mOriginPort;
    std::unique_ptr<asynParamClient> mVendor, mModel, mSerial, mVersion, mSourceStatus;
    // Read from the source before files are written, never while a frame is
    // processed: in blocking mode that runs on the source's own thread.
    void followSource();
    void cameraLost();

    // Protected by mWork.
    StackFileOrigin mOrigin;
    Settings mRun;              // the capture's settings
    bool mActive = false;       // a capture runs
    int mCaptured = 0;
    std::vector<NDArray *> mBuffer; // Capture mode's frames, reserved
    std::unique_ptr<Hdf5StackFile> mStack;
    std::string mStackName;
    bool mWriteNext = false;    // WRITE_FILE asked for the next frame
    std::chrono::steady_clock::time_point mCountShown{};
    std::atomic<bool> mCaptureEnded{true}; // read by endCapture's waiter
};
