// Shell commands of the file port:
//   fileConfig PORT QUEUE_SIZE DRIVER_PORT   a file port on a driver's frames
//   fileCaptureWait PORT [TIMEOUT]           waits for its capture to end (default
//                                            10 s) and prints how it went; fails
//                                            on a timeout or a failed write
#include <cstdio>
#include <cstdlib>
#include <string>

#include <epicsExport.h>
#include <iocsh.h>

#include "filePort.h"

namespace {

// The argument tables and definitions are objects of static lifetime because iocsh keeps pointers
// to them after registration.
const iocshArg fileConfigArg0 = {"port", iocshArgString};
const iocshArg fileConfigArg1 = {"queue size", iocshArgInt};
const iocshArg fileConfigArg2 = {"driver port", iocshArgString};
const iocshArg *const fileConfigArgs[] = {&fileConfigArg0, &fileConfigArg1, &fileConfigArg2};
// The count has to match the length of the argument table, here 3.
const iocshFuncDef fileConfigDef = {"fileConfig", 3, fileConfigArgs};

void fileConfigCall(const iocshArgBuf *args)
{
    std::string error;
    // The returned pointer is only tested: a created port stays alive without an owner here.
    if (!FilePort::create(args[0].sval, args[1].ival, args[2].sval, &error)) {
        fprintf(stderr, "fileConfig: %s\n", error.c_str());
        // Marks the command as failed, so that a startup script's "on error" setting can act on
        // it.
        iocshSetError(1);
    }
}

const iocshArg fileCaptureWaitArg0 = {"port", iocshArgString};
// A string and not a double, so that an omitted timeout can be told from an explicit 0.
const iocshArg fileCaptureWaitArg1 = {"timeout", iocshArgString};
const iocshArg *const fileCaptureWaitArgs[] = {&fileCaptureWaitArg0, &fileCaptureWaitArg1};
const iocshFuncDef fileCaptureWaitDef = {"fileCaptureWait", 2, fileCaptureWaitArgs};

void fileCaptureWaitCall(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    // A port of another kind gives null through the dynamic_cast, and an omitted name is not
    // looked up at all.
    FilePort *port = name ? dynamic_cast<FilePort *>(findAsynPortDriver(name)) : nullptr;
    if (!port) {
        fprintf(stderr, "fileCaptureWait: %s is no file port\n", name ? name : "(none)");
        iocshSetError(1);
        return;
    }
    double timeout = 10.0;
    if (args[1].sval && *args[1].sval) {
        char *end = nullptr;
        timeout = strtod(args[1].sval, &end);
        // Refuses text left after the number ("5s"), negative values and NaN, which fails every
        // comparison and so needs the negated form. 0 is accepted and checks once without waiting.
        if (*end || !(timeout >= 0.0)) {
            fprintf(stderr, "fileCaptureWait: timeout %s is no number of seconds\n", args[1].sval);
            iocshSetError(1);
            return;
        }
    }
    bool ok = false;
    std::string message;
    if (!port->waitCapture(timeout, &ok, &message)) {
        fprintf(stderr, "fileCaptureWait: %s still captures after %g s\n", name, timeout);
        iocshSetError(1);
        return;
    }
    printf("%s: %s\n", name, message.c_str());
    if (!ok)
        iocshSetError(1);
}

void fileRegister()
{
    iocshRegister(&fileConfigDef, fileConfigCall);
    iocshRegister(&fileCaptureWaitDef, fileCaptureWaitCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(fileRegister);
}
