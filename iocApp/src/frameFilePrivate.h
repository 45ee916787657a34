// What the frame file writers of each format share: the file they write
// through and the metadata text that goes with the pixels. Not part of the
// installed interface.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "epicsTime.h"
#include "frameFile.h"

namespace kxframefile {

// What every file says wrote it.
extern const char *const softwareName;

// The UTC calendar time of an EPICS time stamp; false when there is none.
bool utcTime(const epicsTimeStamp &ts, struct tm *out);

// The frame's metadata (frameMetadata) as "key=value" lines.
std::string descriptionText(const NDArray &array);

// A file opened for writing that remembers the first system error, so that the
// encoders' own vaguer messages can be replaced by the real reason.
class FileOutput {
public:
    // Only a regular file is written, and never through a symbolic link at the
    // path: a link would make the writer create or truncate whatever file it
    // names, a FIFO would block the writer, and a device is no frame file.
    // Directories on the way are followed as usual; the path is the user's.
    // With ExistingFile::Refuse only a file this object creates is written.
    FileOutput(const std::string &path, ExistingFile existing) : mPath(path)
    {
        struct stat st;
        if (existing == ExistingFile::Refuse) {
            // One exclusive create: whatever has the name, a link included
            // (O_EXCL never follows one), is refused whenever it appeared.
            mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (mFd < 0) {
                const int openErrno = errno;
                if (openErrno == EEXIST)
                    mRefusal = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                                   ? "it is a symbolic link (never followed)"
                                   : "it exists (never replaced)";
                else
                    mErrno = openErrno;
                return;
            }
            keepIfRegular(&st);
            return;
        }
        // Checked before the open, so that a device is never opened at all
        // (opening some has effects of its own).
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            mRefusal = refusalFor(st.st_mode);
            return;
        }
        // Checked again on what was opened, in case the path changed meanwhile:
        // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from waiting for a
        // reader, and nothing is truncated before the file is known regular.
        mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (mFd < 0) {
            const int openErrno = errno;
            if (openErrno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                mRefusal = refusalFor(st.st_mode);
            else
                mErrno = openErrno;
            return;
        }
        if (!keepIfRegular(&st))
            return;
        // A new file is not truncated: on ext4 a truncation to zero makes the
        // close start the writeback of the whole file, on the writer's thread.
        if ((st.st_size != 0 && ::ftruncate(mFd, 0) != 0) || ::fcntl(mFd, F_SETFL, 0) != 0) {
            mErrno = errno;
            ::close(mFd);
            mFd = -1;
        }
    }
    ~FileOutput()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileOutput(const FileOutput &) = delete;
    FileOutput &operator=(const FileOutput &) = delete;

    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    int savedErrno() const { return mErrno; }

    // Small writes (the encoders' headers and chunks) are gathered into one
    // buffer, so that a file takes a few system calls rather than one a chunk;
    // large ones go straight to the file. False once a write failed.
    bool writeAll(const void *data, size_t size)
    {
        if (mUsed + size > kBufferSize && !flush())
            return false;
        if (size >= kBufferSize)
            return writeOut(data, size);
        if (mBuffer.empty())
            mBuffer.resize(kBufferSize);
        memcpy(mBuffer.data() + mUsed, data, size);
        mUsed += size;
        return true;
    }
    off_t seek(off_t offset, int whence)
    {
        if (!flush())
            return -1;
        off_t r = ::lseek(mFd, offset, whence);
        if (r < 0)
            remember(errno);
        return r;
    }
    off_t size()
    {
        struct stat st;
        return flush() && fstat(mFd, &st) == 0 ? st.st_size : 0;
    }
    // Closes the file; false when the system reports a late write error.
    bool close()
    {
        const bool flushed = flush();
        int fd = mFd;
        mFd = -1;
        if (::close(fd) != 0 || !flushed) {
            remember(errno);
            return false;
        }
        return true;
    }
    // Removes what was written, but only a regular file that is still the one
    // this object opened: never a device such as /dev/full, a FIFO, or a file
    // another writer put in its place meanwhile.
    void discard()
    {
        mUsed = 0;
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
        struct stat st;
        if (mRegular && ::lstat(mPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_dev == mDev && st.st_ino == mIno)
            ::unlink(mPath.c_str());
    }
    // The failure text: why the path was refused, else the system's reason when
    // there was one, else `fallback`.
    std::string reason(const std::string &fallback) const
    {
        if (!mRefusal.empty())
            return mRefusal;
        if (mErrno != 0)
            return std::strerror(mErrno);
        return fallback.empty() ? "write failed" : fallback;
    }
    // Ends a write: true once an `encoded` file closes cleanly; otherwise the
    // reason (see reason()) goes to *error and what was written is discarded.
    bool finish(bool encoded, const std::string &fallback, std::string *error)
    {
        if (encoded && close())
            return true;
        *error = "cannot write " + mPath + ": " + reason(fallback);
        discard();
        return false;
    }

private:
    static constexpr size_t kBufferSize = 64 << 10;

    bool flush()
    {
        const size_t used = mUsed;
        mUsed = 0;
        return used == 0 || writeOut(mBuffer.data(), used);
    }
    bool writeOut(const void *data, size_t size)
    {
        if (mErrno != 0)
            return false;
        const char *p = static_cast<const char *>(data);
        while (size > 0) {
            ssize_t n = ::write(mFd, p, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                remember(errno);
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    void remember(int err)
    {
        if (mErrno == 0)
            mErrno = err;
    }
    // The file just opened is kept, and known by its device and inode, only if
    // it is a regular file; otherwise it is closed and the reason kept.
    bool keepIfRegular(struct stat *st)
    {
        if (fstat(mFd, st) != 0) {
            mErrno = errno;
        } else if (!S_ISREG(st->st_mode)) {
            mRefusal = refusalFor(st->st_mode);
        } else {
            mRegular = true;
            mDev = st->st_dev;
            mIno = st->st_ino;
            return true;
        }
        ::close(mFd);
        mFd = -1;
        return false;
    }
    static std::string refusalFor(mode_t mode)
    {
        if (S_ISLNK(mode))
            return "it is a symbolic link, which frameSave does not follow";
        const char *kind = S_ISDIR(mode)    ? "a directory"
                           : S_ISFIFO(mode) ? "a FIFO"
                           : S_ISCHR(mode)  ? "a character device"
                           : S_ISBLK(mode)  ? "a block device"
                           : S_ISSOCK(mode) ? "a socket"
                                            : "of an unknown kind";
        return std::string("it exists and is not a regular file but ") + kind;
    }

    std::string mPath;
    int mFd = -1;
    int mErrno = 0;
    std::string mRefusal; // why the path itself was refused; empty when it was not
    bool mRegular = false;
    dev_t mDev = 0;
    ino_t mIno = 0;
    std::vector<char> mBuffer; // kBufferSize once the first small write comes
    size_t mUsed = 0;          // bytes of mBuffer not yet written
};

// Sets *error to why `out` could not be opened at `path`; false.
bool failOpen(const FileOutput &out, const std::string &path, std::string *error);

} // namespace kxframefile
