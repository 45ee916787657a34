// The asyn stand-in's shell commands: port reports and trace masks, and the param*
// commands that reach a port's parameters the way a record does.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asynClient.h"
#include "asynDriver.h"
#include "asynInternal.h"
#include "asynPortDriver.h"
#include "epicsEvent.h"
#include "epicsExport.h"
#include "epicsGuard.h"
#include "epicsMutex.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "kxConsole.h"

namespace {

// One line on the shell's error stream, "command: message", and the command
// counts as failed. The line quotes script text, whose control characters (a
// carriage return, an escape sequence, a newline from "\n") must neither break
// the one line nor reach the terminal; a quoted megabyte helps nobody either.
void commandError(const char *command, const char *format, ...) __attribute__((format(__printf__, 2, 3)));
void commandError(const char *command, const char *format, ...)
{
    std::string text = std::string(command) + ": ";
    va_list args;
    va_start(args, format);
    kxplatform::appendFormatV(text, format, args);
    va_end(args);
    constexpr size_t kMaxErrorLine = 1024;
    if (text.size() > kMaxErrorLine) {
        const size_t total = text.size();
        text.resize(kMaxErrorLine - 64);
        text += "... (" + std::to_string(total) + " bytes in all)";
    }
    for (char &c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\t')
            c = ' ';
        else if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    kxConsoleError(nullptr, nullptr, "%s", text.c_str());
    iocshSetError(1);
}

// The whole text is an integer of `bits` bits: decimal, or hexadecimal with 0x,
// which may also give the bit pattern of a negative value (0xffffffff is -1 at
// 32 bits).
bool parseInteger(const char *text, int bits, epicsInt64 *value)
{
    if (text == nullptr)
        return false;
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    const char *end = p + std::strlen(p);
    // from_chars takes no sign or prefix, so "0x-1" and "--1" fail here.
    if (p == end || !std::isxdigit(static_cast<unsigned char>(*p)))
        return false;
    epicsUInt64 magnitude = 0;
    auto result = std::from_chars(p, end, magnitude, base);
    if (result.ec != std::errc() || result.ptr != end)
        return false;
    const epicsUInt64 signedMax = (epicsUInt64(1) << (bits - 1)) - 1;
    const epicsUInt64 patternMax = bits == 64 ? ~epicsUInt64(0) : (epicsUInt64(1) << bits) - 1;
    if (negative) {
        if (magnitude > signedMax + 1)
            return false;
        // -2^63 has no positive counterpart to negate.
        *value = magnitude == (epicsUInt64(1) << 63) ? INT64_MIN : -static_cast<epicsInt64>(magnitude);
        return true;
    }
    if (magnitude <= signedMax) {
        *value = static_cast<epicsInt64>(magnitude);
        return true;
    }
    if (base != 16 || magnitude > patternMax)
        return false;
    *value = bits == 64 ? static_cast<epicsInt64>(magnitude)
                        : static_cast<epicsInt64>(static_cast<epicsInt32>(static_cast<epicsUInt32>(magnitude)));
    return true;
}

bool parseDouble(const char *text, double *value)
{
    if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text)))
        return false;
    errno = 0;
    char *end = nullptr;
    const double parsed = std::strtod(text, &end);
    if (*end != '\0')
        return false;
    // Overflow is refused; an underflow to a tiny or zero value is what was meant.
    if (errno == ERANGE && (parsed == HUGE_VAL || parsed == -HUGE_VAL))
        return false;
    *value = parsed;
    return true;
}

// ---------------------------------------------------------------- IOC and asyn

const iocshArg reportArg0 = {"DETAILS", iocshArgInt};
const iocshArg reportArg1 = {"PORT", iocshArgString};
const iocshArg *const reportArgs[] = {&reportArg0, &reportArg1};
const iocshFuncDef reportDef = {"asynReport", 2, reportArgs};
void reportCall(const iocshArgBuf *args)
{
    const char *port = args[1].sval;
    if (port && findAsynPortDriver(port) == nullptr) {
        commandError("asynReport", "unknown port \"%s\"", port);
        return;
    }
    asynReport(stdout, args[0].ival, port);
}

const iocshArg traceArg0 = {"PORT", iocshArgString};
const iocshArg traceArg1 = {"ADDR", iocshArgInt};
const iocshArg traceArg2 = {"MASK", iocshArgInt};
const iocshArg *const traceArgs[] = {&traceArg0, &traceArg1, &traceArg2};
const iocshFuncDef traceDef = {"asynSetTraceMask", 3, traceArgs};
void traceCall(const iocshArgBuf *args)
{
    const char *port = args[0].sval;
    if (port == nullptr) {
        commandError("asynSetTraceMask", "no port given");
        return;
    }
    if (asynSetTraceMask(port, args[1].ival, args[2].ival) != asynSuccess)
        commandError("asynSetTraceMask", "unknown port \"%s\"", port);
}

// ---------------------------------------------------------------- parameters

// One client per (port, parameter), connected on first use exactly as a record
// connects, and kept for the life of the process as a record's would be. The
// map is never freed: ports are never deleted either, and its clients must not
// be destroyed after the ports' own static state at exit.
asynParamClient *shellClient(const char *command, const char *port, const char *name)
{
    static epicsMutex *mutex = new epicsMutex;
    static auto *clients = new std::map<std::pair<std::string, std::string>, std::unique_ptr<asynParamClient>>;
    if (port == nullptr || name == nullptr) {
        commandError(command, "needs a port and a parameter name");
        return nullptr;
    }
    epicsGuard<epicsMutex> guard(*mutex);
    auto key = std::make_pair(std::string(port), std::string(name));
    auto it = clients->find(key);
    if (it != clients->end())
        return it->second.get();
    if (findAsynPortDriver(port) == nullptr) {
        commandError(command, "unknown port \"%s\"", port);
        return nullptr;
    }
    std::string error;
    std::unique_ptr<asynParamClient> client = asynParamClient::connect(port, name, &error);
    if (!client) {
        commandError(command, "cannot connect to parameter \"%s\" of port %s: %s", name, port,
                     error.c_str());
        return nullptr;
    }
    asynParamClient *raw = client.get();
    clients->emplace(std::move(key), std::move(client));
    return raw;
}

bool isScalar(asynParamType type)
{
    return type == asynParamInt32 || type == asynParamInt64 || type == asynParamFloat64 ||
           type == asynParamOctet;
}

bool checkScalar(const char *command, asynParamClient *client)
{
    if (isScalar(client->type()))
        return true;
    commandError(command, "%s is of type %s, which the shell does not handle",
                 client->paramName().c_str(), asynParamTypeName(client->type()));
    return false;
}

// A scalar value of one of the four shell types.
struct ScalarValue {
    asynParamType type = asynParamNotDefined;
    epicsInt64 integer = 0;
    double real = 0.0;
    std::string text;

    std::string format() const {
        switch (type) {
        case asynParamInt32:
        case asynParamInt64: return std::to_string(integer);
        case asynParamFloat64: return kxplatform::formatDouble(real);
        default: return text;
        }
    }
    bool operator==(const ScalarValue &other) const {
        if (type != other.type)
            return false;
        switch (type) {
        case asynParamInt32:
        case asynParamInt64: return integer == other.integer;
        case asynParamFloat64: return real == other.real;
        default: return text == other.text;
        }
    }
};

ScalarValue fromUpdate(const asynParamValue &update)
{
    ScalarValue value;
    value.type = update.type;
    switch (update.type) {
    case asynParamInt32: value.integer = update.i32; break;
    case asynParamInt64: value.integer = update.i64; break;
    case asynParamFloat64: value.real = update.f64; break;
    default: value.text = update.octet; break;
    }
    return value;
}

bool parseValue(const char *command, asynParamClient *client, const char *text, ScalarValue *value)
{
    if (text == nullptr) {
        commandError(command, "no value given for %s", client->paramName().c_str());
        return false;
    }
    value->type = client->type();
    bool ok = true;
    switch (value->type) {
    case asynParamInt32: ok = parseInteger(text, 32, &value->integer); break;
    case asynParamInt64: ok = parseInteger(text, 64, &value->integer); break;
    case asynParamFloat64: ok = parseDouble(text, &value->real); break;
    default: value->text = text; break;
    }
    if (!ok)
        commandError(command, "\"%s\" is not a valid %s value for %s", text,
                     asynParamTypeName(value->type), client->paramName().c_str());
    return ok;
}

void statusError(const char *command, asynParamClient *client, const char *what, asynStatus status)
{
    std::string detail = client->errorMessage();
    commandError(command, "%s %s failed: %s%s%s", what, client->paramName().c_str(),
                 asynStatusName(status), detail.empty() ? "" : ": ", detail.c_str());
}

// Reads through the client's entry point.
asynStatus readScalar(asynParamClient *client, ScalarValue *value)
{
    value->type = client->type();
    switch (value->type) {
    case asynParamInt32: {
        epicsInt32 v = 0;
        asynStatus status = client->readInt32(&v);
        value->integer = v;
        return status;
    }
    case asynParamInt64: return client->readInt64(&value->integer);
    case asynParamFloat64: return client->readFloat64(&value->real);
    default: return client->readOctet(&value->text);
    }
}

// As readScalar, reporting an undefined value or a failure status as an error.
bool readValue(const char *command, asynParamClient *client, ScalarValue *value)
{
    asynStatus status = readScalar(client, value);
    if (status == asynParamUndefined) {
        commandError(command, "%s is undefined", client->paramName().c_str());
        return false;
    }
    if (status != asynSuccess) {
        statusError(command, client, "reading", status);
        return false;
    }
    return true;
}

const iocshArg paramArgPort = {"PORT", iocshArgString};
const iocshArg paramArgName = {"NAME", iocshArgString};
const iocshArg paramArgValue = {"VALUE", iocshArgString};
const iocshArg paramArgTimeout = {"TIMEOUT", iocshArgString};

const iocshArg *const paramGetArgs[] = {&paramArgPort, &paramArgName};
const iocshFuncDef paramGetDef = {"paramGet", 2, paramGetArgs};
void paramGetCall(const iocshArgBuf *args)
{
    asynParamClient *client = shellClient("paramGet", args[0].sval, args[1].sval);
    ScalarValue value;
    if (client && checkScalar("paramGet", client) && readValue("paramGet", client, &value))
        kxConsoleInfo(nullptr, nullptr, "%s = %s", client->paramName().c_str(), value.format().c_str());
}

const iocshArg *const paramSetArgs[] = {&paramArgPort, &paramArgName, &paramArgValue};
const iocshFuncDef paramSetDef = {"paramSet", 3, paramSetArgs};
void paramSetCall(const iocshArgBuf *args)
{
    asynParamClient *client = shellClient("paramSet", args[0].sval, args[1].sval);
    ScalarValue value;
    if (!client || !checkScalar("paramSet", client) || !parseValue("paramSet", client, args[2].sval, &value))
        return;
    asynStatus status = asynSuccess;
    switch (value.type) {
    case asynParamInt32: status = client->writeInt32(static_cast<epicsInt32>(value.integer)); break;
    case asynParamInt64: status = client->writeInt64(value.integer); break;
    case asynParamFloat64: status = client->writeFloat64(value.real); break;
    default: status = client->writeOctet(value.text); break;
    }
    if (status != asynSuccess)
        statusError("paramSet", client, "writing", status);
}

const iocshArg *const paramChoicesArgs[] = {&paramArgPort, &paramArgName};
const iocshFuncDef paramChoicesDef = {"paramChoices", 2, paramChoicesArgs};
void paramChoicesCall(const iocshArgBuf *args)
{
    asynParamClient *client = shellClient("paramChoices", args[0].sval, args[1].sval);
    if (!client)
        return;
    std::vector<asynEnumChoice> choices;
    asynStatus status = client->readEnum(&choices);
    if (status != asynSuccess) {
        statusError("paramChoices", client, "reading the choices of", status);
        return;
    }
    for (const asynEnumChoice &choice : choices)
        kxConsoleInfo(nullptr, nullptr, "%d = %s", choice.value, choice.name.c_str());
}

const iocshArg *const paramWaitArgs[] = {&paramArgPort, &paramArgName, &paramArgValue, &paramArgTimeout};
const iocshFuncDef paramWaitDef = {"paramWait", 4, paramWaitArgs};
void paramWaitCall(const iocshArgBuf *args)
{
    asynParamClient *client = shellClient("paramWait", args[0].sval, args[1].sval);
    ScalarValue target;
    if (!client || !checkScalar("paramWait", client) || !parseValue("paramWait", client, args[2].sval, &target))
        return;
    double timeout = 0.0;
    if (!parseDouble(args[3].sval, &timeout) || !(timeout >= 0.0)) {
        commandError("paramWait", "needs a timeout in seconds, not \"%s\"",
                     args[3].sval ? args[3].sval : "");
        return;
    }
    // Beyond a year the wait is as good as unbounded, and the deadline stays
    // within the clock's range.
    if (timeout > 365.0 * 24 * 3600)
        timeout = 365.0 * 24 * 3600;

    // Updates arrive on the publishing thread with the port lock held; they only
    // record the value under this small mutex and signal the event, so the
    // publisher never waits on the shell. The subscription ends (under the port
    // lock) before the state goes out of scope, so no update can touch it
    // afterwards.
    struct WaitState {
        epicsMutex mutex;
        epicsEvent changed;
        bool matched = false;
        bool seen = false;
        ScalarValue last;
    } state;
    client->subscribeValue([&state, target](const asynParamValue &update) {
        if (update.status != asynSuccess)
            return;
        ScalarValue value = fromUpdate(update);
        {
            epicsGuard<epicsMutex> guard(state.mutex);
            state.last = value;
            state.seen = true;
            if (value == target)
                state.matched = true;
        }
        state.changed.trigger();
    });

    // The value may already be there and never be published again; subscribing
    // first means an update between the two is not lost either.
    ScalarValue current;
    const bool haveCurrent = readScalar(client, &current) == asynSuccess;

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    bool matched = haveCurrent && current == target;
    while (!matched) {
        const double remaining =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (remaining <= 0.0)
            break;
        state.changed.wait(remaining);
        epicsGuard<epicsMutex> guard(state.mutex);
        matched = state.matched;
    }
    std::string last;
    {
        epicsGuard<epicsMutex> guard(state.mutex);
        matched = matched || state.matched;
        if (state.seen)
            last = state.last.format();
        else if (haveCurrent)
            last = current.format();
        else
            last = "undefined";
    }
    client->unsubscribeAll();
    if (!matched)
        commandError("paramWait", "%s did not become %s within %s s (last value: %s)",
                     client->paramName().c_str(), target.format().c_str(),
                     kxplatform::formatDouble(timeout).c_str(), last.c_str());
}

const iocshArg *const paramListArgs[] = {&paramArgPort};
const iocshFuncDef paramListDef = {"paramList", 1, paramListArgs};
void paramListCall(const iocshArgBuf *args)
{
    const char *portName = args[0].sval;
    if (portName == nullptr) {
        commandError("paramList", "no port given");
        return;
    }
    asynPortDriver *port = findAsynPortDriver(portName);
    if (port == nullptr) {
        commandError("paramList", "unknown port \"%s\"", portName);
        return;
    }
    port->reportParams(stdout, 1);
}

} // namespace

void asynShellRegister()
{
    iocshRegister(&reportDef, reportCall);
    iocshRegister(&traceDef, traceCall);
    iocshRegister(&paramGetDef, paramGetCall);
    iocshRegister(&paramSetDef, paramSetCall);
    iocshRegister(&paramChoicesDef, paramChoicesCall);
    iocshRegister(&paramWaitDef, paramWaitCall);
    iocshRegister(&paramListDef, paramListCall);
}

extern "C" {
epicsExportRegistrar(asynShellRegister);
}
