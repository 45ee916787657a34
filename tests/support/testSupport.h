// Helpers every test program may use: waiting for a condition, watching that
// something does not happen, reading a file, and a scratch directory.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kxtest {

// Polls `condition` every `pollSeconds` until it holds; false once `seconds`
// have passed without it (it is asked a last time at the end).
inline bool waitUntil(const std::function<bool()> &condition, double seconds, double pollSeconds = 0.005)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
    }
    return true;
}

// Watches `happened` for `seconds`: true when it never held, false as soon as
// it does. For "nothing more comes": a frame after a stop, a second attempt.
inline bool nothingHappensFor(const std::function<bool()> &happened, double seconds, double pollSeconds = 0.01)
{
    return !waitUntil(happened, seconds, pollSeconds);
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything written to `file` so far, read from its start without moving
// its position, so that a writer on another thread goes on where it was.
inline std::string readAll(FILE *file)
{
    fflush(file);
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fileno(file), buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kxtest")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary directory from " + pattern);
        mPath = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return mPath; }
    // The path of the file `name` in the directory.
    std::string file(const std::string &name) const { return mPath + "/" + name; }
    // Writes `text` to the file `name` and returns its path.
    std::string write(const std::string &name, const std::string &text) const
    {
        const std::string path = file(name);
        std::ofstream(path) << text;
        return path;
    }

private:
    std::string mPath;
};

} // namespace kxtest
