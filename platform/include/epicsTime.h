// Wall-clock time stamps, seconds and nanoseconds since the control-system epoch
// (1990-01-01 00:00:00 UTC).
#pragma once
#include "epicsTypes.h"

#define POSIX_TIME_AT_EPICS_EPOCH 631152000u

struct epicsTimeStamp {
    epicsUInt32 secPastEpoch;
    epicsUInt32 nsec;
};

// Current wall-clock time; returns 0.
int epicsTimeGetCurrent(epicsTimeStamp *pDest);
