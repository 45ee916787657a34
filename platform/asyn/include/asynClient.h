// Client side of a port, as records use it: connect to a parameter by name,
// read and write it through the port's entry points (with the port lock held),
// ask for choices, and subscribe to value, choice-list and array updates.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asynDriver.h"
#include "asynParamType.h"
#include "epicsTypes.h"

class asynPortDriver;

struct asynEnumChoice {
    std::string name;
    int value;
    int severity;
};

// One value update of a parameter, as callParamCallbacks sends it.
struct asynParamValue {
    asynParamType type;
    asynStatus status;              // the parameter's status (setParamStatus)
    epicsTimeStamp timeStamp;       // the port's time stamp at publication
    epicsInt32 i32;      // asynParamInt32
    epicsInt64 i64;      // asynParamInt64
    epicsFloat64 f64;    // asynParamFloat64
    std::string octet;   // asynParamOctet
};

// One array update, as doCallbacks<Type>Array sends it: valid only during the
// callback.
struct asynArrayValue {
    asynParamType elementType; // asynParamInt8Array ... asynParamFloat64Array
    const void *data;
    size_t nElements;
    epicsTimeStamp timeStamp;
};

class asynParamClient {
public:
    // Connects to parameter `paramName` of port `portName`: calls the driver's
    // drvUserCreate under the port lock. Null on failure, with the reason in
    // *error when given.
    static std::unique_ptr<asynParamClient> connect(const char *portName, const char *paramName,
                                                    std::string *error = nullptr);
    ~asynParamClient(); // ends every subscription of this client
    asynParamClient(const asynParamClient &) = delete;
    asynParamClient &operator=(const asynParamClient &) = delete;

    asynPortDriver *port() const;
    const std::string &paramName() const;
    int reason() const;
    asynParamType type() const;
    asynUser *user();
    // Error text the driver left in the asyn user by the last request.
    std::string errorMessage() const;

    asynStatus readInt32(epicsInt32 *value);
    asynStatus writeInt32(epicsInt32 value);
    asynStatus readInt64(epicsInt64 *value);
    asynStatus writeInt64(epicsInt64 value);
    asynStatus readFloat64(epicsFloat64 *value);
    asynStatus writeFloat64(epicsFloat64 value);
    asynStatus readOctet(std::string *value);
    asynStatus writeOctet(const std::string &value);
    // readEnum with room for `maxChoices` entries (16, as an mbbo record has).
    asynStatus readEnum(std::vector<asynEnumChoice> *choices, size_t maxChoices = 16);
    // Up to nElements values of the array type `elementType` into data.
    asynStatus readArray(asynParamType elementType, void *data, size_t nElements, size_t *nIn);

    // Whether the port runs requests on its own thread (ASYN_CANBLOCK): a caller
    // that must not wait for the device queues them instead.
    bool canBlock() const;
    // Runs `request` with the port lock held, on the port's request thread behind
    // the requests queued before it, and returns at once; on a port that cannot
    // block it runs at once on the caller's thread. The request may use this
    // client's reads and writes. False (and nothing runs) when the port is gone.
    bool queueRequest(std::function<void()> request);

    // Callbacks run on the thread that publishes (callParamCallbacks,
    // doCallbacksEnum, doCallbacksGenericPointer) with the port lock held; they
    // must not block. Subscribing again replaces the previous callback of that kind.
    void subscribeValue(std::function<void(const asynParamValue &)> callback);
    void subscribeEnum(std::function<void(const std::vector<asynEnumChoice> &)> callback);
    void subscribeGenericPointer(std::function<void(void *pointer)> callback);
    void subscribeArray(std::function<void(const asynArrayValue &)> callback);
    void unsubscribeAll();

    struct Impl;

private:
    explicit asynParamClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};
