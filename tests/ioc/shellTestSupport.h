// Helpers shared by the shell tests: a scratch directory for the scripts a
// test writes, and line counting for the "one error line" checks.
#pragma once
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace shelltest {

// A fresh directory under /tmp, removed with the files made in it.
class ScratchDir {
public:
    explicit ScratchDir(const char *prefix)
    {
        std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch directory");
        mPath = pattern;
    }
    ~ScratchDir()
    {
        for (const std::string &file : mFiles)
            unlink(file.c_str());
        rmdir(mPath.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return mPath; }
    // Writes `text` to the file `name` and returns its path.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = track(name);
        std::ofstream(path) << text;
        return path;
    }
    // The path of a file someone else makes there.
    std::string track(const std::string &name)
    {
        std::string path = mPath + "/" + name;
        mFiles.push_back(path);
        return path;
    }

private:
    std::string mPath;
    std::vector<std::string> mFiles;
};

inline size_t lineCount(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

} // namespace shelltest
