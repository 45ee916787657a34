// Frames to files under the control of records, off the frame path.
#include "filePort.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <epicsExit.h>
#include <epicsThread.h>

#include "KxDriver.h"
#include "asynClient.h"
#include "frameFile.h"

namespace {

const char *const kDriver = "FilePort";
// Indexed by the FileFormat value, so the order has to stay 0 (HDF5), 1 (TIFF), 2 (PNG).
const char *const kPluginTypes[] = {"NDFileHDF5", "NDFileTIFF", "NDFilePNG"};
// NumCaptured is shown at most this often while frames stream in (and always at the end).
const auto kCountInterval = std::chrono::milliseconds(100);

// stat follows links, so a link to a directory counts as one. A failing call counts as no
// directory.
bool isDirectory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` without its trailing slashes ("/" stays).
std::string trimmed(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "/data/run" gives "/data", "/data" gives "/" and a bare "run" gives "."; the last two are where
// makeDirectories stops climbing.
std::string parentOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the missing trailing levels of `dir`, at most `allowed` of them.
bool makeDirectories(const std::string &dir, int allowed, std::string *error)
{
    std::vector<std::string> missing;
    std::string at = trimmed(dir);
    // Climbs until a level exists, so the list holds the deepest level first. With only /data
    // present, "/data/a/b/" collects /data/a/b and /data/a: 2 levels, refused when 1 is allowed.
    while (!at.empty() && at != "/" && at != "." && !isDirectory(at)) {
        struct stat st;
        // lstat also finds a dangling link, which stat reports as absent and where mkdir could not
        // make a directory.
        if (::lstat(at.c_str(), &st) == 0) {
            *error = "cannot use directory " + at + ": it exists and is no directory";
            return false;
        }
        missing.push_back(at);
        at = parentOf(at);
    }
    if (missing.empty())
        return true;
    // Nothing has been made up to this point, so a refusal leaves the disk untouched.
    if (static_cast<int>(missing.size()) > allowed) {
        *error = "directory " + trimmed(dir) + " does not exist (" + std::to_string(missing.size()) +
                 (missing.size() == 1 ? " level" : " levels") + " missing, CreateDirectory allows " +
                 std::to_string(allowed) + ")";
        return false;
    }
    // Backwards through the list, parents before children. EEXIST is no failure, since another
    // process may have made the level in the meantime.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot make directory " + *it + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// A null client or a failed read gives an empty text, so a missing detail about the source does
// not stop a capture.
std::string fileOrigin(asynParamClient *client)
{
    std::string value;
    if (client && client->readOctet(&value) != asynSuccess)
        value.clear();
    return value;
}

long long fileSize(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Holds up the exit for at most about 10 s while the posted request writes what the capture has.
void exitHandler(void *arg)
{
    static_cast<FilePort *>(arg)->endCapture("the IOC is ending", 10.0);
}

} // namespace

// Every parameter made here also gets a start value, because an asynPortDriver parameter that was
// never set reads as undefined.
FilePort::FilePort(const char *portName, int queueSize)
    : NDConsumerPort(portName, kPluginTypes[FormatHdf5], queueSize, asynInt64Mask, asynInt64Mask)
{
    createParam("FILE_PATH", asynParamOctet, &FilePath);
    createParam("FILE_PATH_EXISTS", asynParamInt32, &FilePathExists);
    createParam("CREATE_DIR", asynParamInt32, &CreateDirectory);
    createParam("FILE_NAME", asynParamOctet, &FileName);
    createParam("FILE_NUMBER", asynParamInt32, &FileNumber);
    createParam("AUTO_INCREMENT", asynParamInt32, &AutoIncrement);
    createParam("FILE_TEMPLATE", asynParamOctet, &FileTemplate);
    createParam("FULL_FILE_NAME", asynParamOctet, &FullFileName);
    createParam("FILE_FORMAT", asynParamInt32, &FileFormat);
    createParam("WRITE_MODE", asynParamInt32, &WriteMode);
    createParam("NUM_CAPTURE", asynParamInt32, &NumCapture);
    createParam("NUM_CAPTURED", asynParamInt32, &NumCaptured);
    createParam("AUTO_SAVE", asynParamInt32, &AutoSave);
    createParam("CAPTURE", asynParamInt32, &Capture);
    createParam("WRITE_FILE", asynParamInt32, &WriteFile);
    createParam("WRITE_STATUS", asynParamInt32, &WriteStatus);
    createParam("WRITE_MESSAGE", asynParamOctet, &WriteMessage);
    createParam("DROPPED_FRAMES", asynParamInt32, &DroppedFrames);
    createParam("FILE_SIZE", asynParamInt64, &FileSize);
    createParam("COMPRESSION", asynParamInt32, &Compression);
    createParam("ZLEVEL", asynParamInt32, &ZLevel);
    createParam("BLOSC_COMPRESSOR", asynParamInt32, &BloscCompressor);
    createParam("BLOSC_SHUFFLE", asynParamInt32, &BloscShuffle);
    createParam("BLOSC_LEVEL", asynParamInt32, &BloscLevel);
    createParam("FLUSH_FRAMES", asynParamInt32, &FlushFrames);
    createParam("FLUSH_SECONDS", asynParamFloat64, &FlushSeconds);

    const char *const defaultTemplate = "%s%s_%6.6d.h5";
    std::string ignored;
    // mTemplate is the parsed form of the FileTemplate parameter. The two are set together, here
    // and in writeOctet, and must not drift apart.
    FileNameTemplate::parse(defaultTemplate, &mTemplate, &ignored);
    setStringParam(FilePath, "");
    setStringParam(FileName, "");
    setStringParam(FileTemplate, defaultTemplate);
    setStringParam(FullFileName, "");
    setStringParam(WriteMessage, "");
    for (int index : {FilePathExists, CreateDirectory, FileNumber, NumCaptured, AutoSave, Capture, WriteFile,
                      WriteStatus, DroppedFrames, Compression, BloscCompressor})
        setIntegerParam(index, 0);
    setIntegerParam(AutoIncrement, 1);
    setIntegerParam(FileFormat, FormatHdf5);
    setIntegerParam(WriteMode, ModeStream);
    setIntegerParam(NumCapture, 1);
    setIntegerParam(ZLevel, 6);
    setIntegerParam(BloscShuffle, 2);
    setIntegerParam(BloscLevel, 5);
    setIntegerParam(FlushFrames, 10);
    setDoubleParam(FlushSeconds, 1.0);
    setInteger64Param(FileSize, 0);
}

FilePort::~FilePort()
{
    // The buffer is released below without mWork, so the consumer has to be stopped before.
    stopConsumer();
    for (NDArray *a : mBuffer)
        a->release();
}

FilePort *FilePort::create(const char *portName, int queueSize, const char *driverPort, std::string *error)
{
    *error = refusalOfNewPort(portName, queueSize, driverPort, "the driver's port");
    if (!error->empty())
        return nullptr;
    // Owned here until the port has started, so a failed start deletes it. After release() nothing
    // deletes it, and the exit handler's raw pointer stays valid.
    std::unique_ptr<FilePort> port(new FilePort(portName, queueSize));
    if (!port->startPort(driverPort, 0, error))
        return nullptr;
    // Ports live as long as the IOC; a capture still open at exit is closed
    // with the frames it has.
    epicsAtExit(exitHandler, port.get());
    return port.release();
}

// Runs with the port lock held, as asynPortDriver does for writes. Capture and WriteFile therefore
// set flags and post the work: posted functions take mWork first and the port lock inside it, and
// waiting for mWork here would reverse that order and could deadlock with a frame being written.
// The other parameters are checked and stored at the end. File settings count from the next
// snapshot on, not in a running capture.
asynStatus FilePort::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int reason = pasynUser->reason;
    if (isSharedParam(reason))
        return NDConsumerPort::writeInt32(pasynUser, value);
    auto refuse = [&](const char *what) {
        asynSetErrorMessage(pasynUser, "%s: %s, not %d", portName, what, value);
        return asynError;
    };
    if (reason == Capture) {
        int running = 0;
        getIntegerParam(Capture, &running);
        // Writing 1 during a capture or 0 without one changes nothing and still succeeds.
        if (value && !running) {
            setIntegerParam(Capture, 1);
            // Clears the error status that a failed capture leaves on the parameter.
            setParamStatus(Capture, asynSuccess);
            setIntegerParam(NumCaptured, 0);
            setIntegerParam(DroppedFrames, 0);
            mDropped = 0;
            // Both flags change before the request is posted, so a waitCapture that follows this
            // write cannot take the end of the previous capture for the end of this one. Dropped
            // frames count from here on as well.
            mCapturing = true;
            mCaptureEnded = false;
            post([this] {
                // Has to come before the lock: followSource takes mWork itself, and a std::mutex
                // is not recursive.
                followSource();
                std::lock_guard<std::mutex> work(mWork);
                startCapture();
            });
        } else if (!value && running) {
            // Capture reads 1 until the files are written.
            post([this] {
                std::lock_guard<std::mutex> work(mWork);
                stopCapture(true);
            });
        }
        callParamCallbacks();
        return asynSuccess;
    }
    if (reason == WriteFile) {
        if (value) {
            // Stays 1 until the request is dealt with: processArray clears it after writing a
            // frame, writeFileRequest when a capture is active.
            setIntegerParam(WriteFile, 1);
            post([this] {
                followSource();
                std::lock_guard<std::mutex> work(mWork);
                writeFileRequest();
            });
            callParamCallbacks();
        }
        return asynSuccess;
    }
    if (reason == FileFormat) {
        if (value < FormatHdf5 || value > FormatPng)
            return refuse("FileFormat is 0 (HDF5), 1 (TIFF) or 2 (PNG)");
        // The plugin type shown to clients follows the format. The range check above also keeps
        // the index inside the table.
        setStringParam(PluginType, kPluginTypes[value]);
    } else if (reason == WriteMode) {
        if (value < ModeSingle || value > ModeStream)
            return refuse("FileWriteMode is 0 (Single), 1 (Capture) or 2 (Stream)");
    } else if (reason == NumCapture || reason == CreateDirectory) {
        if (value < 0)
            return refuse("the value must not be negative");
    } else if (reason == Compression) {
        if (value < 0 || value > 3)
            return refuse("Compression is 0 (none), 1 (zlib), 2 (LZ4) or 3 (Blosc)");
    } else if (reason == ZLevel || reason == BloscLevel) {
        if (value < 1 || value > 9)
            return refuse("the level is 1 to 9");
    } else if (reason == BloscCompressor) {
        if (value < 0 || value > 1)
            return refuse("BloscCompressor is 0 (LZ4) or 1 (Zstd)");
    } else if (reason == BloscShuffle) {
        if (value < 0 || value > 2)
            return refuse("BloscShuffle is 0 (none), 1 (byte) or 2 (bit)");
    } else if (reason == FlushFrames) {
        if (value < 1)
            return refuse("NumFramesFlush must be at least 1");
    } else if (reason == AutoSave) {
        // processArray reads this copy without the port lock. The source is followed from a posted
        // request, because processArray itself does not fetch the details that go into the file.
        mAutoSave = value != 0;
        if (value)
            post([this] { followSource(); });
    } else if (reason != FileNumber && reason != AutoIncrement) {
        asynSetErrorMessage(pasynUser, "%s: parameter %d is read-only", portName, reason);
        return asynError;
    }
    setIntegerParam(reason, value);
    callParamCallbacks();
    return asynSuccess;
}

asynStatus FilePort::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    if (isSharedParam(pasynUser->reason))
        return NDConsumerPort::writeFloat64(pasynUser, value);
    // The negated comparison refuses NaN together with negative values.
    if (pasynUser->reason != FlushSeconds || !(value >= 0.0)) {
        asynSetErrorMessage(pasynUser, "%s: only the flush period (seconds, not negative) is written", portName);
        return asynError;
    }
    setDoubleParam(FlushSeconds, value);
    callParamCallbacks();
    return asynSuccess;
}

asynStatus FilePort::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars, size_t *nActual)
{
    const int reason = pasynUser->reason;
    if (isSharedParam(reason))
        return NDConsumerPort::writeOctet(pasynUser, value, maxChars, nActual);
    // The value may lack a terminating NUL within maxChars, and null counts as empty. The length
    // reported back is that of the text received, without a slash added below.
    std::string text(value ? value : "", value ? strnlen(value, maxChars) : 0);
    *nActual = text.size();
    if (reason == FilePath) {
        // The template joins path and name with nothing between them.
        if (!text.empty() && text.back() != '/')
            text += '/';
        // "/data/run" is stored as "/data/run/", so the default template with name "scan" and
        // number 7 gives "/data/run/scan_000007.h5".
        setStringParam(FilePath, text);
        checkPath();
    } else if (reason == FileName) {
        setStringParam(FileName, text);
    } else if (reason == FileTemplate) {
        std::string why;
        FileNameTemplate parsed;
        if (!FileNameTemplate::parse(text, &parsed, &why)) {
            // The reason itself contains "%s" and "%6.6d", so it is passed as an argument and not
            // as the format. The template in use stays in force after a refusal.
            asynSetErrorMessage(pasynUser, "%s", why.c_str());
            setIntegerParam(WriteStatus, 1);
            setStringParam(WriteMessage, "FileTemplate \"" + text + "\" refused: " + why);
            callParamCallbacks();
            return asynError;
        }
        mTemplate = parsed;
        setStringParam(FileTemplate, text);
    } else {
        *nActual = 0;
        asynSetErrorMessage(pasynUser, "%s: parameter %d is read-only", portName, reason);
        return asynError;
    }
    callParamCallbacks();
    return asynSuccess;
}

// Needs the port lock and leaves callParamCallbacks to the caller. An empty path counts as not
// existing.
void FilePort::checkPath()
{
    std::string path;
    getStringParam(FilePath, path);
    setIntegerParam(FilePathExists, !path.empty() && isDirectory(path) ? 1 : 0);
}

// Copies the settings under one hold of the port lock, so they belong together. The caller keeps
// the copy in mRun, which makes a capture independent of records written while it runs.
FilePort::Settings FilePort::snapshot()
{
    Settings s;
    lock();
    getStringParam(FilePath, s.path);
    getStringParam(FileName, s.name);
    s.nameTemplate = mTemplate;
    getIntegerParam(FileNumber, &s.number);
    int flag = 0;
    getIntegerParam(AutoIncrement, &flag);
    s.autoIncrement = flag != 0;
    getIntegerParam(CreateDirectory, &s.createDirectory);
    getIntegerParam(FileFormat, &s.format);
    getIntegerParam(WriteMode, &s.mode);
    getIntegerParam(NumCapture, &s.numCapture);
    int compression = 0, zlevel = 6, compressor = 0, shuffle = 2, blevel = 5;
    getIntegerParam(Compression, &compression);
    getIntegerParam(ZLevel, &zlevel);
    getIntegerParam(BloscCompressor, &compressor);
    getIntegerParam(BloscShuffle, &shuffle);
    getIntegerParam(BloscLevel, &blevel);
    getIntegerParam(FlushFrames, &s.stack.flushFrames);
    getDoubleParam(FlushSeconds, &s.stack.flushSeconds);
    unlock();
    ChunkCompression &c = s.stack.compression;
    // zlib takes ZLevel, Blosc takes BloscLevel and the shuffle, LZ4 takes neither. Compression 3
    // with BloscCompressor 1 selects Blosc with Zstd, for example.
    switch (compression) {
    case 1: c.codec = ChunkCodec::Deflate; c.level = zlevel; break;
    case 2: c.codec = ChunkCodec::Lz4; break;
    case 3:
        c.codec = compressor == 1 ? ChunkCodec::BloscZstd : ChunkCodec::BloscLz4;
        c.level = blevel;
        c.shuffle = shuffle == 1 ? ChunkShuffle::Byte : shuffle == 2 ? ChunkShuffle::Bit : ChunkShuffle::None;
        break;
    default: c.codec = ChunkCodec::None; break;
    }
    return s;
}

// For outcomes that leave Capture alone. The end of a capture goes through finishCapture, which
// changes status and Capture in one step.
void FilePort::report(bool ok, const std::string &message)
{
    if (!ok)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", kDriver, portName, message.c_str());
    lock();
    setIntegerParam(WriteStatus, ok ? 0 : 1);
    setStringParam(WriteMessage, message);
    callParamCallbacks();
    unlock();
}

void FilePort::publishCount(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    // At one frame every 10 ms about one call in ten gets through. A skipped count is not lost,
    // since the next update shows the running total.
    if (!force && now - mCountShown < kCountInterval)
        return;
    mCountShown = now;
    lock();
    setIntegerParam(NumCaptured, mCaptured);
    setIntegerParam(DroppedFrames, mDropped.load());
    callParamCallbacks();
    unlock();
}

// Makes the directory if allowed, builds the name from mRun and publishes it. FullFileName changes
// before the file is created, so it also names a file whose creation then fails.
bool FilePort::nextFileName(std::string *fullName, std::string *message)
{
    // An empty path needs no directory; the name is then relative to the IOC's working directory.
    if (!mRun.path.empty() && !makeDirectories(mRun.path, mRun.createDirectory, message)) {
        lock();
        // Some levels may have been made before the failure, so FilePathExists is looked up again.
        checkPath();
        callParamCallbacks();
        unlock();
        return false;
    }
    if (!mRun.nameTemplate.format(mRun.path, mRun.name, mRun.number, fullName)) {
        *message = "the file name from FileTemplate \"" + mRun.nameTemplate.text() + "\" is too long";
        return false;
    }
    lock();
    checkPath();
    setStringParam(FullFileName, *fullName);
    callParamCallbacks();
    unlock();
    return true;
}

void FilePort::fileDone(const std::string &fullName, bool counted)
{
    lock();
    setInteger64Param(FileSize, fileSize(fullName));
    // mRun.number names the next file of this run, while the record is counted up from what it
    // holds now. With FileNumber set to 100 during a run, the record goes to 101 and the run keeps
    // its own sequence.
    if (counted && mRun.autoIncrement) {
        ++mRun.number;
        int number = 0;
        getIntegerParam(FileNumber, &number);
        setIntegerParam(FileNumber, number + 1);
    }
    callParamCallbacks();
    unlock();
}

// Writes one frame to a file of its own in the format of mRun. The number moves on only after
// success, so a failed write leaves it for the next attempt.
bool FilePort::writeSingle(NDArray &array, std::string *message)
{
    std::string name;
    if (!nextFileName(&name, message))
        return false;
    std::string error;
    bool ok = false;
    if (mRun.format == FormatHdf5) {
        StackFileSettings one = mRun.stack;
        one.flushFrames = 1;
        one.singleFrame = true;
        std::unique_ptr<Hdf5StackFile> file = Hdf5StackFile::create(name, array, one, mOrigin, &error);
        // Each step runs only if the one before succeeded, so error holds the first failure. The
        // file object is destroyed on leaving the block in either case.
        ok = file && file->append(array, &error) && file->close(&error);
    } else if (mRun.format == FormatTiff) {
        ok = writeTiffFile(array, name, mOrigin.sourcePort, &error, ExistingFile::Refuse);
    } else {
        ok = writePngFile(array, name, mOrigin.sourcePort, &error, PngSettings(), ExistingFile::Refuse);
    }
    if (!ok) {
        *message = error;
        return false;
    }
    fileDone(name, true);
    *message = "wrote " + name;
    return true;
}

// The first frame is needed because the file is created for its shape and type. The name is kept
// in mStackName, since closeStack needs it for the size and the message.
bool FilePort::openStack(const NDArray &first, std::string *message)
{
    if (!nextFileName(&mStackName, message))
        return false;
    mStack = Hdf5StackFile::create(mStackName, first, mRun.stack, mOrigin, message);
    return mStack != nullptr;
}

// Without an open stack this succeeds and leaves the message alone, which callers use to tell
// whether there is anything to add.
bool FilePort::closeStack(std::string *message)
{
    if (!mStack)
        return true;
    const int frames = mStack->frames();
    std::string error;
    const bool ok = mStack->close(&error);
    mStack.reset();
    // Counted even when closing failed, unlike in writeSingle, so with AutoIncrement the next file
    // gets another name.
    fileDone(mStackName, true);
    *message = ok ? "wrote " + std::to_string(frames) + (frames == 1 ? " frame to " : " frames to ") + mStackName
                  : error + " (" + std::to_string(frames) + " frames written before)";
    return ok;
}

// Runs with mWork held. From mActive on, processArray hands frames to takeFrame. Settings that
// cannot work end the capture through finishCapture, so Capture returns to 0 with an error status
// and does not hang at 1.
void FilePort::startCapture()
{
    mRun = snapshot();
    mActive = true;
    mCaptured = 0;
    mStack.reset();
    if (mRun.mode == ModeCapture) {
        // 0 means no limit in the other modes, but here the frames stay in memory and need a
        // bound.
        if (mRun.numCapture < 1) {
            finishCapture(false, "Capture mode needs NumCapture of at least 1 (the frames are buffered)");
            return;
        }
        mBuffer.reserve(static_cast<size_t>(mRun.numCapture));
    }
    std::string why;
    // Checked before any frame arrives, so an unusable compression fails the start and not the
    // first write.
    if (!checkCompression(mRun.stack.compression, &why)) {
        finishCapture(false, why);
        return;
    }
    report(true, "capturing");
}

// Renews the connections to the source's parameters when the source port has changed and reads its
// identity afresh on each call. Callers must not hold mWork.
void FilePort::followSource()
{
    const std::string source = sourcePort();
    if (source != mOriginPort) {
        mOriginPort = source;
        mVendor = asynParamClient::connect(source.c_str(), "MANUFACTURER");
        mModel = asynParamClient::connect(source.c_str(), "MODEL");
        mSerial = asynParamClient::connect(source.c_str(), "SERIAL_NUMBER");
        mVersion = asynParamClient::connect(source.c_str(), "DRIVER_VERSION");
        mSourceStatus = asynParamClient::connect(source.c_str(), "STATUS");
        if (mSourceStatus) {
            // On the source's thread with its port lock held: only a request is posted.
            mSourceStatus->subscribeValue([this](const asynParamValue &v) {
                // Asks for work only while a capture is on. That capture may end before the
                // request runs, which is why cameraLost looks at mActive again.
                if (v.i32 == KxStatusDisconnected && mCapturing)
                    post([this] {
                        std::lock_guard<std::mutex> work(mWork);
                        cameraLost();
                    });
            });
        }
    }
    // Read here, without mWork: reading takes the source's port lock.
    StackFileOrigin origin{fileOrigin(mVendor.get()), fileOrigin(mModel.get()), fileOrigin(mSerial.get()),
                           fileOrigin(mVersion.get()), source};
    // mOrigin is read under mWork while files are written, so the finished value is swapped in
    // under the same lock.
    std::lock_guard<std::mutex> work(mWork);
    mOrigin = std::move(origin);
}

// Saves what was captured so far and still ends as a failure, because the capture did not get the
// frames it was asked for.
void FilePort::cameraLost()
{
    if (!mActive)
        return;
    std::string message;
    if (mRun.mode == ModeCapture)
        writeBufferedFrames(&message);
    else if (mStack)
        closeStack(&message);
    finishCapture(false, "the camera of " + mOriginPort + " was lost: capture ended with " + std::to_string(mCaptured) +
                             (mCaptured == 1 ? " frame" : " frames") + (message.empty() ? "" : "; " + message));
}

// Called with mWork held while a capture is active. Capture mode keeps the frames, Stream mode
// appends them to one HDF5 file, and the remaining cases write one file per frame. Errors end the
// capture here.
void FilePort::takeFrame(NDArray &array)
{
    std::string message;
    switch (mRun.mode) {
    case ModeCapture: {
        if (!mBuffer.empty()) {
            // The buffered frames go to one file that holds one shape and type.
            NDArray &first = *mBuffer.front();
            bool same = first.ndims == array.ndims && first.dataType == array.dataType;
            for (int i = 0; same && i < array.ndims; ++i)
                same = first.dims[i].size == array.dims[i].size;
            if (!same) {
                const int taken = mCaptured;
                // Taken now because writeBufferedFrames releases the arrays, after which first
                // must not be used. The frame that does not match is not written.
                const std::string firstShape = frameShapeText(first);
                writeBufferedFrames(&message);
                finishCapture(false, "frame " + std::to_string(array.uniqueId) + " is " + frameShapeText(array) +
                                         ", the captured frames are " + firstShape +
                                         ": capture ended with " + std::to_string(taken) + " frames; " + message);
                return;
            }
        }
        // The extra reference keeps the array alive after this call returns. It is given back by
        // writeBufferedFrames, finishCapture or the destructor.
        array.reserve();
        mBuffer.push_back(&array);
        ++mCaptured;
        break;
    }
    case ModeStream:
        if (mRun.format == FormatHdf5) {
            // Opened with the first frame and not at the start, since the shape and type are
            // unknown until then.
            if (!mStack && !openStack(array, &message)) {
                finishCapture(false, message);
                return;
            }
            std::string error;
            // Closing after a failed append keeps the frames already in the file, and both
            // messages go into the outcome.
            if (!mStack->append(array, &error)) {
                std::string closing;
                closeStack(&closing);
                finishCapture(false, error + ": capture ended; " + closing);
                return;
            }
            ++mCaptured;
            break;
        }
        // TIFF and PNG files take one frame each here, so streaming them is the same as Single
        // mode.
        [[fallthrough]];
    case ModeSingle:
        if (!writeSingle(array, &message)) {
            finishCapture(false, message + " (" + std::to_string(mCaptured) + " frames written before)");
            return;
        }
        ++mCaptured;
        break;
    }
    // With NumCapture 3 the third frame makes the count 3 and ends the capture. With 0 it runs
    // until it is stopped or fails.
    if (mRun.numCapture > 0 && mCaptured >= mRun.numCapture)
        stopCapture(true);
    else
        publishCount(false);
}

// Writes the buffer to one HDF5 file or to one TIFF or PNG file per frame, and leaves it empty
// whatever the result. Ending the capture is left to the caller.
bool FilePort::writeBufferedFrames(std::string *message)
{
    bool ok = true;
    if (mBuffer.empty()) {
        *message = "no frames were captured";
    } else if (mRun.format == FormatHdf5) {
        ok = openStack(*mBuffer.front(), message);
        for (size_t i = 0; ok && i < mBuffer.size(); ++i) {
            std::string error;
            if (!mStack->append(*mBuffer[i], &error)) {
                *message = error;
                ok = false;
            }
        }
        std::string closing;
        // Also reached after a failed append, so the frames before it are kept. If the file never
        // opened there is nothing to close, and this returns true.
        const bool closed = closeStack(&closing);
        if (ok || mStack == nullptr)
            *message = ok ? closing : *message + "; " + closing;
        ok = ok && closed;
    } else {
        int written = 0;
        // Stops at the first failure; the message says how many files were finished before it.
        for (NDArray *a : mBuffer) {
            if (!writeSingle(*a, message)) {
                *message += " (" + std::to_string(written) + " frames written before)";
                ok = false;
                break;
            }
            ++written;
        }
        if (ok)
            *message = "wrote " + std::to_string(written) + " files";
    }
    // Gives back the references from takeFrame for all frames, written or not.
    for (NDArray *a : mBuffer)
        a->release();
    mBuffer.clear();
    return ok;
}

void FilePort::stopCapture(bool writeBuffered)
{
    if (!mActive) {
        finishCapture(true, "no capture was running");
        return;
    }
    std::string message;
    bool ok = true;
    // Capture mode writes its files only now. A stream has its frames on the way to disk already
    // and needs closing, and for one file per frame there is nothing left but the count.
    if (mRun.mode == ModeCapture && writeBuffered)
        ok = writeBufferedFrames(&message);
    else if (mStack)
        ok = closeStack(&message);
    else
        message = "captured " + std::to_string(mCaptured) + (mCaptured == 1 ? " frame" : " frames");
    finishCapture(ok, message);
}

// The common end of a capture, called with mWork held. A caller that wants the text of closeStack
// or writeBufferedFrames in the message calls them first; what is still open or buffered is closed
// or released here without being reported.
void FilePort::finishCapture(bool ok, const std::string &message)
{
    if (mStack) {
        std::string closing;
        closeStack(&closing);
    }
    for (NDArray *a : mBuffer)
        a->release();
    mBuffer.clear();
    mActive = false;
    mCapturing = false;
    // Forced, so that the last frames show even within the 100 ms interval.
    publishCount(true);
    if (!ok)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", kDriver, portName, message.c_str());
    // Status, message and Capture change under one lock and go out with one callback, so a client
    // that sees Capture at 0 finds the outcome already in place.
    lock();
    setIntegerParam(WriteStatus, ok ? 0 : 1);
    setStringParam(WriteMessage, message);
    // The Capture record's put completes on this change; its status carries the outcome.
    setParamStatus(Capture, ok ? asynSuccess : asynError);
    setIntegerParam(Capture, 0);
    callParamCallbacks();
    unlock();
    // Set last: waitCapture and endCapture poll this flag, and waitCapture reads the status and
    // message right after it.
    mCaptureEnded = true;
}

// During a Capture-mode capture this writes the buffer and ends the capture early. Other captures
// refuse the request, and without a capture it waits for the next frame.
void FilePort::writeFileRequest()
{
    std::string message;
    if (mActive && mRun.mode == ModeCapture) {
        const bool ok = writeBufferedFrames(&message);
        finishCapture(ok, message);
    } else if (mActive) {
        report(false, "WriteFile writes the frames a Capture-mode capture holds; this capture writes its own");
    } else {
        // The next frame that comes goes to a file of its own.
        mRun = snapshot();
        // Returns with WriteFile still 1; processArray resets it once a frame has been handled,
        // whether or not the write succeeded.
        mWriteNext = true;
        return;
    }
    lock();
    setIntegerParam(WriteFile, 0);
    callParamCallbacks();
    unlock();
}

// Holds mWork for the whole write, so posted starts, stops and lost-camera requests run between
// frames and not in the middle of one.
void FilePort::processArray(NDArray &array)
{
    std::lock_guard<std::mutex> work(mWork);
    if (mActive) {
        takeFrame(array);
        return;
    }
    if (!mWriteNext && !mAutoSave)
        return;
    // A WriteFile request took its settings when it was made, while AutoSave takes them anew for
    // each frame, including a changed file number.
    if (!mWriteNext)
        mRun = snapshot();
    std::string message;
    const bool ok = writeSingle(array, &message);
    report(ok, message);
    if (mWriteNext) {
        mWriteNext = false;
        lock();
        setIntegerParam(WriteFile, 0);
        callParamCallbacks();
        unlock();
    }
}

// Touches only the flag and the atomic counter and takes no lock, so it does not wait for a write
// in progress. publishCount shows the total.
void FilePort::frameDropped(NDArray &array)
{
    if (mCapturing)
        ++mDropped;
}

// Posts the end of the capture and waits until it is done. The caller must hold neither mWork nor
// the port lock, because the request needs both. True means that no capture is left running.
bool FilePort::endCapture(const std::string &reason, double timeout)
{
    if (!mCapturing)
        return true;
    if (!post([this, reason] {
            std::lock_guard<std::mutex> work(mWork);
            // The capture may have reached its end between the check above and this request.
            if (!mActive)
                return;
            std::string message;
            bool ok = true;
            if (mRun.mode == ModeCapture)
                ok = writeBufferedFrames(&message);
            else if (mStack)
                ok = closeStack(&message);
            // Reported as a failure even when the files were written well, since the capture was
            // cut short.
            finishCapture(false, reason + ": capture ended with " + std::to_string(mCaptured) + " frames" +
                                     (message.empty() ? "" : "; " + message));
            (void)ok;
        }))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!mCaptureEnded && std::chrono::steady_clock::now() < deadline)
        epicsThreadSleep(0.02);
    return mCaptureEnded;
}

// Polls every 20 ms without holding a lock, so the capture can go on. Status and message are
// filled in on a timeout too and then describe the state at that moment, not an outcome.
bool FilePort::waitCapture(double timeout, bool *ok, std::string *message)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!mCaptureEnded && std::chrono::steady_clock::now() < deadline)
        epicsThreadSleep(0.02);
    int status = 0;
    // Status and message are read under one lock, so they come from the same report.
    lock();
    getIntegerParam(WriteStatus, &status);
    getStringParam(WriteMessage, *message);
    unlock();
    *ok = status == 0;
    return mCaptureEnded;
}

void FilePort::report(FILE *fp, int details)
{
    std::string path, full;
    getStringParam(FilePath, path);
    getStringParam(FullFileName, full);
    fprintf(fp, "File port %s: %s, last file %s\n", portName, mCapturing ? "capturing" : "idle", full.c_str());
    NDConsumerPort::report(fp, details);
}
