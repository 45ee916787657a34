// A fresh directory for one test, removed with everything in it afterwards.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

// Creates a uniquely named directory under the system's temporary path and deletes the whole tree
// on destruction; path() is empty if creation failed.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kxtools-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside pattern itself, hence the writable data().
        if (mkdtemp(pattern.data()) != nullptr)
            mPath = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return mPath; }

private:
    std::string mPath;
};
