// Reading back what a report or the trace wrote to a temporary file.
#pragma once
#include <cstdio>
#include <string>

namespace kxtest {

// Everything written to `file` so far; the file position ends at its end.
inline std::string readAll(FILE *file)
{
    fflush(file);
    rewind(file);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    return text;
}

} // namespace kxtest
