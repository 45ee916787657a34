/*
 * Helpers for generated files: a UTC time stamp, and a replacement that writes a temporary file
 * first and renames it last.
 */
#include "toolFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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
    // Kept now, because fclose may change errno before the message is built.
    int writeErrno = errno;
    // Buffered data may fail to reach the disk only at the close, so its result counts as part of
    // the write.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        writeErrno = errno;
    }
    // The rename is tried only after a complete write.
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (ok)
            writeErrno = errno;
        std::remove(temporary.c_str());
        *error = "cannot write " + path + ": " + std::strerror(writeErrno);
        return false;
    }
    return true;
}
