// kxioc: the IOC executable. Registers every linked command, runs a start-up
// script and then, at a terminal, takes commands until `exit` or end of input.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "epicsExit.h"
#include "epicsExport.h"
#include "iocsh.h"

namespace {

const char kUsage[] =
    "Usage: kxioc [options] [script]\n"
    "Runs the script, then reads commands while standard input is a terminal.\n"
    "Without a script, reads commands from standard input until its end.\n"
    "\n"
    "Options:\n"
    "  -x      stop at the first failing command and exit with status 1\n"
    "  -q      do not echo the lines of the script\n"
    "  --help  show this text\n"
    "\n"
    "The exit status is 0 when every command succeeded, 1 when one failed,\n"
    "2 for a wrong command line.\n";

} // namespace

int main(int argc, char *argv[])
{
    iocshOptions options;
    const char *script = nullptr;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!optionsDone && std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!optionsDone && std::strcmp(arg, "--") == 0) {
            optionsDone = true;
        } else if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
            // Single-letter options, also run together as in -xq.
            for (const char *letter = arg + 1; *letter; ++letter) {
                if (*letter == 'x') {
                    options.stopOnError = true;
                } else if (*letter == 'q') {
                    options.echo = false;
                } else {
                    std::fprintf(stderr, "kxioc: unknown option %s (kxioc --help)\n", arg);
                    return 2;
                }
            }
        } else if (script == nullptr) {
            script = arg;
        } else {
            std::fprintf(stderr, "kxioc: only one script may be given, not also %s\n", arg);
            return 2;
        }
    }

    epicsRunRegistrars();
    epicsExitInstallSignalHandlers();

    const bool terminal = isatty(STDIN_FILENO) == 1;
    int failed = 0;
    if (script) {
        failed = iocshRun(script, options);
        if ((failed && options.stopOnError) || iocshExitRequested() || !terminal)
            epicsExit(failed ? 1 : 0);
    }
    iocshOptions input = options;
    input.prompt = terminal;
    if (terminal)
        input.echo = false;
    if (iocshRun(nullptr, input) != 0)
        failed = 1;
    epicsExit(failed ? 1 : 0);
}
