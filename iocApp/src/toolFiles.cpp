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

bool replaceFile(const std::string &path, const std::string &text, std::string *error)
{
    const std::string temporary = path + ".tmp";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (!file) {
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int writeErrno = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        writeErrno = errno;
    }
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (ok)
            writeErrno = errno;
        std::remove(temporary.c_str());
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
