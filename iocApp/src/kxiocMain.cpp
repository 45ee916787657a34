// kxioc: an EPICS IOC in the manner of base's softIoc. It loads its own
// database definition (carried in the executable), registers the record types,
// device support and every linked command, runs a start-up script and then, at
// a terminal, base's interactive shell until `exit` or end of input.
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "asDbLib.h"
#include "dbAccess.h"
#include "epicsExit.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "kxiocScript.h"
#include "kxConsole.h"

extern "C" int kxioc_registerRecordDeviceDriver(struct dbBase *pdbbase);
extern "C" const char kxioc_dbdText[];

namespace {

const char kUsage[] =
    "Usage: kxioc [options] [script]\n"
    "An EPICS IOC: runs the script, then base's IOC shell while standard input is a\n"
    "terminal. Without a script, reads commands from standard input until its end.\n"
    "\n"
    "Options:\n"
    "  -x      stop at the first failing command and exit with status 1\n"
    "  -q      do not echo the lines of the script\n"
    "  --help  show this text\n"
    "\n"
    "Access security: unless the script names a file (asSetFilename), any client may\n"
    "write the settings and none the read-back records (group KX_READONLY).\n"
    "\n"
    "The exit status is 0 when every command of the script succeeded, 1 when one\n"
    "failed, 2 for a wrong command line. SIGINT and SIGTERM run the exit handlers\n"
    "and end the IOC by that signal.\n";

struct termios gTerminal;
bool gHaveTerminal = false;

// Held by whichever stops the IOC first, the main thread at the end of its
// input or the signal thread, so that the other waits instead of ending the
// process while the exit handlers run. Never destroyed: the process ends
// with it held.
std::mutex &stopMutex()
{
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

[[noreturn]] void stopIoc(int status)
{
    stopMutex().lock();
    epicsExit(status);
    std::exit(status);
}

// SIGINT and SIGTERM stay blocked in every thread (base's included, which
// inherit the mask); this thread alone takes them, runs the exit handlers
// outside any signal handler, and then ends the process by the same signal.
void watchSignals(sigset_t signals)
{
    int sig = 0;
    if (sigwait(&signals, &sig) != 0)
        return;
    stopMutex().lock();
    if (gHaveTerminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &gTerminal);
    epicsExitCallAtExits();
    std::fflush(stdout);
    std::fflush(stderr);
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// glibc keeps, for reuse, what the clients of base's Channel Access and
// pvAccess servers leave behind, and both servers run threads of their own for
// every client: each such thread may get a malloc arena of its own (up to
// eight per core), every large buffer freed raises the size below which
// memory comes from those arenas and stays there (malloc_trim does not give
// back the top of their heaps), and the stacks of ended threads are cached up
// to 40 MB. With clients that come and go, the IOC then holds what its
// busiest moment needed, never what is connected now (bench/records/
// clientChurn.py; docs/benchmarks.md). These glibc settings bound it; any the
// environment already gives (GLIBC_TUNABLES, MALLOC_ARENA_MAX,
// MALLOC_TRIM_THRESHOLD_) is left as it is. glibc reads them only as a process
// starts, so kxioc starts itself again once with them.
struct MemoryTunable {
    const char *tunable;
    const char *variable; // glibc's older name for it, or null
    const char *value;
};
const MemoryTunable kMemoryTunables[] = {
    {"glibc.malloc.arena_max", "MALLOC_ARENA_MAX", "4"},
    // Fixed, which also keeps large blocks out of the arenas.
    {"glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_", "131072"},
    {"glibc.pthread.stack_cache_size", nullptr, "0"},
};

void applyMemoryDefaults(char *argv[])
{
    const char *current = std::getenv("GLIBC_TUNABLES");
    std::string tunables = current ? current : "";
    bool added = false;
    for (const MemoryTunable &t : kMemoryTunables) {
        if (tunables.find(t.tunable) != std::string::npos || (t.variable && std::getenv(t.variable)))
            continue;
        tunables += std::string(tunables.empty() ? "" : ":") + t.tunable + "=" + t.value;
        added = true;
    }
    if (!added)
        return;
    setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    execv("/proc/self/exe", argv);
    kxConsoleError("kxioc", nullptr, "cannot start again with its memory settings (%s); running without them",
                   std::strerror(errno));
}

// dbLoadDatabase reads files: the definition built into the executable goes
// through an anonymous in-memory one.
bool loadDatabaseDefinition()
{
    const int fd = memfd_create("kxioc.dbd", MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("kxioc: memfd_create");
        return false;
    }
    const size_t size = std::strlen(kxioc_dbdText);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, kxioc_dbdText + done, size - done);
        if (n <= 0) {
            std::perror("kxioc: writing the database definition");
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const bool ok = dbLoadDatabase(path.c_str(), nullptr, nullptr) == 0;
    close(fd);
    if (!ok)
        kxConsoleError("kxioc", nullptr, "cannot load its database definition");
    return ok;
}

// Access security when the script sets none (its own asSetFilename replaces
// this): everyone may read and write, except the read-back records, which the
// device support puts in KX_READONLY; without a loaded configuration base
// checks nothing and such a record would take any put.
const char kDefaultAccessSecurity[] =
    "ASG(DEFAULT) {\n"
    "    RULE(1, READ)\n"
    "    RULE(1, WRITE)\n"
    "}\n"
    "ASG(KX_READONLY) {\n"
    "    RULE(1, READ)\n"
    "}\n";

// Base reads the configuration from a file, at iocInit and at every asInit
// after it: an in-memory one that stays open for the process's life.
bool setDefaultAccessSecurity()
{
    const int fd = memfd_create("kxioc.acf", MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("kxioc: memfd_create");
        return false;
    }
    const size_t size = sizeof kDefaultAccessSecurity - 1;
    if (write(fd, kDefaultAccessSecurity, size) != static_cast<ssize_t>(size)) {
        std::perror("kxioc: writing the default access security");
        close(fd);
        return false;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    asSetFilename(path.c_str());
    return true;
}

// Base 7.0.3.1's asInit after iocInit never returns: it stops the task that
// serves the configuration's inputs by joining a thread that loops forever.
// The shell that ran it hangs, the file is never read again and the old rules
// stay. The command is kept for its one use that works, before iocInit.
const iocshFuncDef kAsInitDef = {"asInit", 0, nullptr};
void asInitCall(const iocshArgBuf *)
{
    if (interruptAccept) {
        std::fprintf(epicsGetStderr(), "asInit: access security cannot be reloaded while the IOC runs (base "
                                       "7.0.3.1's reload never returns and keeps the old rules); restart the "
                                       "IOC to load a changed file\n");
        iocshSetError(1);
        return;
    }
    iocshSetError(asInit());
}

} // namespace

int main(int argc, char *argv[])
{
    applyMemoryDefaults(argv);

    // Standard output is fully buffered when it is a pipe or a file (a process
    // supervisor, a log): a line printed by the driver's threads while the
    // shell waits for input would stay in the buffer until the next command,
    // and come out after error lines printed later.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Before any thread exists, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    KxiocScriptOptions options;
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
                    kxConsoleError("kxioc", nullptr, "unknown option %s (kxioc --help)", arg);
                    return 2;
                }
            }
        } else if (script == nullptr) {
            script = arg;
        } else {
            kxConsoleError("kxioc", nullptr, "only one script may be given, not also %s", arg);
            return 2;
        }
    }

    const bool terminal = isatty(STDIN_FILENO) == 1;
    gHaveTerminal = terminal && tcgetattr(STDIN_FILENO, &gTerminal) == 0;
    std::thread(watchSignals, signals).detach();

    if (!loadDatabaseDefinition())
        stopIoc(1);
    kxioc_registerRecordDeviceDriver(pdbbase);
    if (!setDefaultAccessSecurity())
        stopIoc(1);
    // After registerRecordDeviceDriver, which registers base's own.
    iocshRegister(&kAsInitDef, asInitCall);

    int failed = 0;
    if (script) {
        const KxiocScriptResult result = kxiocRunScriptFile(script, options);
        failed = result.failures != 0;
        if ((failed && options.stopOnError) || result.exitRequested || !terminal)
            stopIoc(failed ? 1 : 0);
    }
    if (terminal) {
        std::fflush(stdout);
        iocsh(nullptr);
    } else {
        const KxiocScriptResult result = kxiocRunScript(stdin, "stdin", options);
        failed = result.failures != 0;
    }
    stopIoc(failed ? 1 : 0);
}
