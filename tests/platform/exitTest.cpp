// Exit handlers: once each, newest first, on epicsExit and on SIGINT/SIGTERM.
// Process endings run in forked children that report through a pipe.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "epicsExit.h"

namespace {

int gReportFd = -1;

void report(void *arg)
{
    const char *name = static_cast<const char *>(arg);
    ssize_t n = write(gReportFd, name, strlen(name));
    (void)n;
}

struct ChildResult {
    std::string output; // what the handlers reported, in order
    int status;         // from waitpid
};

// Runs `body` in a child with handlers "a", "b", "c" registered in that order;
// `signo` non-zero: the parent sends it once the child is ready.
template <typename Body>
ChildResult runChild(Body body, int signo)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {"pipe failed", -1};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gReportFd = fds[1];
        epicsAtExit3(report, const_cast<char *>("a"), "a");
        epicsAtExit3(report, const_cast<char *>("b"), "b");
        epicsAtExit3(report, const_cast<char *>("c"), "c");
        body();
        _exit(99); // body did not end the process
    }
    close(fds[1]);
    ChildResult result{"", 0};
    char buf[64];
    if (signo) {
        // The child says "R" once it waits for the signal.
        ssize_t n = read(fds[0], buf, 1);
        if (n == 1 && buf[0] == 'R')
            kill(pid, signo);
    }
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        result.output.append(buf, n);
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

TEST(ExitTest, EpicsExitRunsHandlersNewestFirstThenEnds)
{
    ChildResult r = runChild([] { epicsExit(3); }, 0);
    EXPECT_EQ("cba", r.output);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(3, WEXITSTATUS(r.status));
}

TEST(ExitTest, HandlersRunOnceEvenWhenCalledAgain)
{
    ChildResult r = runChild(
        [] {
            epicsExitCallAtExits();
            epicsExitCallAtExits();
            epicsExit(0);
        },
        0);
    EXPECT_EQ("cba", r.output);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(0, WEXITSTATUS(r.status));
}

// ThreadSanitizer runs a program's signal handler only once the thread that took
// the signal leaves a call it watches. The signal may go to the thread that waits
// in read() for the handler's byte, which the kernel restarts: the handler never runs.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER()                                                             \
    GTEST_SKIP() << "cannot run under ThreadSanitizer: it holds a signal back while the thread "  \
                    "that took it waits in read()"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

TEST(ExitTest, SignalsRunTheHandlersOutsideTheSignalHandler)
{
    SKIP_UNDER_THREAD_SANITIZER();
    for (int signo : {SIGTERM, SIGINT}) {
        ChildResult r = runChild(
            [] {
                epicsExitInstallSignalHandlers();
                ssize_t n = write(gReportFd, "R", 1);
                (void)n;
                for (;;)
                    pause();
            },
            signo);
        EXPECT_EQ("cba", r.output) << strsignal(signo);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << strsignal(signo);
        EXPECT_EQ(signo, WTERMSIG(r.status)) << "ends by the signal it received";
    }
}

// A handler that takes a lock a signal handler could never take safely: it only
// works when it runs on a normal thread.
void lockingHandler(void *)
{
    static std::mutex m;
    std::lock_guard<std::mutex> guard(m);
    std::vector<int> grow(1000, 1); // allocation, forbidden in a signal handler
    ssize_t n = write(gReportFd, "L", 1);
    (void)n;
}

TEST(ExitTest, HandlerMayLockAndAllocateOnSignal)
{
    SKIP_UNDER_THREAD_SANITIZER();
    ChildResult r = runChild(
        [] {
            epicsAtExit(lockingHandler, nullptr);
            epicsExitInstallSignalHandlers();
            ssize_t n = write(gReportFd, "R", 1);
            (void)n;
            for (;;)
                pause();
        },
        SIGTERM);
    EXPECT_EQ("Lcba", r.output);
}

} // namespace
