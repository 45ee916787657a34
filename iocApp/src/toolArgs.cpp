/*
 * Wraps strtoll and strtod so that *value is written only on success and keeps its old content
 * otherwise.
 */
#include "toolArgs.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

bool parsePositiveInt(const char *text, int *value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // "12x" stops at the x and fails; long long lets a value above INT_MAX reach the range check.
    if (errno != 0 || *end != '\0' || v <= 0 || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool parsePositiveDouble(const char *text, double *value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // strtod accepts "inf" and "nan", so they are refused here.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0)
        return false;
    *value = v;
    return true;
}
