// Inner state of a port and of its clients, shared by the port driver and the
// client sources; not part of the platform interface.
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "asynClient.h"
#include "asynInternal.h"
#include "asynPortDriver.h"
#include "epicsMutex.h"

namespace kxplatform {

struct Param {
    std::string name;
    asynParamType type;
    bool defined = false;
    epicsInt32 i32 = 0;
    epicsInt64 i64 = 0;
    epicsFloat64 f64 = 0.0;
    std::string octet;
};

enum { kErrorMessageSize = 256 };

} // namespace kxplatform

struct asynParamClient::Impl {
    // Null once the port is destroyed. Every member below is protected by the port
    // lock once the client is connected.
    asynPortDriver *port = nullptr;
    std::string paramName;
    int reason = -1;
    asynParamType type = asynParamNotDefined;
    asynUser user{};
    char errorBuffer[kxplatform::kErrorMessageSize] = {};
    std::function<void(const asynParamValue &)> onValue;
    std::function<void(const std::vector<asynEnumChoice> &)> onEnum;
    std::function<void(void *)> onPointer;
    bool subscribed = false;
    std::vector<char> octetBuffer;

    // Called with the port lock held.
    void subscribe();
    void unsubscribe();
};

struct asynPortDriver::Impl {
    explicit Impl(const char *portName) : name(portName), trace(portName) {}

    // Constant after construction.
    const std::string name;
    asynTraceTarget trace;
    asynUser selfUser{};
    char selfError[kxplatform::kErrorMessageSize] = {};
    bool registered = false;

    // The port lock (recursive, as all of base's mutexes). Named by file and
    // line: the constructor without arguments exists only for compilers that
    // report a gcc older than 4.8, which clang does, while a base built with gcc
    // has only this one.
    epicsMutex lock{__FILE__, __LINE__};

    // Protected by the port lock. A deque keeps names at fixed addresses, which
    // getParamName hands out.
    std::deque<kxplatform::Param> params;
    std::unordered_map<std::string, int> byName;
    std::vector<char> changed;
    size_t numChanged = 0;
    std::vector<std::vector<asynParamClient::Impl *>> subscribers; // by parameter index
    std::vector<asynParamClient::Impl *> clients;                  // every connected client
    epicsTimeStamp timeStamp = {0, 0};
    // Reused by the outermost publication so that publishing allocates nothing; a
    // callback that publishes again gets fresh ones.
    int callbackDepth = 0;
    asynParamValue update{};
    std::vector<asynEnumChoice> choices;
};
