// fileConfig PORT QUEUE_SIZE DRIVER_PORT: a file port on a driver's frames.
#include <cstdio>
#include <string>

#include <epicsExport.h>
#include <iocsh.h>

#include "filePort.h"

namespace {

const iocshArg fileConfigArg0 = {"port", iocshArgString};
const iocshArg fileConfigArg1 = {"queue size", iocshArgInt};
const iocshArg fileConfigArg2 = {"driver port", iocshArgString};
const iocshArg *const fileConfigArgs[] = {&fileConfigArg0, &fileConfigArg1, &fileConfigArg2};
const iocshFuncDef fileConfigDef = {"fileConfig", 3, fileConfigArgs};

void fileConfigCall(const iocshArgBuf *args)
{
    std::string error;
    if (!FilePort::create(args[0].sval, args[1].ival, args[2].sval, &error)) {
        fprintf(stderr, "fileConfig: %s\n", error.c_str());
        iocshSetError(1);
    }
}

void fileRegister() { iocshRegister(&fileConfigDef, fileConfigCall); }

} // namespace

extern "C" {
epicsExportRegistrar(fileRegister);
}
