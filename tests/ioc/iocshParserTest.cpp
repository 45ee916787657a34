// The shell's line parser and script runner, in process: commands registered
// here record the arguments they receive, so each row shows exactly what a
// line turns into.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "iocsh.h"
#include "shellTestSupport.h"

namespace {

// The log that the tests compare against. capCall and failCall append to it in the order they run;
// SetUp empties it for each test, and tests with several rows or runs clear it again in between.
std::vector<std::string> gCalls;

// The quotes keep an empty string apart from a missing one: an argument given as "" shows as ''
// and one that was not given shows as null.
std::string show(const char *text)
{
    return text ? "'" + std::string(text) + "'" : "null";
}

// The type declared here decides which member of iocshArgBuf capCall must read at the same
// position. The space in "last word" is there for the help test, which expects that name in
// quotes.
const iocshArg capArg0 = {"first", iocshArgString};
const iocshArg capArg1 = {"count", iocshArgInt};
const iocshArg capArg2 = {"gain", iocshArgDouble};
const iocshArg capArg3 = {"last word", iocshArgString};
const iocshArg *const capArgs[] = {&capArg0, &capArg1, &capArg2, &capArg3};
// The 4 must match both the length of capArgs and the number of arguments that capCall reads.
const iocshFuncDef capDef = {"cap", 4, capArgs, "Records its arguments.\n"};
// Turns the converted arguments into one string. The stream's default format prints doubles
// briefly, so -1e3 is logged as -1000 and 2.5 as 2.5.
void capCall(const iocshArgBuf *args)
{
    std::ostringstream text;
    text << show(args[0].sval) << ' ' << args[1].ival << ' ' << args[2].dval << ' ' << show(args[3].sval);
    gCalls.push_back(text.str());
}

const iocshFuncDef failDef = {"fail", 0, nullptr, nullptr};
// A command that runs and then fails. It has no return value, so it reports the failure through
// iocshSetError, and it logs itself first so that tests can tell it from a line that never ran. It
// prints the one error line the script test counts.
void failCall(const iocshArgBuf *)
{
    gCalls.push_back("fail");
    std::fprintf(stderr, "fail: refused\n");
    iocshSetError(1);
}

const iocshFuncDef throwDef = {"throw", 0, nullptr, nullptr};
// Lets an exception leave a command, so that a test can check that the shell turns it into an
// error line. It logs nothing.
void throwCall(const iocshArgBuf *)
{
    throw std::runtime_error("boom");
}

struct Output {
    int status;
    std::string out;
    std::string err;
};

using shelltest::lineCount;

class ShellTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the commands are registered a single time.
    // The macros the tests use are plain environment variables.
    static void SetUpTestSuite()
    {
        iocshRegister(&capDef, capCall);
        iocshRegister(&failDef, failCall);
        iocshRegister(&throwDef, throwCall);
        setenv("KX_T_A", "v1", 1);
        // The space matters: unquoted, this value becomes two arguments, and quoted it stays one.
        setenv("KX_T_TWO", "p 7", 1);
        setenv("KX_T_SEL", "A", 1);
        // setenv stores the reference as text. It is resolved only when the shell expands a line
        // that uses KX_T_REF.
        setenv("KX_T_REF", "$(KX_T_A)-x", 1);
        setenv("KX_T_SELF", "<$(KX_T_SELF)>", 1);
        // Removes a value that may have come from the environment the test was started in; several
        // rows depend on the name being undefined.
        unsetenv("KX_T_UNSET");
    }

    // Each test has its own fixture object and so its own mDir, which is why the variable is set
    // again each time. Scripts use it to name the files they include.
    void SetUp() override
    {
        gCalls.clear();
        setenv("KX_T_DIR", mDir.path().c_str(), 1);
    }

    std::string writeScript(const std::string &name, const std::string &text) { return mDir.write(name, text); }

    // Runs the callable with stdout and stderr redirected and returns both texts with its status.
    // Both captures must be ended each time, because GoogleTest allows only one capture per stream
    // at once.
    template <typename Run> static Output capture(Run run)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = run();
        std::string out = testing::internal::GetCapturedStdout();
        return Output{status, out, testing::internal::GetCapturedStderr()};
    }
    static Output cmd(const std::string &line)
    {
        return capture([&] { return iocshCmd(line.c_str()); });
    }
    // Runs a whole file through iocshRun, while cmd() passes a single line to iocshCmd. Only this
    // path sets the stop and echo options.
    static Output script(const std::string &path, bool stopOnError, bool echo = false)
    {
        iocshOptions options;
        options.stopOnError = stopOnError;
        options.echo = echo;
        return capture([&] { return iocshRun(path.c_str(), options); });
    }

    shelltest::ScratchDir mDir{"iocshParserTest"};
};

TEST_F(ShellTest, LinesBecomeTheseArguments)
{
    struct Case {
        const char *line;
        const char *call; // what cap received
    };
    // Some rows mark a rule. A hex integer may fill all 32 bits, so 0xFFFFFFFF arrives as -1,
    // while 010 is decimal 10 and not octal. A # starts a comment only at the start of a word.
    // Expansion comes before splitting, so $(KX_T_TWO) gives 'p' and 7, and an empty default
    // outside quotes leaves no argument at all. Single quotes and a backslash both prevent
    // expansion.
    const Case cases[] = {
        {"cap a 1 2.5 b", "'a' 1 2.5 'b'"},
        {"cap(\"a\", 1, 2.5, \"b\")", "'a' 1 2.5 'b'"},
        {"cap(a,1,2.5,b)", "'a' 1 2.5 'b'"},
        {"  \tcap a", "'a' 0 0 null"},
        {"cap", "null 0 0 null"},
        {"cap \"\" -5", "'' -5 0 null"},
        {"cap 'a b' 0x1F", "'a b' 31 0 null"},
        {"cap \"a, (b)\"", "'a, (b)' 0 0 null"},
        {"cap f(x),1,2,(y)", "'f(x)' 1 2 '(y)'"},
        {"cap ( a , 1 )  ", "'a' 1 0 null"},
        {"cap \"say \\\"hi\\\"\"", "'say \"hi\"' 0 0 null"},
        {"cap 'no \\ escapes'", "'no \\ escapes' 0 0 null"},
        {"cap it\\'s", "'it's' 0 0 null"},
        {"cap x -0x10 -1e3", "'x' -16 -1000 null"},
        {"cap x 0xFFFFFFFF", "'x' -1 0 null"},
        {"cap x 2147483647 +7", "'x' 2147483647 7 null"},
        {"cap x -2147483648", "'x' -2147483648 0 null"},
        {"cap x 010", "'x' 10 0 null"},
        {"cap a # a comment", "'a' 0 0 null"},
        {"cap a#b", "'a#b' 0 0 null"},
        {"cap \"#a\"", "'#a' 0 0 null"},
        {"cap $(KX_T_A)", "'v1' 0 0 null"},
        {"cap ${KX_T_A}", "'v1' 0 0 null"},
        {"cap $(KX_T_UNSET=fallback)", "'fallback' 0 0 null"},
        {"cap $(KX_T_UNSET=)", "null 0 0 null"},
        {"cap $(KX_T_A=fallback)", "'v1' 0 0 null"},
        {"cap \"$(KX_T_A) too\"", "'v1 too' 0 0 null"},
        {"cap '$(KX_T_A)'", "'$(KX_T_A)' 0 0 null"},
        {"cap \\$(KX_T_A)", "'$(KX_T_A)' 0 0 null"},
        {"cap $(KX_T_TWO)", "'p' 7 0 null"},
        {"cap \"$(KX_T_TWO)\"", "'p 7' 0 0 null"},
        {"cap $(KX_T_$(KX_T_SEL))", "'v1' 0 0 null"},
        {"cap $(KX_T_REF)", "'v1-x' 0 0 null"},
        {"cap $(KX_T_UNSET=$(KX_T_A))", "'v1' 0 0 null"},
        {"cap a # $(KX_T_UNSET) not expanded in a comment", "'a' 0 0 null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // SetUp runs once per test, not per row, so the log is emptied here.
        gCalls.clear();
        Output result = cmd(c.line);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // An assertion that stops the test, because the next line reads element 0.
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0], c.call);
    }
}

TEST_F(ShellTest, LinesThatRunNothing)
{
    // The last row holds only a separator, so it yields no word that could name a command.
    for (const char *line : {"", "   ", "# cap a", "   # cap a", "#- cap a", ","}) {
        SCOPED_TRACE(line);
        Output result = cmd(line);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(gCalls.empty());
    }
}

TEST_F(ShellTest, BadLinesFailWithOneErrorLineAndRunNothing)
{
    struct Case {
        const char *line;
        const char *error; // part of the one line on stderr
    };
    // The integer rows sit just outside the limits: 2147483648 is 2^31, one more than an int
    // holds, and 0x100000000 needs 33 bits. /dev/zero never delivers a line end, so only the
    // length limit stops the read.
    const Case cases[] = {
        {"nosuch 1", "unknown command \"nosuch\""},
        {"Cap a", "unknown command \"Cap\""},
        {"cap a b", "cap: argument 2 (count) is not an integer: \"b\""},
        {"cap a 1.5", "is not an integer: \"1.5\""},
        {"cap a 0x", "is not an integer"},
        {"cap a 0x-1", "is not an integer"},
        {"cap a --1", "is not an integer"},
        {"cap a 12abc", "is not an integer"},
        {"cap a 2147483648", "is not an integer"},
        {"cap a -2147483649", "is not an integer"},
        {"cap a 0x100000000", "is not an integer"},
        {"cap a \"\"", "is not an integer: \"\""},
        {"cap a 1 x", "argument 3 (gain) is not a number: \"x\""},
        {"cap a 1 1e999", "is not a number"},
        {"cap a 1 \" 2\"", "is not a number"},
        {"cap a 1 2 b extra", "cap: too many arguments: 5 given, at most 4 taken"},
        {"cap \"abc", "unbalanced quote"},
        {"cap 'abc", "unbalanced quote"},
        {"cap(a, 1", "missing ) at the end of the line"},
        {"cap $(KX_T_A", "unterminated macro reference"},
        {"cap $(KX_T_SELF)", "macro KX_T_SELF refers to itself"},
        {"< /nonexistent/dir/st.cmd", "cannot open \"/nonexistent/dir/st.cmd\""},
        {"< /", "cannot read \"/\": Is a directory"},
        {"< /dev/zero", "/dev/zero:1: line longer than 16777216 bytes; the rest of \"/dev/zero\" is not read"},
        {"<", "<: takes exactly one file name"},
        {"< a b", "<: takes exactly one file name"},
        {"throw", "throw: failed: boom"},
        {"help nosuch*", "help: no command matches \"nosuch*\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        gCalls.clear();
        Output result = cmd(c.line);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        // Arguments are converted before the command is called, so one bad argument means that cap
        // does not run. The throw row does run its command, but throwCall logs nothing.
        EXPECT_TRUE(gCalls.empty());
    }
}

// Text that is not a script at all: each line still fails with one clean error
// line and nothing runs, and the shell survives it.
TEST_F(ShellTest, HostileLinesFailWithOneCleanErrorLine)
{
    // Values that double at every level: 10 bytes times 2^30 if nothing stops it.
    setenv("KX_T_L0", "0123456789", 1);
    // Each variable holds just two references to the one before it, so the stored text stays small
    // and only expansion grows: level 1 gives 20 bytes, level 2 gives 40.
    for (int i = 1; i <= 30; ++i)
        setenv(("KX_T_L" + std::to_string(i)).c_str(),
               ("$(KX_T_L" + std::to_string(i - 1) + ")$(KX_T_L" + std::to_string(i - 1) + ")").c_str(), 1);
    // A chain of distinct names, each referring to the next.
    for (int i = 0; i < 200; ++i)
        setenv(("KX_T_C" + std::to_string(i)).c_str(), ("$(KX_T_C" + std::to_string(i + 1) + ")").c_str(), 1);

    struct Case {
        const char *name;
        std::string line;
        const char *error; // part of the one line on stderr
    };
    // 200000 references are opened and none is closed. The expected error is the nesting limit,
    // not the missing end.
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += "$(";
    // Each control character in quoted text must come out as a question mark, including the
    // newline made by the \n escape within double quotes. The two long rows are 1048576 characters
    // each, and their messages may show only a part of that.
    const Case cases[] = {
        {"references nested in the line", "cap " + nested, "macro references nested more than"},
        {"references nested through values", "cap $(KX_T_C0)", "macro references nested more than"},
        {"values that double", "cap $(KX_T_L30)", "bytes after macro expansion"},
        {"control characters", "no\x1b[2Jsuch\r\x7f", "unknown command \"no?[2Jsuch??\""},
        {"escaped newline", "cap a \"1\\n2\"", "is not an integer: \"1?2\""},
        {"huge number", "cap a 99999999999999999999999999", "is not an integer"},
        {"long word", "cap a " + std::string(1 << 20, '7'), "bytes in all)"},
        {"long unbalanced quote", "cap \"" + std::string(1 << 20, 'q'), "unbalanced quote at \"qqq"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gCalls.clear();
        Output result = cmd(c.line);
        EXPECT_NE(result.status, 0);
        // The text printed on failure is cut to 200 bytes, so that a shell that does quote the
        // whole input does not flood the test log.
        ASSERT_EQ(lineCount(result.err), 1u) << result.err.substr(0, 200);
        EXPECT_LE(result.err.size(), 1025u) << "the error line quotes the whole text";
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err.substr(0, 200);
        // Leaves out the last byte, the newline that ends the error line. Writing the bound as i +
        // 1 also keeps an empty string from wrapping around. The cast stops bytes above 0x7F from
        // counting as negative and so as control characters.
        for (size_t i = 0; i + 1 < result.err.size(); ++i)
            EXPECT_FALSE(static_cast<unsigned char>(result.err[i]) < 0x20 || result.err[i] == 0x7f)
                << "control character at " << i;
        EXPECT_TRUE(gCalls.empty());
    }
}

// An undefined macro without a default is a warning and not an error: the status stays 0, the
// command runs, and the reference reaches it in the form it was written, with round or curly
// brackets.
TEST_F(ShellTest, UndefinedMacroWarnsAndStaysAsWritten)
{
    Output result = cmd("cap $(KX_T_UNSET) 1 2 ${KX_T_UNSET}");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("macro KX_T_UNSET is undefined"), std::string::npos) << result.err;
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0], "'$(KX_T_UNSET)' 1 2 '${KX_T_UNSET}'");
}

TEST_F(ShellTest, EpicsEnvSetDefinesMacros)
{
    EXPECT_EQ(cmd("epicsEnvSet KX_T_NEW \"n 5\"").status, 0);
    // The reference is expanded while this line is parsed, so KX_T_NEXT receives n 5 2.5. Used
    // without quotes below, that splits into three arguments.
    EXPECT_EQ(cmd("epicsEnvSet(KX_T_NEXT, \"$(KX_T_NEW) 2.5\")").status, 0);
    EXPECT_EQ(cmd("cap $(KX_T_NEXT)").status, 0);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0], "'n' 5 2.5 null");

    Output shown = cmd("epicsEnvShow KX_T_NEW");
    EXPECT_EQ(shown.out, "KX_T_NEW=n 5\n");

    // In turn: no name, no value, a name containing an equals sign, and a variable that does not
    // exist. Each must fail with a single error line.
    for (const char *bad : {"epicsEnvSet", "epicsEnvSet KX_T_NOVALUE", "epicsEnvSet A=B c",
                            "epicsEnvShow KX_T_UNSET"}) {
        SCOPED_TRACE(bad);
        Output result = cmd(bad);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    }
    // A refused epicsEnvSet must not leave the variable behind, not even with an empty value.
    EXPECT_EQ(std::getenv("KX_T_NOVALUE"), nullptr);
}

TEST_F(ShellTest, StopOnErrorEndsTheScriptAtTheFirstFailure)
{
    struct Case {
        const char *failing; // a line that fails
        bool stopOnError;
        std::vector<std::string> calls;
    };
    // "fail" appears in the log because that command ran before it reported its error. "nosuch"
    // and "cap x y" leave no entry, since the first names no command and the second fails while
    // its arguments are converted.
    const Case cases[] = {
        {"nosuch", true, {"'one' 0 0 null"}},
        {"nosuch", false, {"'one' 0 0 null", "'two' 0 0 null"}},
        {"fail", true, {"'one' 0 0 null", "fail"}},
        {"fail", false, {"'one' 0 0 null", "fail", "'two' 0 0 null"}},
        {"cap x y", true, {"'one' 0 0 null"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.failing) + (c.stopOnError ? " with stop on error" : ""));
        gCalls.clear();
        std::string path = writeScript("st.cmd", std::string("cap one\n") + c.failing + "\ncap two\n");
        Output result = script(path, c.stopOnError);
        // The status is nonzero in both modes: going on after a failed line does not make the
        // script a success.
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(gCalls, c.calls);
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    }

    gCalls.clear();
    // Blank lines and comments do not count as failures, so they do not end a script that stops on
    // errors.
    std::string clean = writeScript("clean.cmd", "cap one\n\n# nothing\ncap two\n");
    EXPECT_EQ(script(clean, true).status, 0);
    EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(ShellTest, IncludeRunsTheFileInPlaceAndNamesItsPosition)
{
    // The brackets in the file name check that the text after < is not split the way a command
    // with an argument list is.
    writeScript("inc(1).cmd", "cap inside\nnosuch\n");
    std::string main = writeScript("main.cmd", "cap before\n<$(KX_T_DIR)/inc(1).cmd\ncap after\n");

    Output result = script(main, false);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"'before' 0 0 null", "'inside' 0 0 null", "'after' 0 0 null"}));
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(mDir.path() + "/inc(1).cmd:2: unknown command \"nosuch\""), std::string::npos) << result.err;

    gCalls.clear();
    // With stop on error the failure in the included file ends the outer script too, so 'after' is
    // missing.
    result = script(main, true);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"'before' 0 0 null", "'inside' 0 0 null"}));
}

TEST_F(ShellTest, ScriptThatIncludesItselfFailsOnce)
{
    std::string path = writeScript("self.cmd", "cap again\n< $(KX_T_DIR)/self.cmd\n");
    Output result = script(path, false);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("nested more than"), std::string::npos) << result.err;
    // Each level logs one call before it includes the next, so 32 calls mean that 32 levels ran,
    // the first script among them. The refused include is reported once, although all the levels
    // then return with a failure.
    EXPECT_EQ(gCalls.size(), 32u);
}

// exit inside an included file ends the including script as well, so neither b nor c is logged,
// and the status is still 0. The request can be read after the run and is cleared when another
// script runs.
TEST_F(ShellTest, ExitEndsEveryRunningScript)
{
    writeScript("inc.cmd", "exit\ncap b\n");
    std::string main = writeScript("main.cmd", "cap a\n< $(KX_T_DIR)/inc.cmd\ncap c\n");
    Output result = script(main, false);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(gCalls, std::vector<std::string>{"'a' 0 0 null"});
    EXPECT_EQ(iocshExitRequested(), 1);

    // The next script is a new start.
    gCalls.clear();
    EXPECT_EQ(script(writeScript("next.cmd", "cap z\n"), false).status, 0);
    EXPECT_EQ(gCalls, std::vector<std::string>{"'z' 0 0 null"});
    EXPECT_EQ(iocshExitRequested(), 0);
}

TEST_F(ShellTest, EchoShowsTheScriptLinesAsWritten)
{
    // Echo prints the line before expansion, so the reference itself appears. Comments starting
    // with #- are not echoed, while ordinary ones are.
    std::string path = writeScript("echo.cmd", "cap $(KX_T_A)\n#- for the reader only\n# shown\n");
    EXPECT_EQ(script(path, false, true).out, "cap $(KX_T_A)\n# shown\n");
    // cap writes only to gCalls, so without echo nothing reaches stdout.
    EXPECT_EQ(script(path, false, false).out, "");
}

TEST_F(ShellTest, UnreadableScriptIsOneErrorLine)
{
    Output result = script(mDir.path() + "/missing.cmd", false);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("cannot open"), std::string::npos) << result.err;
}

TEST_F(ShellTest, HelpListsCommandsAndShowsArguments)
{
    Output all = cmd("help");
    EXPECT_EQ(all.status, 0);
    // The four spaces before the name and the newline after it make the match cover a whole list
    // entry, so a longer name that merely contains "cap" does not count.
    for (const char *name : {"cap", "exit", "epicsEnvSet", "iocInit", "paramGet", "paramWait", "asynReport"})
        EXPECT_NE(all.out.find(std::string("    ") + name + "\n"), std::string::npos) << name;

    Output one = cmd("help cap");
    EXPECT_EQ(one.status, 0);
    // The usage line quotes the argument name that contains a space, so that it reads as one
    // argument.
    EXPECT_NE(one.out.find("cap first count gain 'last word'\n"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("count                integer"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("Records its arguments."), std::string::npos) << one.out;
}

// The definition promises two arguments but has no array describing them. It must be refused at
// registration with one error line, and the name then stays unknown to the shell.
TEST_F(ShellTest, CommandWithBrokenArgumentListIsRefused)
{
    // Static, so the lambda can use it without capturing it and the definition remains valid after
    // the test ends.
    static const iocshFuncDef broken = {"broken", 2, nullptr, nullptr};
    Output registered = capture([] {
        iocshRegister(&broken, capCall);
        return 0;
    });
    EXPECT_EQ(lineCount(registered.err), 1u) << registered.err;
    EXPECT_NE(cmd("broken a b").err.find("unknown command"), std::string::npos);
}

} // namespace
