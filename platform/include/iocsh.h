// IOC shell: command registration and script execution.
#pragma once
#include <cstdio>

typedef enum {
    iocshArgInt,
    iocshArgDouble,
    iocshArgString
} iocshArgType;

typedef union iocshArgBuf {
    int ival;
    double dval;
    char *sval; // null when the argument was not given
} iocshArgBuf;

typedef struct iocshArg {
    const char *name;
    iocshArgType type;
} iocshArg;

typedef struct iocshFuncDef {
    const char *name;
    int nargs;
    const iocshArg *const *arg;
    const char *usage; // optional help text
} iocshFuncDef;

typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);

// A command reports a failure with iocshSetError(); the shell then counts the
// command as failed (and stops, in stop-on-error mode). Passing 0 clears it.
void iocshSetError(int err);
int iocshGetError(void);

struct iocshOptions {
    bool stopOnError = false;
    bool echo = true;      // echo script lines as they run
    bool prompt = false;   // show a prompt before each line read
};

// Runs the commands of `pathname` (stdin when null) to their end or to `exit`.
// Returns 0 when every command succeeded, else non-zero.
int iocshRun(const char *pathname, const iocshOptions &options);
// Runs a single command line.
int iocshCmd(const char *cmd);
// Non-zero once the `exit` command has run in this thread's shell; the runs in
// progress then return, and the caller decides how the process ends.
int iocshExitRequested(void);
