// The test port and the shell commands that drive it from a script:
//   testPortCreate NAME              makes a port
//   testPortSetLater PORT VALUE SEC  sets COUNT from another thread after SEC seconds
//   testAtExit TEXT                  prints TEXT from an exit handler
//   testFail TEXT                    prints TEXT on stderr and fails through iocshSetError
#include "testPort.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsString.h"
#include "iocsh.h"

// Implements a port with a fixed set of parameters and registers four shell commands, two of which
// work on such ports. testPortRegister gives the shell each definition together with its call
// function, and the shell passes the arguments in the order the definition lists them.
// testPortCreate has to run before testPortSetLater, which finds the port by name. Commands that
// fail print to stderr and call iocshSetError(1).
TestPort::TestPort(const char *portName)
    : asynPortDriver(portName, 1, asynInt32Mask | asynInt64Mask | asynFloat64Mask | asynOctetMask | asynEnumMask,
                     asynInt32Mask | asynInt64Mask | asynFloat64Mask | asynOctetMask | asynEnumMask, 0, 1, 0, 0)
{
    createParam("COUNT", asynParamInt32, &Count);
    createParam("BIG", asynParamInt64, &Big);
    createParam("GAIN", asynParamFloat64, &Gain);
    createParam("LABEL", asynParamOctet, &Label);
    createParam("MODE", asynParamInt32, &Mode);
    createParam("UNSET", asynParamFloat64, &Unset);
    createParam("BLOB", asynParamGenericPointer, &Blob);
    createParam("CONNECTS", asynParamInt32, &Connects);
    setIntegerParam(Count, 0);
    // The cast comes before the shift, because shifting a 32-bit int by 40 is undefined; the
    // result is 1099511627776.
    setInteger64Param(Big, epicsInt64(1) << 40);
    setDoubleParam(Gain, 0.1);
    setStringParam(Label, "hello world");
    setIntegerParam(Mode, 1);
    setIntegerParam(Connects, 0);
    callParamCallbacks();
}

asynStatus TestPort::drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                                   size_t *psize)
{
    int connects = 0;
    getIntegerParam(Connects, &connects);
    // The count goes up before the base class looks up the name, so a failed lookup is counted
    // too. The first client to connect takes it from 0 to 1.
    setIntegerParam(Connects, connects + 1);
    return asynPortDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
}

asynStatus TestPort::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    // A refused write returns before the base class stores anything, so COUNT keeps its old value:
    // -1 fails, 0 passes. setIntegerParam does not go through this check.
    if (pasynUser->reason == Count && value < 0) {
        asynSetErrorMessage(pasynUser, "negative counts are refused");
        return asynError;
    }
    return asynPortDriver::writeInt32(pasynUser, value);
}

asynStatus TestPort::readEnum(asynUser *pasynUser, char *strings[], int values[], int severities[],
                              size_t nElements, size_t *nIn)
{
    if (pasynUser->reason != Mode)
        return asynPortDriver::readEnum(pasynUser, strings, values, severities, nElements, nIn);
    static const char *const names[] = {"Off", "On", "Auto mode"};
    // The values are not positions: the choice at index 2 has value 5.
    static const int codes[] = {0, 1, 5};
    size_t n = 0;
    // Stops at the caller's room: with nElements 2 it gives Off and On and reports 2.
    for (; n < 3 && n < nElements; ++n) {
        // The heap copy passes to the caller, who has to free it.
        strings[n] = epicsStrDup(names[n]);
        values[n] = codes[n];
        severities[n] = 0;
    }
    *nIn = n;
    return asynSuccess;
}

namespace {

const iocshArg createArg0 = {"NAME", iocshArgString};
const iocshArg *const createArgs[] = {&createArg0};
const iocshFuncDef createDef = {"testPortCreate", 1, createArgs};
void createCall(const iocshArgBuf *args)
{
    if (!args[0].sval) {
        fprintf(stderr, "testPortCreate: no name\n");
        iocshSetError(1);
        return;
    }
    // Ports live as long as the process, as in an IOC.
    new TestPort(args[0].sval);
}

const iocshArg laterArg0 = {"PORT", iocshArgString};
const iocshArg laterArg1 = {"VALUE", iocshArgInt};
const iocshArg laterArg2 = {"SECONDS", iocshArgDouble};
const iocshArg *const laterArgs[] = {&laterArg0, &laterArg1, &laterArg2};
const iocshFuncDef laterDef = {"testPortSetLater", 3, laterArgs};
void laterCall(const iocshArgBuf *args)
{
    // dynamic_cast turns null into null, so an unknown name and a port of another class end in the
    // same error.
    auto *port = dynamic_cast<TestPort *>(findAsynPortDriver(args[0].sval));
    if (!port) {
        fprintf(stderr, "testPortSetLater: no test port\n");
        iocshSetError(1);
        return;
    }
    int value = args[1].ival;
    double seconds = args[2].dval;
    // The thread outlives this call, so it captures copies and not args. It sleeps before it takes
    // the lock, which leaves the port usable during the delay.
    std::thread([port, value, seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        port->lock();
        port->setIntegerParam(port->Count, value);
        port->callParamCallbacks();
        port->unlock();
    }).detach();
}

void printAtExit(void *arg)
{
    printf("%s\n", static_cast<const char *>(arg));
    fflush(stdout);
    free(arg);
}

const iocshArg atExitArg0 = {"TEXT", iocshArgString};
const iocshArg *const atExitArgs[] = {&atExitArg0};
const iocshFuncDef atExitDef = {"testAtExit", 1, atExitArgs};
void atExitCall(const iocshArgBuf *args)
{
    // The handler runs long after this call, so it gets its own copy of the text, which
    // printAtExit frees. A missing TEXT prints an empty line.
    epicsAtExit(printAtExit, epicsStrDup(args[0].sval ? args[0].sval : ""));
}

const iocshArg failArg0 = {"TEXT", iocshArgString};
const iocshArg *const failArgs[] = {&failArg0};
const iocshFuncDef failDef = {"testFail", 1, failArgs};
void failCall(const iocshArgBuf *args)
{
    fprintf(stderr, "%s\n", args[0].sval ? args[0].sval : "testFail");
    iocshSetError(1);
}

void testPortRegister(void)
{
    iocshRegister(&createDef, createCall);
    iocshRegister(&laterDef, laterCall);
    iocshRegister(&atExitDef, atExitCall);
    iocshRegister(&failDef, failCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(testPortRegister);
}
