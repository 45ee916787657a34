/*
 * Reads the system's real-time clock and rebases its seconds from the POSIX to the EPICS epoch.
 */
#include "epicsTime.h"

#include <ctime>

int epicsTimeGetCurrent(epicsTimeStamp *pDest)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pDest->secPastEpoch = static_cast<epicsUInt32>(now.tv_sec - POSIX_TIME_AT_EPICS_EPOCH);
    pDest->nsec = static_cast<epicsUInt32>(now.tv_nsec);
    return 0;
}
