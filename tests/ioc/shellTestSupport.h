// Line counting for the shell tests' "one error line" checks.
#pragma once
#include <string>

namespace shelltest {

inline size_t lineCount(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

} // namespace shelltest
