// Request status, the request context (asynUser) and the trace.
#pragma once
#include <cstddef>
#include <cstdio>

#include "epicsTime.h"

typedef enum {
    asynSuccess = 0,
    asynTimeout = 1,
    asynOverflow = 2,
    asynError = 3,
    asynDisconnected = 4,
    asynDisabled = 5,
    // Parameter library failures.
    asynParamAlreadyExists = 6,
    asynParamNotFound = 7,
    asynParamWrongType = 8,
    asynParamBadIndex = 9,
    asynParamUndefined = 10
} asynStatus;

const char *asynStatusName(asynStatus status);

struct asynTraceTarget; // a port's trace settings

// Context of one client of a port: which parameter it addresses (reason), its
// error text, and the trace of the port it belongs to.
struct asynUser {
    char *errorMessage;
    int errorMessageSize;
    double timeout;
    void *userPvt;
    void *userData;
    void *drvUser;
    int reason;
    int auxStatus;
    asynTraceTarget *trace;
    // Time of the value a read returned: the port's time stamp (set by the
    // default read entry points and by drivers that know better).
    epicsTimeStamp timestamp;
    // Alarm a read's value carries (EPICS alarm status and severity; 0: none),
    // cleared before each read; device support raises it on the record.
    int alarmStatus;
    int alarmSeverity;
};

// Leaves a request's error text in the user's errorMessage buffer (truncated to
// its size); a user without a buffer is left alone. (__printf__ rather than
// printf in the attributes: base's epicsStdio.h defines printf as a macro, and
// this header must compile after it.)
void asynSetErrorMessage(asynUser *pasynUser, const char *format, ...) __attribute__((format(__printf__, 2, 3)));

// Trace masks.
#define ASYN_TRACE_ERROR 0x0001
#define ASYN_TRACEIO_DEVICE 0x0002
#define ASYN_TRACEIO_FILTER 0x0004
#define ASYN_TRACEIO_DRIVER 0x0008
#define ASYN_TRACE_FLOW 0x0010
#define ASYN_TRACE_WARNING 0x0020

// Prints one message when `mask` is in the trace mask of the user's port. Each
// message starts with a wall-clock time stamp and the port name. Never takes the
// port lock, so any thread may trace at any time. Returns the number of characters
// written, 0 when suppressed.
int asynTracePrint(asynUser *pasynUser, int mask, const char *file, int line, const char *format,
                   ...) __attribute__((format(__printf__, 5, 6)));
int asynTraceEnabled(asynUser *pasynUser, int mask);

#define asynPrint(pasynUser, mask, ...) asynTracePrint((pasynUser), (mask), __FILE__, __LINE__, __VA_ARGS__)

// Port-wide trace settings, by port name; asynError for an unknown port. The file
// defaults to standard error; the mask to ASYN_TRACE_ERROR.
asynStatus asynSetTraceMask(const char *portName, int addr, int mask);
int asynGetTraceMask(const char *portName, int addr);
asynStatus asynSetTraceFile(const char *portName, int addr, FILE *fp);

// Prints the report of one port (portName non-null) or of every port.
void asynReport(FILE *fp, int details, const char *portName);
