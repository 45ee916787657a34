// kxioc as a child process: scripts drive a test port through the param
// commands, and the exit status, standard output and standard error are what
// a test harness or an operator would see. kxiocTest is kxioc with the test
// port's commands (testPort.cpp) linked in.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "shellTestSupport.h"
#include "testSupport.h"

namespace {

using kxtest::readFile;
using shelltest::lineCount;

// A child that hangs is ended by this alarm (it survives exec), so a broken
// shell fails its test instead of stalling the suite.
constexpr unsigned kChildAlarmSeconds = 60;

struct Result {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// What base's iocInit prints on the error stream whatever the script: its
// progress, the CA server's note that a namespace with only loopback has no
// broadcast address to beacon to, and its warnings that another IOC (one of
// the tests running beside this one) already holds the Channel Access port.
std::string withoutBaseNotes(const std::string &err)
{
    static const char *const notes[] = {"Starting iocInit", "iocRun: All initialization complete",
                                        "Warning: RSRV has empty beacon address list"};
    static const char casWarning[] = "cas warning: ";
    std::istringstream in(err);
    std::string line, kept;
    while (std::getline(in, line)) {
        bool note = line.compare(0, sizeof casWarning - 1, casWarning) == 0;
        for (const char *n : notes)
            note = note || line == n;
        if (!note)
            kept += line + "\n";
    }
    return kept;
}

int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : -1;
}

[[noreturn]] void execChild(const std::vector<std::string> &argv)
{
    alarm(kChildAlarmSeconds);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Starts argv with its standard input and output on pipes: *toChild is the end
// its input is written to, *fromChild the end its output is read from.
pid_t startPiped(const std::vector<std::string> &argv, int *toChild, int *fromChild)
{
    int in[2], out[2];
    if (pipe(in) != 0)
        return -1;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execChild(argv);
    }
    close(in[0]);
    close(out[1]);
    *toChild = in[1];
    *fromChild = out[0];
    return pid;
}

// Each of `lines` appears in `text` as a whole line, in this order.
::testing::AssertionResult hasLinesInOrder(const std::string &text, const std::vector<std::string> &lines)
{
    size_t from = 0;
    const std::string padded = "\n" + text;
    for (const std::string &line : lines) {
        size_t at = padded.find("\n" + line + "\n", from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "no line \"" << line << "\" (in order) in:\n" << text;
        from = at + line.size() + 1;
    }
    return ::testing::AssertionSuccess();
}

class KxiocTest : public ::testing::Test {
protected:
    std::string file(const std::string &name, const std::string &text) { return mDir.write(name, text); }

    // Runs the executable with `args`, standard input read from `input`.
    Result run(const char *exe, const std::vector<std::string> &args, const std::string &input = "")
    {
        const std::string in = file("stdin", input);
        const std::string out = mDir.file("stdout"), err = mDir.file("stderr");
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            int fdIn = open(in.c_str(), O_RDONLY);
            int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fdIn < 0 || fdOut < 0 || fdErr < 0 || dup2(fdIn, 0) < 0 || dup2(fdOut, 1) < 0 || dup2(fdErr, 2) < 0)
                _exit(126);
            execChild(argv);
        }
        int waitStatus = 0;
        waitpid(pid, &waitStatus, 0);
        return Result{statusOf(waitStatus), readFile(out), readFile(err)};
    }
    Result runScript(const std::string &text, const std::vector<std::string> &options = {"-x", "-q"})
    {
        std::vector<std::string> args = options;
        args.push_back(file("st.cmd", text));
        return run(KXIOC_TEST_EXE, args);
    }

    kxtest::TempDir mDir{"kxiocProcessTest"};
};

TEST_F(KxiocTest, ScriptDrivesTheTestPortThroughTheParamCommands)
{
    Result result = run(KXIOC_TEST_EXE, {"-x", "-q", KX_SHELL_TEST_DATA "/params.cmd"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutBaseNotes(result.err), "");
    EXPECT_TRUE(hasLinesInOrder(result.out, {
                                                "COUNT = 0",
                                                "COUNT = 42",
                                                "BIG = -9007199254740993",
                                                "BIG = -1",
                                                "GAIN = 0.1",
                                                "GAIN = 1e-07",
                                                "GAIN = 0.30000000000000004",
                                                "GAIN = 100",
                                                "GAIN = 1e+22",
                                                "LABEL = two words",
                                                "LABEL = ",
                                                "0 = Off",
                                                "1 = On",
                                                "5 = Auto mode",
                                                "COUNT = 7",
                                                // One connection per parameter used, this one included:
                                                // the shell keeps its clients as records do.
                                                "CONNECTS = 6",
                                            }));
    // paramList: every parameter with index, name, type and value.
    for (const char *pattern : {"COUNT", "asynParamInt32", "UNSET", "undefined", "\"\"", "BLOB"})
        EXPECT_NE(result.out.find(pattern), std::string::npos) << pattern << " in\n" << result.out;
}

TEST_F(KxiocTest, FailingCommandsPrintOneErrorLineAndStopTheScript)
{
    struct Case {
        const char *line;
        const char *error; // part of the one line on stderr
    };
    const Case cases[] = {
        {"nosuch 1", "Command nosuch not found."},
        {"paramGet NOPE COUNT", "paramGet: unknown port \"NOPE\""},
        {"paramGet T NOSUCH", "paramGet: cannot connect to parameter \"NOSUCH\""},
        {"paramGet T", "paramGet: needs a port and a parameter name"},
        {"paramGet T UNSET", "paramGet: UNSET is undefined"},
        {"paramGet T BLOB", "paramGet: BLOB is of type asynParamGenericPointer"},
        {"paramSet T BLOB 1", "paramSet: BLOB is of type asynParamGenericPointer"},
        {"paramSet T COUNT", "paramSet: no value given for COUNT"},
        {"paramSet T COUNT abc", "paramSet: \"abc\" is not a valid asynParamInt32 value for COUNT"},
        {"paramSet T COUNT 1.0", "\"1.0\" is not a valid asynParamInt32 value"},
        {"paramSet T COUNT 0x100000000", "is not a valid asynParamInt32 value"},
        {"paramSet T BIG 9223372036854775808", "is not a valid asynParamInt64 value"},
        {"paramSet T GAIN 1e999", "is not a valid asynParamFloat64 value"},
        {"paramSet T GAIN 0.5x", "is not a valid asynParamFloat64 value"},
        {"paramSet T COUNT -1", "paramSet: writing COUNT failed: asynError: negative counts are refused"},
        {"paramChoices T COUNT", "paramChoices: reading the choices of COUNT failed: asynError"},
        {"paramWait T COUNT 5 0.1", "paramWait: COUNT did not become 5 within 0.1 s (last value: 0)"},
        {"paramWait T UNSET 1.5 0", "UNSET did not become 1.5 within 0 s (last value: undefined)"},
        {"paramWait T COUNT 5", "paramWait: needs a timeout in seconds"},
        {"paramWait T COUNT 5 -1", "paramWait: needs a timeout in seconds, not \"-1\""},
        {"paramList NOPE", "paramList: unknown port \"NOPE\""},
        {"paramList", "paramList: no port given"},
        {"imageArrayConfig IMG 0 T", "imageArrayConfig: queue size must be positive, not 0"},
        {"imageArrayConfig IMG -1 T", "imageArrayConfig: queue size must be positive, not -1"},
        {"imageArrayConfig IMG 2 T", "imageArrayConfig: port T publishes no frames (NDARRAY_DATA)"},
        {"roiConfig R 0 T", "roiConfig: queue size must be positive, not 0"},
        {"roiConfig R 2 T", "roiConfig: port T publishes no frames (NDARRAY_DATA)"},
        {"statsConfig S 2", "statsConfig: needs a port name and the source port"},
        {"statsConfig S 2 T", "statsConfig: port T publishes no frames (NDARRAY_DATA)"},
        {"asynReport 1 NOPE", "asynReport: unknown port \"NOPE\""},
        {"asynSetTraceMask NOPE 0 1", "asynSetTraceMask: unknown port \"NOPE\""},
        {"asynSetTraceMask T 0 all", "Illegal integer 'all'"},
        {"iocInit\niocInit", "iocBuild: IOC can only be initialized from uninitialized or stopped state"},
        {"testFail \"refused by the command\"", "refused by the command"},
        {"< missing.cmd", "cannot open \"missing.cmd\""},
        {"on error stop", "st.cmd line 2: kxioc takes \"on error break\" or \"on error continue\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Result result = runScript(std::string("testPortCreate T\n") + c.line + "\nparamGet T CONNECTS\n");
        const std::string err = withoutBaseNotes(result.err);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(result.out.find("CONNECTS ="), std::string::npos) << "ran on after the failure";
    }
    // A refused port is not made at all.
    Result refused = runScript("testPortCreate T\non error continue\nimageArrayConfig IMG 0 T\nasynReport 1 IMG\n");
    EXPECT_NE(refused.err.find("asynReport: unknown port \"IMG\""), std::string::npos) << refused.err;
}

TEST_F(KxiocTest, ExitStatusTellsWhetherEveryCommandSucceeded)
{
    const std::string failing = "testPortCreate T\nnosuch\nparamGet T COUNT\n";
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string script;
        int status;
        bool ranOn; // "COUNT = 0" printed after the failing line
    };
    const Case cases[] = {
        {"clean script", {"-x"}, "testPortCreate T\nparamGet T COUNT\n", 0, true},
        {"failure without -x", {}, failing, 1, true},
        {"failure with -x", {"-x"}, failing, 1, false},
        {"failure with -qx", {"-qx"}, failing, 1, false},
        {"exit before the failure", {"-x"}, "testPortCreate T\nparamGet T COUNT\nexit\nnosuch\n", 0, true},
        {"on error break in the script", {}, "on error break\n" + failing, 1, false},
        {"on error continue after -x", {"-x"}, "on error continue\n" + failing, 1, true},
        {"failure in an included script", {"-x"}, "< " + file("inner.cmd", "nosuch\n") + "\nparamGet T COUNT\n", 1,
         false},
        {"exit in an included script", {}, "testPortCreate T\n< " + file("end.cmd", "exit\n") + "\nparamGet T COUNT\n",
         0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runScript(c.script, c.options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out.find("COUNT = 0") != std::string::npos, c.ranOn) << result.out;
    }

    Result missing = run(KXIOC_TEST_EXE, {"-x", mDir.path() + "/missing.cmd"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST_F(KxiocTest, ScriptLinesAreEchoedUnlessQuiet)
{
    const std::string script = "epicsEnvSet(WHO, \"world\")\n#- not shown\nepicsEnvShow WHO\n";
    EXPECT_EQ(runScript(script, {}).out, "epicsEnvSet(WHO, \"world\")\nepicsEnvShow WHO\nWHO=world\n");
    EXPECT_EQ(runScript(script, {"-q"}).out, "WHO=world\n");
}

TEST_F(KxiocTest, ExitHandlersRunOnceInReverseOrder)
{
    // Through `exit`, and through the end of the script with standard input not a terminal.
    for (const char *end : {"exit\nnosuch\n", ""}) {
        SCOPED_TRACE(end);
        Result result = runScript(std::string("testAtExit first\ntestAtExit second\n") + end);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "second\nfirst\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(KxiocTest, WithoutScriptReadsStandardInputToItsEnd)
{
    Result clean = run(KXIOC_TEST_EXE, {}, "testAtExit bye\ntestPortCreate T\nparamGet(T, COUNT)\n");
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(clean.out, "testAtExit bye\ntestPortCreate T\nparamGet(T, COUNT)\nCOUNT = 0\nbye\n");

    Result failed = run(KXIOC_TEST_EXE, {"-q"}, "nosuch\ntestAtExit bye\n");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "bye\n");
    EXPECT_EQ(failed.err, "Command nosuch not found.\n");

    // With a script, piped input is not read.
    Result scripted = run(KXIOC_TEST_EXE, {"-q", file("st.cmd", "testAtExit done\n")}, "nosuch\n");
    EXPECT_EQ(scripted.status, 0);
    EXPECT_EQ(scripted.out, "done\n");
}

TEST_F(KxiocTest, CommandLine)
{
    Result help = run(KXIOC_TEST_EXE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-x"), std::string::npos);
    EXPECT_NE(help.out.find("-q"), std::string::npos);

    for (const std::vector<std::string> &bad : {std::vector<std::string>{"-z"}, {"-xz"}, {"--x"}, {"a.cmd", "b.cmd"}}) {
        Result result = run(KXIOC_TEST_EXE, bad);
        EXPECT_EQ(result.status, 2) << bad[0];
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    }
}

TEST_F(KxiocTest, RealExecutableHasTheShellButNoTestCommands)
{
    Result help = run(KXIOC_EXE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: kxioc"), std::string::npos);

    Result listed = run(KXIOC_EXE, {"-q"}, "help\n");
    EXPECT_EQ(listed.status, 0);
    // Base's commands and the project's, by name among the listed names.
    for (const char *name : {" paramWait ", " dbLoadRecords ", " iocInit ", " aravisConfig ", " frameSave "})
        EXPECT_NE(std::regex_replace(" " + listed.out + " ", std::regex("\\s+"), " ").find(name), std::string::npos)
            << name << " in " << listed.out;
    EXPECT_EQ(listed.out.find("testPortCreate"), std::string::npos) << listed.out;
}

// glibc's memory settings that bound what clients that came and went leave
// behind: kxioc starts again with each the environment does not give.
TEST_F(KxiocTest, MemorySettingsAreAddedUnlessTheEnvironmentGivesThem)
{
    const std::string ours = "glibc.malloc.arena_max=4:glibc.malloc.trim_threshold=131072:"
                             "glibc.pthread.stack_cache_size=0";
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> environment;
        std::string tunables;
    } cases[] = {
        {"none given", {}, ours},
        {"another tunable kept first", {{"GLIBC_TUNABLES", "glibc.malloc.check=0"}}, "glibc.malloc.check=0:" + ours},
        {"the site's arena count",
         {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=16"}},
         "glibc.malloc.arena_max=16:glibc.malloc.trim_threshold=131072:glibc.pthread.stack_cache_size=0"},
        {"the older variables",
         {{"MALLOC_ARENA_MAX", "2"}, {"MALLOC_TRIM_THRESHOLD_", "0"}},
         "glibc.pthread.stack_cache_size=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_"})
            unsetenv(name);
        for (const auto &variable : c.environment)
            setenv(variable.first, variable.second, 1);
        Result result = run(KXIOC_EXE, {"-q"}, "epicsEnvShow GLIBC_TUNABLES\n");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "GLIBC_TUNABLES=" + c.tunables + "\n");
    }
    for (const char *name : {"GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_"})
        unsetenv(name);
}

TEST_F(KxiocTest, TerminateSignalRunsTheExitHandlers)
{
    // After iocInit base's own threads (scan, callback, Channel Access server)
    // run too; the signal must still reach the IOC and end it, also while a
    // command is running rather than the shell waiting for its next line.
    struct Case {
        int sig;
        const char *before;
        const char *running;
    };
    const Case cases[] = {
        {SIGTERM, "", ""},
        {SIGINT, "", ""},
        {SIGTERM, "iocInit\n", ""},
        {SIGINT, "iocInit\n", ""},
        {SIGTERM, "testPortCreate T\niocInit\n", "paramWait T COUNT 5 60\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " after " + c.before + " during " + c.running);
        int toChild = -1, fromChild = -1;
        pid_t pid = startPiped({KXIOC_TEST_EXE, "-q"}, &toChild, &fromChild);
        ASSERT_GT(pid, 0);
        const std::string input =
            "testAtExit bye\n" + std::string(c.before) + "epicsEnvSet READY yes\nepicsEnvShow READY\n" + c.running;
        ASSERT_EQ(write(toChild, input.data(), input.size()), static_cast<ssize_t>(input.size()));

        // Standard input stays open: the shell is waiting for its next line when the signal comes.
        std::string out;
        char buffer[256];
        bool signalled = false;
        for (;;) {
            ssize_t n = read(fromChild, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, n);
            if (!signalled && out.find("READY=yes\n") != std::string::npos) {
                kill(pid, c.sig);
                signalled = true;
            }
        }
        close(toChild);
        close(fromChild);
        int waitStatus = 0;
        waitpid(pid, &waitStatus, 0);
        EXPECT_TRUE(signalled);
        // iocInit's banner may come first.
        const std::string tail = "READY=yes\nbye\n";
        EXPECT_TRUE(out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
            << out;
        EXPECT_EQ(statusOf(waitStatus), 128 + c.sig);
    }
}

TEST_F(KxiocTest, LinesOfOtherThreadsReachAPipeWhileTheShellWaits)
{
    // An IOC under a process supervisor or a pipe: what the driver's threads
    // print (here the frame writer's line, made after the command that started
    // the acquisition has returned) must come out at once, not when the shell
    // next reads a line or the IOC ends.
    int toChild = -1, fromChild = -1;
    pid_t pid = startPiped({KXIOC_EXE, "-q"}, &toChild, &fromChild);
    ASSERT_GT(pid, 0);
    const std::string frame = mDir.file("frame_000001.tif");
    const std::string input = "aravisConfig(\"PIPE\", \"Fake_1\", 1, 0, 0, 0)\niocInit\n"
                              "frameSave PIPE " + mDir.path() + "/frame_{id}.tif\n"
                              "paramSet PIPE IMAGE_MODE 0\nparamSet PIPE ACQUIRE 1\n";
    ASSERT_EQ(write(toChild, input.data(), input.size()), static_cast<ssize_t>(input.size()));

    // Standard input stays open until the line is there.
    const std::string wrote = "frameSave: PIPE: wrote " + frame + "\n";
    std::string out;
    char buffer[256];
    for (;;) {
        struct pollfd fd = {fromChild, POLLIN, 0};
        if (out.find(wrote) != std::string::npos || poll(&fd, 1, 10000) <= 0)
            break;
        ssize_t n = read(fromChild, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    EXPECT_NE(out.find(wrote), std::string::npos) << out;
    close(toChild);
    while (read(fromChild, buffer, sizeof buffer) > 0) {
    }
    close(fromChild);
    int waitStatus = 0;
    waitpid(pid, &waitStatus, 0);
    EXPECT_EQ(statusOf(waitStatus), 0);
}

TEST_F(KxiocTest, AtATerminalTheScriptIsFollowedByAPrompt)
{
    // What is typed at the prompt; every way out runs the exit handlers.
    struct Case {
        const char *name;
        const char *script;
        const char *typing;
        int status;
        const char *shown; // on the screen after the prompt
    };
    const Case cases[] = {
        {"exit", "", "paramGet T COUNT\nexit\n", 0, "COUNT = 0"},
        {"end of input", "", "paramGet T COUNT\n\x04", 0, "COUNT = 0"},
        {"interrupt", "", "\x03", 128 + SIGINT, ""},
        {"failed script line", "nosuch\n", "exit\n", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = file("st.cmd", std::string("testPortCreate T\ntestAtExit bye\n") + c.script);
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0)
            execChild({KXIOC_TEST_EXE, "-q", script});

        // Commands are typed only once the prompt is there, as a person would.
        std::string screen;
        char buffer[256];
        size_t prompt = std::string::npos;
        for (;;) {
            struct pollfd fd = {master, POLLIN, 0};
            if (poll(&fd, 1, 30000) <= 0)
                break;
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break; // the child has closed the terminal
            screen.append(buffer, n);
            if (prompt == std::string::npos && (prompt = screen.find("epics> ")) != std::string::npos) {
                const size_t length = std::strlen(c.typing);
                ASSERT_EQ(write(master, c.typing, length), static_cast<ssize_t>(length));
            }
        }
        close(master);
        int waitStatus = 0;
        waitpid(pid, &waitStatus, 0);
        EXPECT_EQ(statusOf(waitStatus), c.status) << screen;
        ASSERT_NE(prompt, std::string::npos) << screen;
        const std::string after = screen.substr(prompt);
        EXPECT_NE(after.find(c.shown), std::string::npos) << screen;
        EXPECT_NE(after.find("bye"), std::string::npos) << "exit handlers did not run: " << screen;
    }
}

} // namespace
