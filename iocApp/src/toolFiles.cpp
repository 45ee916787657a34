#include "toolFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string utcNow()
{
    char text[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

namespace {

// Creates the temporary file beside the target: never through a link that
// someone put at its name (the IOC may run as a user who can write where that
// link points), and never into a file that is already there. A regular file
// left by an interrupted write is removed first; removing a name follows no
// link.
int createTemporary(const std::string &temporary, std::string *error)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = open(temporary.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        struct stat status {};
        if (lstat(temporary.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            *error = "cannot write " + temporary + ": a symbolic link is there, not followed";
            return -1;
        }
        if (lstat(temporary.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            *error = "cannot write " + temporary + ": something other than a regular file is there";
            return -1;
        }
        if (unlink(temporary.c_str()) == 0 || errno == ENOENT)
            fd = open(temporary.c_str(), flags, 0666);
        else
            errno = EEXIST;
    }
    if (fd < 0)
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return fd;
}

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool replaceFile(const std::string &path, const std::string &text, std::string *error)
{
    const std::string temporary = path + ".tmp";
    const int fd = createTemporary(temporary, error);
    if (fd < 0)
        return false;
    // On disk before the rename, so that a crash leaves the old file or the new
    // one, not an empty one.
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    int writeErrno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        writeErrno = errno;
    }
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (ok)
            writeErrno = errno;
        unlink(temporary.c_str());
        *error = "cannot write " + path + ": " + std::strerror(writeErrno);
        return false;
    }
    return true;
}

namespace {

const char *notRegular(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory, not a regular file";
    if (S_ISFIFO(mode))
        return "a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device, not a regular file";
    if (S_ISSOCK(mode))
        return "a socket, not a regular file";
    return "not a regular file";
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor()
    {
        if (mFd >= 0)
            close(mFd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

} // namespace

bool readRegularFile(const std::string &path, size_t maxBytes, std::string *text, std::string *error)
{
    const std::string prefix = "cannot read " + path + ": ";
    // Non-blocking only so that opening a FIFO does not wait for a writer; it is
    // refused right after.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int openErrno = errno;
        *error = prefix + (openErrno == ELOOP ? "a symbolic link, not followed" : std::strerror(openErrno));
        return false;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        *error = prefix + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = prefix + notRegular(status.st_mode);
        return false;
    }
    const std::string tooLarge = prefix + "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(status.st_size) > maxBytes) {
        *error = tooLarge;
        return false;
    }
    // The size may have grown since fstat: the bound holds for what is read.
    std::string content(static_cast<size_t>(status.st_size) + 1, '\0');
    size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (content.size() > maxBytes) {
                *error = tooLarge;
                return false;
            }
            content.resize(std::min(maxBytes + 1, content.size() * 2));
        }
        const ssize_t n = read(fd.get(), &content[used], content.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = prefix + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    if (used > maxBytes) {
        *error = tooLarge;
        return false;
    }
    content.resize(used);
    text->swap(content);
    return true;
}
