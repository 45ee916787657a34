// Runs a fuzz target's inputs once each, without libFuzzer: every file named on
// the command line, or every file in a directory named there. This puts the
// seed corpus (and any crash input added to it) into builds that have no
// libFuzzer, with their sanitizers. Exit status 0 when every input ran.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void collect(const std::string &path, std::vector<std::string> *files)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "fuzzReplay: %s: no such file or directory\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(path + "/" + entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    files->insert(files->end(), names.begin(), names.end());
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        collect(argv[i], &files);
    if (files.empty()) {
        fprintf(stderr, "fuzzReplay: no inputs\n");
        return 1;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "fuzzReplay: %s (%zu bytes)\n", file.c_str(), data.size());
        static const uint8_t empty = 0; // libFuzzer never passes a null pointer either
        LLVMFuzzerTestOneInput(data.empty() ? &empty : data.data(), data.size());
    }
    printf("fuzzReplay: %zu inputs ran\n", files.size());
    return 0;
}
