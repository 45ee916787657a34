/*
 * Turns printf-style messages into prefixed, newline-ended text, sending errors to stderr and the
 * error log, and information to the console. Both paths format the whole message before writing
 * any of it.
 */
#include "kxConsole.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "asynInternal.h"
#include "epicsStdio.h"
#include "errlog.h"

void kxplatform::appendFormatV(std::string &text, const char *format, va_list args)
{
    // Measuring consumes a va_list, so it uses a copy and leaves args for the write.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0)
        return;
    const size_t at = text.size();
    // The extra byte takes the terminator and is then cut off: "ab" plus "cd" grows to 5, then
    // shrinks to 4.
    text.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[at], static_cast<size_t>(n) + 1, format, args);
    text.resize(at + static_cast<size_t>(n));
}

namespace {

std::string line(const char *source, const char *port, const char *format, va_list args)
    __attribute__((format(__printf__, 3, 0)));
std::string line(const char *source, const char *port, const char *format, va_list args)
{
    std::string text = source ? std::string(source) + ": " : std::string();
    if (port && *port)
        text += std::string(port) + ": ";
    kxplatform::appendFormatV(text, format, args);
    // back() is undefined on an empty string, hence the order.
    if (text.empty() || text.back() != '\n')
        text += '\n';
    return text;
}

} // namespace

void kxConsoleError(const char *source, const char *port, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = line(source, port, format, args);
    va_end(args);
    FILE *err = epicsGetStderr();
    std::fputs(text.c_str(), err);
    std::fflush(err);
    // "%s" keeps percent signs in the finished text from being read as conversions.
    errlogPrintfNoConsole("%s", text.c_str());
}

void kxConsoleInfo(const char *source, const char *port, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = line(source, port, format, args);
    va_end(args);
    epicsStdoutPrintf("%s", text.c_str());
}
