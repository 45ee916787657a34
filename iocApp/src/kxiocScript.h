// kxioc's script runner: every command line goes to EPICS base's IOC shell
// (iocshRun), which parses it, expands its macros, redirects its output and
// calls the command; the runner reads the lines, echoes them, follows "< file"
// includes, keeps "on error" and ends the IOC at "exit". Running one line at a
// time is what tells the runner whether each command failed, which base's own
// script loop keeps to itself unless it stops there.
#pragma once
#include <cstdio>

struct KxiocScriptOptions {
    bool stopOnError = false; // -x, or "on error break" in the script
    bool echo = true;         // echo the lines (not "#-" comments) before they run
};

struct KxiocScriptResult {
    int failures = 0;           // lines that failed
    bool exitRequested = false; // an "exit" line was reached
};

// Runs the lines of `fp` (`source` names it in messages) to the end, to "exit",
// or, when stopping on error, to the first failure.
KxiocScriptResult kxiocRunScript(FILE *fp, const char *source, const KxiocScriptOptions &options);
// Opens and runs a script file; a file that cannot be opened is one failure.
KxiocScriptResult kxiocRunScriptFile(const char *pathname, const KxiocScriptOptions &options);
