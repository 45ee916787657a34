// Text duplication and console output.
#include "epicsString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "epicsStdio.h"

// Copies text into malloc storage that the caller releases with free, and prints to stdout with an
// immediate flush.
char *epicsStrDup(const char *s)
{
    // Null yields an empty copy, and exhausted memory aborts, so the result is never null.
    if (!s)
        s = "";
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (!copy) {
        fputs("epicsStrDup: out of memory\n", stderr);
        abort();
    }
    memcpy(copy, s, n);
    return copy;
}

int epicsStdoutPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
    return n;
}
