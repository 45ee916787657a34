// A small port driver for the shell tests: one parameter of each type the
// shell handles, one it does not, an enumeration, a write it refuses, and a
// count of the clients that connected by name.
#pragma once
#include "asynPortDriver.h"

class TestPort : public asynPortDriver {
public:
    explicit TestPort(const char *portName);

    asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                             size_t *psize) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus readEnum(asynUser *pasynUser, char *strings[], int values[], int severities[],
                        size_t nElements, size_t *nIn) override;

    // Parameter indices, constant after construction.
    int Count;    // "COUNT", Int32; negative writes are refused
    int Big;      // "BIG", Int64
    int Gain;     // "GAIN", Float64
    int Label;    // "LABEL", Octet
    int Mode;     // "MODE", Int32 with choices
    int Unset;    // "UNSET", Float64 that never gets a value
    int Blob;     // "BLOB", GenericPointer
    int Connects; // "CONNECTS", Int32: drvUserCreate calls so far
};
