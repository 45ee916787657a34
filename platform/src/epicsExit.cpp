// Exit handlers and the signals that run them.
#include "epicsExit.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ExitHandler {
    epicsExitFunc func;
    void *arg;
    std::string name;
};

// Never destroyed: handlers may be run by a signal while statics are torn down.
struct ExitState {
    std::mutex mutex;
    std::vector<ExitHandler> handlers; // protected by mutex
    std::mutex exitMutex;              // held by the one thread that ends the process
    int signalPipe[2] = {-1, -1};
};

// True on the thread that is ending the process, so that a handler calling
// epicsExit does not wait for itself.
thread_local bool tInExit = false;

ExitState &state()
{
    static ExitState *s = new ExitState;
    return *s;
}

// Only async-signal-safe work here: the handlers themselves run on the watcher
// thread, which may take locks and print.
void onSignal(int signo)
{
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = write(state().signalPipe[1], &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

void watchSignals()
{
    unsigned char byte = 0;
    for (;;) {
        ssize_t n = read(state().signalPipe[0], &byte, 1);
        if (n == 1)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
    int signo = byte;
    std::unique_lock<std::mutex> exiting(state().exitMutex, std::try_to_lock);
    if (!exiting.owns_lock())
        return; // another thread is already ending the process
    tInExit = true;
    epicsExitCallAtExits();
    fflush(stdout);
    fflush(stderr);
    // End the way the signal would have, so the parent sees which one it was.
    signal(signo, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
    _exit(128 + signo);
}

} // namespace

int epicsAtExit3(epicsExitFunc func, void *arg, const char *name)
{
    if (!func)
        return -1;
    std::lock_guard<std::mutex> guard(state().mutex);
    state().handlers.push_back(ExitHandler{func, arg, name ? name : ""});
    return 0;
}

void epicsExitCallAtExits(void)
{
    // Each handler is taken off the list before it runs, so it runs once even when
    // several threads get here, and a handler may register another.
    for (;;) {
        ExitHandler handler;
        {
            std::lock_guard<std::mutex> guard(state().mutex);
            if (state().handlers.empty())
                return;
            handler = std::move(state().handlers.back());
            state().handlers.pop_back();
        }
        handler.func(handler.arg);
    }
}

void epicsExit(int status)
{
    if (tInExit) {
        // A handler called epicsExit: finish the remaining handlers and end here.
        epicsExitCallAtExits();
        _exit(status);
    }
    tInExit = true;
    // A second thread that tries to end the process waits for the first to finish.
    state().exitMutex.lock();
    epicsExitCallAtExits();
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

void epicsExitInstallSignalHandlers(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        ExitState &s = state();
        if (pipe(s.signalPipe) != 0) {
            perror("epicsExitInstallSignalHandlers: pipe");
            return;
        }
        std::thread(watchSignals).detach();
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    });
}
