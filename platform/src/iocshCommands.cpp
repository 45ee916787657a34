// Built-in shell commands: environment, IOC start, asyn ports, and the param*
// commands that reach a port's parameters the way a record does.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "asynClient.h"
#include "asynDriver.h"
#include "asynPortDriver.h"
#include "initHooks.h"
#include "iocshInternal.h"
#include "platformInternal.h"

// Each command here is a definition that names its arguments and a handler that receives them by
// position, and the table at the end pairs the two for the shell. Handlers return nothing, so a
// failure is reported through iocshCommandError. The commands that read, write or wait on a
// parameter share one path: shellClient finds or connects a cached client, checkScalar refuses
// types the shell cannot hold, and parseValue turns text into a ScalarValue of the parameter's own
// type. paramWait adds a subscription to that path, and paramList goes straight to the port
// without a client.
extern char **environ;

namespace {

// ---------------------------------------------------------------- environment

const iocshArg envSetArg0 = {"NAME", iocshArgString};
const iocshArg envSetArg1 = {"VALUE", iocshArgString};
const iocshArg *const envSetArgs[] = {&envSetArg0, &envSetArg1};
// The count must equal the length of envSetArgs, and the order there fixes the indexes the handler
// uses: args[0] is NAME and args[1] is VALUE. The other definitions follow the same rule.
const iocshFuncDef envSetDef = {"epicsEnvSet", 2, envSetArgs,
                                "Sets an environment variable, which $(name) then expands to.\n"};
void envSetCall(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    const char *value = args[1].sval;
    // The null test has to come first, because strchr on a null pointer is undefined. A name such
    // as "A=B" would make setenv fail, and here it gets a clearer message.
    if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
        iocshCommandError("epicsEnvSet", "needs a variable name without '='");
        return;
    }
    // A null VALUE is an error, but an empty string passes and leaves the variable set to nothing.
    if (value == nullptr) {
        iocshCommandError("epicsEnvSet", "no value given for %s", name);
        return;
    }
    // The last argument, 1, replaces an existing value. setenv copies both strings, so the
    // argument buffer need not outlive the call.
    if (setenv(name, value, 1) != 0)
        iocshCommandError("epicsEnvSet", "cannot set %s", name);
}

const iocshArg envShowArg0 = {"NAME", iocshArgString};
const iocshArg *const envShowArgs[] = {&envShowArg0};
const iocshFuncDef envShowDef = {"epicsEnvShow", 1, envShowArgs,
                                 "Shows one environment variable, or all of them.\n"};
void envShowCall(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    if (name == nullptr) {
        // environ is an array of "NAME=value" strings that ends with a null pointer, so each entry
        // can be printed as it is.
        for (char **entry = environ; *entry; ++entry)
            std::printf("%s\n", *entry);
        return;
    }
    // getenv returns null for an unset variable only. One set to the empty string prints as
    // "NAME=" and is no error.
    const char *value = std::getenv(name);
    if (value == nullptr)
        iocshCommandError("epicsEnvShow", "%s is not set", name);
    else
        std::printf("%s=%s\n", name, value);
}

// ---------------------------------------------------------------- IOC and asyn

const iocshFuncDef iocInitDef = {"iocInit", 0, nullptr,
                                 "Announces the IOC initialisation states to the init hooks, once.\n"};
void iocInitCall(const iocshArgBuf *)
{
    if (iocInit() != 0)
        iocshCommandError("iocInit", "the IOC was already initialised");
}

const iocshArg reportArg0 = {"DETAILS", iocshArgInt};
const iocshArg reportArg1 = {"PORT", iocshArgString};
const iocshArg *const reportArgs[] = {&reportArg0, &reportArg1};
const iocshFuncDef reportDef = {"asynReport", 2, reportArgs,
                                "Prints the report of one port, or of every port.\n"};
void reportCall(const iocshArgBuf *args)
{
    const char *port = args[1].sval;
    // A null PORT skips the lookup and is passed on as null, which stands for every port. A name
    // that is given must exist, so a typing error ends in a message and not in a report.
    if (port && findAsynPortDriver(port) == nullptr) {
        iocshCommandError("asynReport", "unknown port \"%s\"", port);
        return;
    }
    asynReport(stdout, args[0].ival, port);
}

const iocshArg traceArg0 = {"PORT", iocshArgString};
const iocshArg traceArg1 = {"ADDR", iocshArgInt};
const iocshArg traceArg2 = {"MASK", iocshArgInt};
const iocshArg *const traceArgs[] = {&traceArg0, &traceArg1, &traceArg2};
const iocshFuncDef traceDef = {"asynSetTraceMask", 3, traceArgs,
                               "Sets which trace messages a port prints (0x1 error, 0x2 device, "
                               "0x8 driver I/O, 0x10 flow, 0x20 warning).\n"};
void traceCall(const iocshArgBuf *args)
{
    const char *port = args[0].sval;
    if (port == nullptr) {
        iocshCommandError("asynSetTraceMask", "no port given");
        return;
    }
    // The mask is handed over whole, so bits combine: 0x11 asks for error (0x1) and flow (0x10)
    // messages together.
    if (asynSetTraceMask(port, args[1].ival, args[2].ival) != asynSuccess)
        iocshCommandError("asynSetTraceMask", "unknown port \"%s\"", port);
}

// ---------------------------------------------------------------- parameters

// One client per (port, parameter), connected on first use exactly as a record
// connects, and kept for the life of the process as a record's would be. The
// map is never freed: ports are never deleted either, and its clients must not
// be destroyed after the ports' own static state at exit.
asynParamClient *shellClient(const char *command, const char *port, const char *name)
{
    // Both objects are reached through static pointers, which have no destructor to run at exit,
    // and the language makes their first initialisation thread-safe. Turning them into plain
    // static objects would bring the destruction at exit back.
    static std::mutex *mutex = new std::mutex;
    static auto *clients = new std::map<std::pair<std::string, std::string>, std::unique_ptr<asynParamClient>>;
    if (port == nullptr || name == nullptr) {
        iocshCommandError(command, "needs a port and a parameter name");
        return nullptr;
    }
    // The lock is held across lookup, connection and insertion. Two threads asking for the same
    // new parameter therefore cannot both connect and leave one client replaced or lost.
    std::lock_guard<std::mutex> guard(*mutex);
    auto key = std::make_pair(std::string(port), std::string(name));
    auto it = clients->find(key);
    if (it != clients->end())
        return it->second.get();
    // Looked up separately before connecting, so that a wrong port name and a wrong parameter name
    // give different messages.
    if (findAsynPortDriver(port) == nullptr) {
        iocshCommandError(command, "unknown port \"%s\"", port);
        return nullptr;
    }
    std::string error;
    std::unique_ptr<asynParamClient> client = asynParamClient::connect(port, name, &error);
    if (!client) {
        iocshCommandError(command, "cannot connect to parameter \"%s\" of port %s: %s", name, port,
                          error.c_str());
        return nullptr;
    }
    // The raw pointer must be taken before the move, which empties client. It stays valid for
    // later callers because no entry is ever erased. Failed connections are not stored, so the
    // same command can succeed later.
    asynParamClient *raw = client.get();
    clients->emplace(std::move(key), std::move(client));
    return raw;
}

// This list has to agree with the switches below, whose default branch handles whatever is not an
// integer or a float as text. A type added here without its own case there would be treated as a
// string.
bool isScalar(asynParamType type)
{
    return type == asynParamInt32 || type == asynParamInt64 || type == asynParamFloat64 ||
           type == asynParamOctet;
}

// Call this before parseValue, readScalar or fromUpdate, since none of them refuses a type that is
// not scalar.
bool checkScalar(const char *command, asynParamClient *client)
{
    if (isScalar(client->type()))
        return true;
    iocshCommandError(command, "%s is of type %s, which the shell does not handle",
                      client->paramName().c_str(), asynParamTypeName(client->type()));
    return false;
}

// A scalar value of one of the four shell types.
struct ScalarValue {
    // The type selects which of the other members counts: integer for both integer types, real for
    // Float64, text otherwise. Members that do not belong to the type are ignored by format and by
    // the comparison.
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
    // The types must match before the values are looked at, so an Int32 5 and an Int64 5 are
    // unequal. Float64 is compared exactly: a target of 0.3 is not met by 0.1 + 0.2, which gives
    // 0.30000000000000004, and NaN equals nothing.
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

// Copies the update into a value that owns its text, so the result can be kept after the callback
// that delivered the update has returned.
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

// The parameter's type, not the look of the text, decides the parsing: "12" becomes a number for
// an Int32 parameter and stays a two-character string for an Octet one. When it returns false the
// error has been reported and *value must not be used.
bool parseValue(const char *command, asynParamClient *client, const char *text, ScalarValue *value)
{
    if (text == nullptr) {
        iocshCommandError(command, "no value given for %s", client->paramName().c_str());
        return false;
    }
    value->type = client->type();
    bool ok = true;
    switch (value->type) {
    case asynParamInt32: ok = iocshParseInteger(text, 32, &value->integer); break;
    case asynParamInt64: ok = iocshParseInteger(text, 64, &value->integer); break;
    case asynParamFloat64: ok = iocshParseDouble(text, &value->real); break;
    default: value->text = text; break;
    }
    if (!ok)
        iocshCommandError(command, "\"%s\" is not a valid %s value for %s", text,
                          asynParamTypeName(value->type), client->paramName().c_str());
    return ok;
}

void statusError(const char *command, asynParamClient *client, const char *what, asynStatus status)
{
    std::string detail = client->errorMessage();
    // The detail is appended with its own colon only when there is one, so the line ends cleanly
    // after the status name if the client has no message.
    iocshCommandError(command, "%s %s failed: %s%s%s", what, client->paramName().c_str(),
                      asynStatusName(status), detail.empty() ? "" : ": ", detail.c_str());
}

// Reads through the client's entry point.
asynStatus readScalar(asynParamClient *client, ScalarValue *value)
{
    // The type is set before reading, even if the read then fails, because format and the
    // comparison depend on it.
    value->type = client->type();
    switch (value->type) {
    case asynParamInt32: {
        // readInt32 needs a 32-bit target, while ScalarValue keeps both integer widths in 64 bits.
        // Going through v widens with the sign kept, so -1 stays -1.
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
    // Undefined is tested before the general failure, as it means that no value has been set yet
    // and deserves a plainer message than a failed read.
    if (status == asynParamUndefined) {
        iocshCommandError(command, "%s is undefined", client->paramName().c_str());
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
const iocshFuncDef paramGetDef = {"paramGet", 2, paramGetArgs, "Prints NAME = VALUE of one parameter.\n"};
void paramGetCall(const iocshArgBuf *args)
{
    asynParamClient *client = shellClient("paramGet", args[0].sval, args[1].sval);
    ScalarValue value;
    // Each helper prints its own error, so the chain can simply stop at the first one that fails.
    // The order also keeps a null client from being used.
    if (client && checkScalar("paramGet", client) && readValue("paramGet", client, &value))
        std::printf("%s = %s\n", client->paramName().c_str(), value.format().c_str());
}

const iocshArg *const paramSetArgs[] = {&paramArgPort, &paramArgName, &paramArgValue};
const iocshFuncDef paramSetDef = {"paramSet", 3, paramSetArgs,
                                  "Writes a parameter through the driver, as a record would.\n"};
void paramSetCall(const iocshArgBuf *args)
{
    asynParamClient *client = shellClient("paramSet", args[0].sval, args[1].sval);
    ScalarValue value;
    // The text is parsed in full before anything is written, so a malformed value never reaches
    // the driver.
    if (!client || !checkScalar("paramSet", client) || !parseValue("paramSet", client, args[2].sval, &value))
        return;
    asynStatus status = asynSuccess;
    switch (value.type) {
    // The cast loses nothing, because parseValue had the text checked against 32 bits. 0xFFFFFFFF
    // was already turned into -1 there.
    case asynParamInt32: status = client->writeInt32(static_cast<epicsInt32>(value.integer)); break;
    case asynParamInt64: status = client->writeInt64(value.integer); break;
    case asynParamFloat64: status = client->writeFloat64(value.real); break;
    default: status = client->writeOctet(value.text); break;
    }
    if (status != asynSuccess)
        statusError("paramSet", client, "writing", status);
}

const iocshArg *const paramChoicesArgs[] = {&paramArgPort, &paramArgName};
const iocshFuncDef paramChoicesDef = {"paramChoices", 2, paramChoicesArgs,
                                      "Prints the choices the driver offers, one VALUE = STRING a line.\n"};
void paramChoicesCall(const iocshArgBuf *args)
{
    // There is no scalar check here, since the choices carry their own numbers and names and no
    // ScalarValue is made from the parameter.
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
        std::printf("%d = %s\n", choice.value, choice.name.c_str());
}

const iocshArg *const paramWaitArgs[] = {&paramArgPort, &paramArgName, &paramArgValue, &paramArgTimeout};
const iocshFuncDef paramWaitDef = {"paramWait", 4, paramWaitArgs,
                                   "Waits until a parameter equals VALUE; fails after TIMEOUT seconds.\n"};
void paramWaitCall(const iocshArgBuf *args)
{
    asynParamClient *client = shellClient("paramWait", args[0].sval, args[1].sval);
    ScalarValue target;
    if (!client || !checkScalar("paramWait", client) || !parseValue("paramWait", client, args[2].sval, &target))
        return;
    double timeout = 0.0;
    // Written as !(timeout >= 0.0) so that NaN is refused too; a test for timeout < 0.0 would let
    // it through. Zero is allowed and means checking without waiting.
    if (!iocshParseDouble(args[3].sval, &timeout) || !(timeout >= 0.0)) {
        iocshCommandError("paramWait", "needs a timeout in seconds, not \"%s\"",
                          args[3].sval ? args[3].sval : "");
        return;
    }
    // Beyond a year the wait is as good as unbounded, and the deadline stays
    // within the clock's range.
    if (timeout > 365.0 * 24 * 3600)
        timeout = 365.0 * 24 * 3600;

    // Updates arrive on the publishing thread with the port lock held; they only
    // record the value under this small mutex, so the publisher never waits on
    // the shell. The subscription ends (under the port lock) before the state
    // goes out of scope, so no update can touch it afterwards.
    struct WaitState {
        std::mutex mutex;
        std::condition_variable changed;
        bool matched = false;
        bool seen = false;
        ScalarValue last;
    } state;
    // The target is captured by copy and the state by reference, so state must outlive the
    // subscription. matched is set but never cleared, so a value that reaches the target and moves
    // on before the shell wakes still counts.
    client->subscribeValue([&state, target](const asynParamValue &update) {
        // Updates with a bad status neither match nor replace the last value shown in the timeout
        // message.
        if (update.status != asynSuccess)
            return;
        ScalarValue value = fromUpdate(update);
        std::lock_guard<std::mutex> guard(state.mutex);
        state.last = value;
        state.seen = true;
        if (value == target)
            state.matched = true;
        state.changed.notify_all();
    });

    // The value may already be there and never be published again; subscribing
    // first means an update between the two is not lost either.
    ScalarValue current;
    // Read without holding state.mutex. The callback takes that mutex while the port lock is held,
    // so a read that needed the port lock from inside the mutex could deadlock with it.
    const bool haveCurrent = readScalar(client, &current) == asynSuccess;

    bool matched;
    std::string last;
    {
        std::unique_lock<std::mutex> guard(state.mutex);
        if (haveCurrent && current == target)
            state.matched = true;
        // The steady clock keeps a change of the system time from shortening or stretching the
        // wait.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
        // The predicate is tested before the first sleep, so a value that already matches returns
        // at once, even with a timeout of 0. It also filters out spurious wake-ups, and its final
        // result is what wait_until returns.
        matched = state.changed.wait_until(guard, deadline, [&state] { return state.matched; });
        // A received update is preferred to the direct read, and "undefined" is printed when
        // neither gave a value.
        if (state.seen)
            last = state.last.format();
        else if (haveCurrent)
            last = current.format();
        else
            last = "undefined";
    }
    // This must stay outside the block above, after state.mutex is released. It takes the port
    // lock, and a publisher holding that lock may be waiting for the mutex. The client is cached
    // and outlives this call, so a subscription left on it would point to a dead stack frame.
    client->unsubscribeAll();
    if (!matched)
        iocshCommandError("paramWait", "%s did not become %s within %s s (last value: %s)",
                          client->paramName().c_str(), target.format().c_str(),
                          kxplatform::formatDouble(timeout).c_str(), last.c_str());
}

const iocshArg *const paramListArgs[] = {&paramArgPort};
const iocshFuncDef paramListDef = {"paramList", 1, paramListArgs,
                                   "Lists the parameters of a port: index, name, type and value.\n"};
void paramListCall(const iocshArgBuf *args)
{
    const char *portName = args[0].sval;
    if (portName == nullptr) {
        iocshCommandError("paramList", "no port given");
        return;
    }
    asynPortDriver *port = findAsynPortDriver(portName);
    if (port == nullptr) {
        iocshCommandError("paramList", "unknown port \"%s\"", portName);
        return;
    }
    port->reportParams(stdout, 1);
}

} // namespace

// Built on the first call and returned by reference to the same vector from then on. A new command
// needs a definition, a handler and an entry here; without the entry the shell does not learn of
// it.
const std::vector<iocshBuiltin> &iocshBuiltinCommands()
{
    static const std::vector<iocshBuiltin> commands = {
        {&envSetDef, envSetCall},         {&envShowDef, envShowCall},   {&iocInitDef, iocInitCall},
        {&reportDef, reportCall},         {&traceDef, traceCall},       {&paramGetDef, paramGetCall},
        {&paramSetDef, paramSetCall},     {&paramChoicesDef, paramChoicesCall},
        {&paramWaitDef, paramWaitCall},   {&paramListDef, paramListCall},
    };
    return commands;
}
