// Status and type names, the trace, and the number formatting the reports share.
#include "asynDriver.h"

#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "asynParamType.h"
#include "asynPortDriver.h"
#include "asynInternal.h"
#include "epicsGuard.h"

// The switch has no default, so a compiler can warn when a new status lacks a name. A number
// outside the enumeration falls through to the last return.
const char *asynStatusName(asynStatus status)
{
    switch (status) {
    case asynSuccess: return "asynSuccess";
    case asynTimeout: return "asynTimeout";
    case asynOverflow: return "asynOverflow";
    case asynError: return "asynError";
    case asynDisconnected: return "asynDisconnected";
    case asynDisabled: return "asynDisabled";
    case asynParamAlreadyExists: return "asynParamAlreadyExists";
    case asynParamNotFound: return "asynParamNotFound";
    case asynParamWrongType: return "asynParamWrongType";
    case asynParamBadIndex: return "asynParamBadIndex";
    case asynParamUndefined: return "asynParamUndefined";
    }
    return "asynStatusUnknown";
}

const char *asynParamTypeName(asynParamType type)
{
    switch (type) {
    case asynParamNotDefined: return "asynParamNotDefined";
    case asynParamInt32: return "asynParamInt32";
    case asynParamInt64: return "asynParamInt64";
    case asynParamUInt32Digital: return "asynParamUInt32Digital";
    case asynParamFloat64: return "asynParamFloat64";
    case asynParamOctet: return "asynParamOctet";
    case asynParamInt8Array: return "asynParamInt8Array";
    case asynParamInt16Array: return "asynParamInt16Array";
    case asynParamInt32Array: return "asynParamInt32Array";
    case asynParamInt64Array: return "asynParamInt64Array";
    case asynParamFloat32Array: return "asynParamFloat32Array";
    case asynParamFloat64Array: return "asynParamFloat64Array";
    case asynParamGenericPointer: return "asynParamGenericPointer";
    }
    return "asynParamUnknown";
}

namespace {

// Messages from users that belong to no port (a hand-made asynUser).
asynTraceTarget &defaultTarget()
{
    // Allocated once and not destroyed, so messages printed while the process ends still find a
    // target.
    static asynTraceTarget *target = new asynTraceTarget("");
    return *target;
}

// A user's trace is null when it was made by hand or when its port has been destroyed; both print
// through the default target.
asynTraceTarget &targetOf(asynUser *pasynUser)
{
    if (pasynUser && pasynUser->trace)
        return *pasynUser->trace;
    return defaultTarget();
}

// Goes through the port's own asynUser, whose trace is the target that connected clients share.
// Null means no such port.
asynTraceTarget *targetOfPort(const char *portName)
{
    asynPortDriver *port = portName ? findAsynPortDriver(portName) : nullptr;
    return port && port->pasynUserSelf ? port->pasynUserSelf->trace : nullptr;
}

} // namespace

// One common bit is enough: a target mask of 5 passes a message mask of 4 but not one of 2.
// Relaxed order suffices because the mask guards no other data.
int asynTraceEnabled(asynUser *pasynUser, int mask)
{
    return (targetOf(pasynUser).mask.load(std::memory_order_relaxed) & mask) != 0;
}

// Returns the number of characters in the composed message, or 0 when the mask filters it out or
// formatting fails.
int asynTracePrint(asynUser *pasynUser, int mask, const char *file, int line, const char *format, ...)
{
    asynTraceTarget &target = targetOf(pasynUser);
    if ((target.mask.load(std::memory_order_relaxed) & mask) == 0)
        return 0;

    // Time stamp, port name and message are composed first so that the file sees
    // one write per message and lines from different threads never interleave.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmNow;
    localtime_r(&tv.tv_sec, &tmNow);
    char stackBuf[1024];
    // A user of no port has no name to show.
    const char *separator = target.portName.empty() ? "" : " ";
    int head = snprintf(stackBuf, sizeof stackBuf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld%s%s ",
                        tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour,
                        tmNow.tm_min, tmNow.tm_sec, static_cast<long>(tv.tv_usec), separator,
                        target.portName.c_str());
    if (head < 0)
        return 0;
    // snprintf returns the length it wanted, not what it wrote, so a very long port name can
    // exceed the buffer. The head is then cut to 1023 characters.
    if (static_cast<size_t>(head) >= sizeof stackBuf)
        head = sizeof stackBuf - 1;

    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass for long messages needs its own copy,
    // made beforehand.
    va_list copy;
    va_copy(copy, args);
    int body = vsnprintf(stackBuf + head, sizeof stackBuf - head, format, args);
    va_end(args);
    char *text = stackBuf;
    std::string big;
    if (body < 0) {
        va_end(copy);
        return 0;
    }
    // A message of 1023 characters still fits with its terminator. With a head of 30 and a body of
    // 2000, big gets 2031 bytes and the body is formatted again at offset 30.
    if (static_cast<size_t>(head + body) >= sizeof stackBuf) {
        big.assign(stackBuf, head);
        big.resize(head + body + 1);
        vsnprintf(&big[head], body + 1, format, copy);
        text = &big[0];
    }
    va_end(copy);
    size_t length = head + body;

    // Held for the write alone, not for the formatting. The flush makes the message visible before
    // the next one can start.
    epicsGuard<epicsMutex> guard(target.fileMutex);
    FILE *fp = target.fp ? target.fp : stderr;
    fwrite(text, 1, length, fp);
    fflush(fp);
    return static_cast<int>(length);
}

asynStatus asynSetTraceMask(const char *portName, int addr, int mask)
{
    asynTraceTarget *target = targetOfPort(portName);
    if (!target)
        return asynError;
    target->mask.store(mask);
    return asynSuccess;
}

int asynGetTraceMask(const char *portName, int addr)
{
    asynTraceTarget *target = targetOfPort(portName);
    return target ? target->mask.load() : 0;
}

// Waits for a message being written before it switches files. The caller keeps ownership of fp and
// must not close it while it is set; null returns the port to standard error.
asynStatus asynSetTraceFile(const char *portName, int addr, FILE *fp)
{
    asynTraceTarget *target = targetOfPort(portName);
    if (!target)
        return asynError;
    epicsGuard<epicsMutex> guard(target->fileMutex);
    target->fp = fp;
    return asynSuccess;
}

namespace kxplatform {

// to_chars without a precision gives the shortest text that reads back exactly,
// choosing between fixed and exponent notation by length: 100 and not "1e+02",
// which a "%g" with the fewest digits would give.
std::string formatDouble(double value)
{
    // The shortest exact text of a double needs at most 24 characters, so to_chars cannot run out
    // of room. It writes no terminator, hence the explicit end.
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

// Kept apart from formatDouble because widening changes the shortest text: 0.1f gives 0.1 here but
// 0.10000000149011612 as a double.
std::string formatFloat(float value)
{
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

} // namespace kxplatform

// Does nothing for a user without a buffer. A text that is too long is cut and still terminated.
void asynSetErrorMessage(asynUser *pasynUser, const char *format, ...)
{
    if (!pasynUser || !pasynUser->errorMessage || pasynUser->errorMessageSize <= 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize, format, args);
    va_end(args);
}
