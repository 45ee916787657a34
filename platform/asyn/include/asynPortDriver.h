// Port driver base class: a named port with a parameter library (list 0), a
// recursive port lock, request entry points and callbacks to clients.
//
// Thread rules: every request entry point is called with the port lock held
// (asynParamClient takes it). The parameter library itself is protected by the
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

class asynPortDriver {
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

    // Sends each changed value once to the clients of that parameter and clears
    // the changed marks.
    virtual asynStatus callParamCallbacks();
    virtual asynStatus callParamCallbacks(int list, int addr);

    // Pushes a choice list to the clients of parameter `reason`; the arrays need
    // to live only for the call.
    asynStatus doCallbacksEnum(char *strings[], int values[], int severities[], size_t nElements,
                               int reason, int addr);
    // Hands `pointer` to every client of parameter `reason` before returning, on
    // the caller's thread.
    asynStatus doCallbacksGenericPointer(void *pointer, int reason, int addr);

    virtual asynStatus updateTimeStamp();
    virtual asynStatus updateTimeStamp(epicsTimeStamp *pTimeStamp);
    virtual asynStatus getTimeStamp(epicsTimeStamp *pTimeStamp);
    virtual asynStatus setTimeStamp(const epicsTimeStamp *pTimeStamp);

    // The port lock (recursive); the same one requests run under.
    virtual asynStatus lock();
    virtual asynStatus unlock();

    // Prints the parameter list: index, name, type, value or "undefined".
    void reportParams(FILE *fp, int details);

    char *portName;
    int maxAddr;
    // The port's own asyn user (trace and messages of the driver itself).
    asynUser *pasynUserSelf;

private:
    friend class asynParamClient;
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// Registry of ports by name; null when there is none of that name.
asynPortDriver *findAsynPortDriver(const char *portName);
