// Pieces shared by the stand-ins' own sources; not part of their interface.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "asynDriver.h"
#include "epicsMutex.h"

// A port's trace settings. The mask is atomic and the file has its own small
// mutex, so printing never needs the port lock.
struct asynTraceTarget {
    explicit asynTraceTarget(const char *name) : portName(name ? name : "") {}
    std::string portName;
    std::atomic<int> mask{ASYN_TRACE_ERROR};
    epicsMutex fileMutex;
    FILE *fp = nullptr; // null: standard error; guarded by fileMutex
};

namespace kxplatform {

// The shortest text that reads back as exactly `value`, fixed or with an
// exponent, whichever is shorter (100, 0.1, 1e-07).
std::string formatDouble(double value);
std::string formatFloat(float value);
// `format` with `args` appended to `text` (args is used up).
// A printf-like format, so that the compiler checks its callers' formats.
void appendFormatV(std::string &text, const char *format, va_list args) __attribute__((format(__printf__, 2, 0)));

} // namespace kxplatform
