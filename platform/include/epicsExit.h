// Process exit handlers.
//
// Handlers run once each, in reverse order of registration, when the process ends
// through epicsExit() (the shell's `exit`, the end of its input) or on SIGINT or
// SIGTERM once epicsExitInstallSignalHandlers() has been called.
#pragma once

typedef void (*epicsExitFunc)(void *arg);

int epicsAtExit3(epicsExitFunc func, void *arg, const char *name);
#define epicsAtExit(func, arg) epicsAtExit3((func), (arg), #func)

// Runs the handlers that have not run yet, without ending the process.
void epicsExitCallAtExits(void);
// Runs the handlers, then ends the process with `status`.
[[noreturn]] void epicsExit(int status);
// SIGINT and SIGTERM run the handlers on a dedicated thread, then end the process.
void epicsExitInstallSignalHandlers(void);
