// One way to speak to the IOC's console, for every layer: each line reads
// "source: port: text" ("source: text" without a port) and goes out in one write
// with its line end added.
//
// kxConsoleError (errors and warnings) writes to the shell's standard error
// (epicsStderr, which follows iocsh's "2> file" redirection) at once and hands
// the line to base's errlog, whose listeners (an IOC log server started with
// iocLogInit, errlogAddListener) receive it; errlog's own console copy is left
// out, so the line is never printed twice nor late. kxConsoleInfo (what a command
// reports, progress) writes to the shell's standard output (epicsStdout, which
// follows "> file").
//
// Any thread, any lock: neither waits for anything but the write.
#pragma once
#include "compilerDependencies.h"

void kxConsoleError(const char *source, const char *port, const char *format, ...) EPICS_PRINTF_STYLE(3, 4);
void kxConsoleInfo(const char *source, const char *port, const char *format, ...) EPICS_PRINTF_STYLE(3, 4);
