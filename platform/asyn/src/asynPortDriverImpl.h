// Inner state of a port and of its clients, shared by the port driver and the
// client sources; not part of the platform interface.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asynClient.h"
#include "asynInternal.h"
#include "asynPortDriver.h"
#include "asynPortThread.h"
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
    // What clients learn with the value: asynSuccess, or why it is not current.
    asynStatus status = asynSuccess;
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
    std::function<void(const asynArrayValue &)> onArray;
    bool subscribed = false;
    std::vector<char> octetBuffer;

    // Called with the port lock held.
    void subscribe();
    void unsubscribe();

    // Runs body(port) with the port lock held, on the port's request thread when
    // it has one; port is null once the port is gone. The caller waits. A caller
    // that is the request thread, or that holds the port lock already (a callback,
    // a driver's own thread), runs it at once: waiting for the thread would wait
    // for itself.
    template <typename Body>
    auto onPort(Body &&body) -> decltype(body(static_cast<asynPortDriver *>(nullptr)));
    static bool mustQueue(asynPortDriver *port);
};

struct asynPortDriver::Impl {
    explicit Impl(const char *portName) : name(portName), trace(portName) {}

    // Constant after construction.
    const std::string name;
    asynTraceTarget trace;
    asynUser selfUser{};
    char selfError[kxplatform::kErrorMessageSize] = {};
    bool registered = false;

    epicsMutex lock; // the port lock (recursive, as all of base's mutexes)
    // The thread holding the port lock (none: a default id) and its depth; only
    // that thread writes them, so a thread reading its own id there is the owner.
    std::atomic<std::thread::id> lockOwner{};
    int lockDepth = 0;

    // Constant after construction: the request thread of a port that can block,
    // null for one that cannot (its requests run on the caller's thread).
    std::unique_ptr<kxplatform::PortThread> thread;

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
