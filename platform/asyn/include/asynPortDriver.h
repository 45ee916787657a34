// Port driver base class: a named port with a parameter library (list 0), a
// recursive port lock, request entry points and callbacks to clients.
//
// Thread rules: every request entry point is called with the port lock held
// (asynParamClient takes it). A port created with ASYN_CANBLOCK has one request
// thread of its own, made at the port's priority and stack size (0: medium
// priority, medium stack): the requests of every client run there, in order,
// while the clients wait or go on (asynParamClient::queueRequest). Other ports
// serve requests on the caller's thread. The parameter library itself is protected by the
// port lock: callers outside a request must lock() first. The trace never takes
// the port lock.
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "asynDriver.h"
#include "asynParamType.h"
#include "epicsTime.h"
#include "epicsTypes.h"
#include "kxThreadSafety.h"

// Interface mask bits.
#define asynCommonMask 0x00000001
#define asynDrvUserMask 0x00000002
#define asynOptionMask 0x00000004
#define asynInt32Mask 0x00000008
#define asynUInt32DigitalMask 0x00000010
#define asynFloat64Mask 0x00000020
#define asynOctetMask 0x00000040
#define asynInt8ArrayMask 0x00000080
#define asynInt16ArrayMask 0x00000100
#define asynInt32ArrayMask 0x00000200
#define asynFloat32ArrayMask 0x00000400
#define asynFloat64ArrayMask 0x00000800
#define asynGenericPointerMask 0x00001000
#define asynEnumMask 0x00002000
#define asynInt64Mask 0x00004000

// asynFlags bits.
#define ASYN_MULTIDEVICE 0x0001
#define ASYN_CANBLOCK 0x0002

class asynParamClient;

class KX_CAPABILITY("port lock") asynPortDriver {
public:
    asynPortDriver(const char *portName, int maxAddr, int interfaceMask, int interruptMask,
                   int asynFlags, int autoConnect, int priority, int stackSize);
    virtual ~asynPortDriver();
    asynPortDriver(const asynPortDriver &) = delete;
    asynPortDriver &operator=(const asynPortDriver &) = delete;

    // Request entry points; the defaults serve values from the parameter library
    // (writes store the value and call callParamCallbacks).
    virtual asynStatus readInt32(asynUser *pasynUser, epicsInt32 *value);
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    virtual asynStatus readInt64(asynUser *pasynUser, epicsInt64 *value);
    virtual asynStatus writeInt64(asynUser *pasynUser, epicsInt64 value);
    virtual asynStatus readFloat64(asynUser *pasynUser, epicsFloat64 *value);
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    virtual asynStatus readOctet(asynUser *pasynUser, char *value, size_t maxChars, size_t *nActual,
                                 int *eomReason);
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                  size_t *nActual);
    // Arrays: up to nElements values into value, the count in *nIn; the
    // defaults have none (asynError).
    virtual asynStatus readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements, size_t *nIn);
    virtual asynStatus readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements, size_t *nIn);
    virtual asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements, size_t *nIn);
    virtual asynStatus readFloat32Array(asynUser *pasynUser, epicsFloat32 *value, size_t nElements,
                                        size_t *nIn);
    virtual asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                        size_t *nIn);
    virtual asynStatus readGenericPointer(asynUser *pasynUser, void *pointer);
    virtual asynStatus writeGenericPointer(asynUser *pasynUser, void *pointer);
    // Choices of an enumeration parameter; the default has none (asynError).
    // strings[i] are heap texts owned by the caller (epicsStrDup / free).
    virtual asynStatus readEnum(asynUser *pasynUser, char *strings[], int values[], int severities[],
                                size_t nElements, size_t *nIn);
    // Binds pasynUser->reason to the parameter named drvInfo; asynError for an
    // unknown name (with the error text in pasynUser->errorMessage).
    virtual asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                                     size_t *psize);
    virtual asynStatus drvUserDestroy(asynUser *pasynUser);
    virtual void report(FILE *fp, int details);

    // Parameter library, list 0. Indices are consecutive in creation order.
    asynStatus createParam(const char *name, asynParamType type, int *index);
    asynStatus createParam(int list, const char *name, asynParamType type, int *index);
    asynStatus findParam(const char *name, int *index);
    asynStatus findParam(int list, const char *name, int *index);
    asynStatus getParamName(int index, const char **name);
    asynStatus getParamName(int list, int index, const char **name);
    asynStatus getParamType(int index, asynParamType *type);
    asynStatus getParamType(int list, int index, asynParamType *type);
    int getNumParams() const;

    // Setters store the value and mark it changed when it differs from the stored
    // one (or was undefined); clients see it at the next callParamCallbacks.
    virtual asynStatus setIntegerParam(int index, int value);
    virtual asynStatus setIntegerParam(int list, int index, int value);
    virtual asynStatus setInteger64Param(int index, epicsInt64 value);
    virtual asynStatus setInteger64Param(int list, int index, epicsInt64 value);
    virtual asynStatus setDoubleParam(int index, double value);
    virtual asynStatus setDoubleParam(int list, int index, double value);
    virtual asynStatus setStringParam(int index, const char *value);
    virtual asynStatus setStringParam(int list, int index, const char *value);
    virtual asynStatus setStringParam(int index, const std::string &value);
    virtual asynStatus setStringParam(int list, int index, const std::string &value);

    // Getters: asynParamUndefined (and *value untouched) for a parameter that never
    // received a value; asynParamWrongType for a type mismatch.
    virtual asynStatus getIntegerParam(int index, int *value);
    virtual asynStatus getIntegerParam(int list, int index, int *value);
    virtual asynStatus getInteger64Param(int index, epicsInt64 *value);
    virtual asynStatus getInteger64Param(int list, int index, epicsInt64 *value);
    virtual asynStatus getDoubleParam(int index, double *value);
    virtual asynStatus getDoubleParam(int list, int index, double *value);
    virtual asynStatus getStringParam(int index, int maxChars, char *value);
    virtual asynStatus getStringParam(int list, int index, int maxChars, char *value);
    virtual asynStatus getStringParam(int index, std::string &value);
    virtual asynStatus getStringParam(int list, int index, std::string &value);

    // A parameter's status goes to its clients with its value: asynSuccess, or
    // why the value is not current (asynDisconnected while the device is gone).
    // A new status counts as a change; the default read entry points return it.
    asynStatus setParamStatus(int index, asynStatus status);
    asynStatus setParamStatus(int list, int index, asynStatus status);
    asynStatus getParamStatus(int index, asynStatus *status);
    asynStatus getParamStatus(int list, int index, asynStatus *status);

    // Sends each changed value once to the clients of that parameter, with its
    // status and the port's time stamp, and clears the changed marks.
    virtual asynStatus callParamCallbacks();
    virtual asynStatus callParamCallbacks(int list, int addr);

    // Pushes a choice list to the clients of parameter `reason`; the arrays need
    // to live only for the call.
    asynStatus doCallbacksEnum(char *strings[], int values[], int severities[], size_t nElements,
                               int reason, int addr);
    // Hands `pointer` to every client of parameter `reason` before returning, on
    // the caller's thread.
    asynStatus doCallbacksGenericPointer(void *pointer, int reason, int addr);
    // Tells the array clients of parameter `reason` that nElements values are
    // at `value`, with the port's time stamp; they copy what they keep before
    // the call returns.
    asynStatus doCallbacksInt8Array(epicsInt8 *value, size_t nElements, int reason, int addr);
    asynStatus doCallbacksInt16Array(epicsInt16 *value, size_t nElements, int reason, int addr);
    asynStatus doCallbacksInt32Array(epicsInt32 *value, size_t nElements, int reason, int addr);
    asynStatus doCallbacksFloat32Array(epicsFloat32 *value, size_t nElements, int reason, int addr);
    asynStatus doCallbacksFloat64Array(epicsFloat64 *value, size_t nElements, int reason, int addr);

    virtual asynStatus updateTimeStamp();
    virtual asynStatus updateTimeStamp(epicsTimeStamp *pTimeStamp);
    virtual asynStatus getTimeStamp(epicsTimeStamp *pTimeStamp);
    virtual asynStatus setTimeStamp(const epicsTimeStamp *pTimeStamp);

    // The port lock (recursive); the same one requests run under. Code that
    // holds it for a scope takes an asynPortLock.
    virtual asynStatus lock() KX_ACQUIRE();
    virtual asynStatus unlock() KX_RELEASE();
    // Whether requests run on the port's own thread (ASYN_CANBLOCK).
    bool canBlock() const;

    // Prints the parameter list: index, name, type, value or "undefined".
    void reportParams(FILE *fp, int details);

    char *portName;
    int maxAddr;
    // The port's own asyn user (trace and messages of the driver itself).
    asynUser *pasynUserSelf;

private:
    friend class asynParamClient;
    template <typename T> asynStatus arrayCallbacks(T *value, size_t nElements, int reason);
    asynStatus readResult(asynUser *pasynUser, asynStatus loaded);
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// Registry of ports by name; null when there is none of that name.
asynPortDriver *findAsynPortDriver(const char *portName);

// Holds a port's lock from construction to the end of the scope, on every way
// out of it.
class KX_SCOPED_CAPABILITY asynPortLock {
public:
    explicit asynPortLock(asynPortDriver &port) KX_ACQUIRE(port) : mPort(port) { mPort.lock(); }
    ~asynPortLock() KX_RELEASE() { mPort.unlock(); }
    asynPortLock(const asynPortLock &) = delete;
    asynPortLock &operator=(const asynPortLock &) = delete;

private:
    asynPortDriver &mPort;
};

// Runs action(arg) once the calling thread holds no port lock, at once when it
// holds none. What a thread publishes under a port lock thus goes out as one:
// device support asks base for one callback for all the records a frame gave
// values to, when the publisher lets the port go. Actions run in the order
// they were given, on the calling thread, and must not block.
void asynAfterPortLocks(void (*action)(void *), void *arg);

// Inline scans. A thread that publishes may process the records its
// publications gave values to itself, when it lets its last port lock go,
// instead of waking base's callback thread of their priority for them: a
// frame's records then cost no wake-up and no hand-over. Processing other
// records while holding a record's lock breaks base's lock order, so only a
// thread that declares it never holds one there may: a driver's own polling
// thread (and what runs on it, such as consumers in blocking mode), never a
// thread of base's (a Channel Access or pvAccess put holds the record's lock;
// callback and scan threads), which keep the callback. The records then run
// at the declaring thread's priority, not at the one their PRIO names.
//
// The IOC switches inline scans off for every thread with
// `var asynInlineScans 0` before iocInit (read when a thread declares
// itself; the default 1 lets it).
extern "C" int asynInlineScans;
// Declares the calling thread able to process records inline, for its whole
// life, unless asynInlineScans is 0. Returns whether it now may.
bool asynAllowInlineScans();
// Whether the calling thread declared itself able and holds no port lock now.
// The record locks it holds are device support's to know.
bool asynInlineScansAllowed();
