// A database aravisMakeDb generated, loaded into kxioc and used through Channel
// Access: base's caget and caput read and write generated records of both
// simulated cameras. kxioc runs as a child process fed its commands on standard
// input; the GigE Vision camera lives in this process, on the loopback of the
// private network namespace both share.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <arv.h>
#include <gtest/gtest.h>

#include "aravisTestSupport.h"
#include "testSupport.h"

using kxtest::TempDir;
using kxtest::readFile;

namespace {

// Runs a command and gives its standard output without the line end (its
// standard error, CA's notes among it, goes to the test's).
bool run(const std::string &command, std::string *out)
{
    // The command goes through the shell, so callers must pass arguments that are already fit for
    // it.
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    std::string text;
    char chunk[256];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        text.append(chunk, n);
    // pclose gives the wait status, which is zero only if the command exited with 0. The output is
    // handed over even when it failed.
    int status = pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    *out = text;
    return status == 0;
}

// With -t only the value is printed, and -w 2 limits the wait to two seconds. The exit status is
// dropped, so a failed read shows up as a value that does not match what the test expects.
std::string caget(const std::string &pv)
{
    std::string out;
    run(std::string(KX_EPICS_BIN "/caget -t -w 2 ") + pv, &out);
    return out;
}

// The value is not quoted, so it has to be a single shell word such as Mono16 or 0.0025.
bool caput(const std::string &pv, const std::string &value)
{
    std::string out;
    return run(std::string(KX_EPICS_BIN "/caput -w 2 ") + pv + " " + value, &out);
}

// Polls until the record reads `want` (read-backs follow through I/O Intr).
std::string cagetUntil(const std::string &pv, const std::string &want, double seconds)
{
    // The record is read at least once, whatever the time limit, and the last value read is
    // returned so that a failed comparison shows it. A read that is under way is not cut short, so
    // the total wait can run somewhat past the limit.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string value = caget(pv);
    while (value != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        value = caget(pv);
    }
    return value;
}

// kxioc reading commands from a pipe; its output goes to a file.
class Ioc {
public:
    // Starts kxioc with its standard input on a pipe and both output streams in the log. If the
    // pipe cannot be made, the process id and descriptor stay -1 and the destructor has nothing to
    // do.
    explicit Ioc(const std::string &log) : mLog(log)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            // The child keeps the read end only as its standard input. Its copy of the write end
            // must be closed too, or kxioc would hold its own input open and never see the end of
            // it.
            dup2(fds[0], STDIN_FILENO);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(KX_KXIOC, KX_KXIOC, static_cast<char *>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and buffered output
            // copied from the test process, and the code 127 makes the later status checks fail.
            _exit(127);
        }
        close(fds[0]);
        mInput = fds[1];
    }
    ~Ioc()
    {
        // The end of input is what asks kxioc to leave, so the pipe is closed before waiting.
        // After 20 seconds it is killed and then reaped, so that no process outlives the test.
        // After a successful finish() both steps are skipped.
        if (mInput >= 0)
            close(mInput);
        if (mPid > 0 && !waitFor(20.0)) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // Only puts the line into the pipe: on return the command may not have run yet. Tests
    // therefore poll for its effect, or call finish() before they look at the log.
    void send(const std::string &line)
    {
        std::string text = line + "\n";
        if (write(mInput, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "kxioc does not take commands any more";
    }
    // Ends its input and waits for it; true when it exited by itself.
    bool finish(int *status)
    {
        close(mInput);
        // Marks the descriptor as closed, so that the destructor does not close the same number
        // again when something else may be using it.
        mInput = -1;
        bool ended = waitFor(20.0, status);
        // The process has been reaped and its id may be reused, so it is forgotten. After a
        // timeout the id is kept, and the destructor waits once more and then kills.
        if (ended)
            mPid = -1;
        return ended;
    }
    // Can be called while kxioc still runs, and then gives what it has written so far.
    std::string output() const { return readFile(mLog); }

private:
    bool waitFor(double seconds, int *status = nullptr)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int s = 0;
        while (std::chrono::steady_clock::now() < end) {
            // With WNOHANG waitpid returns 0 while the child runs, so only its own id means that
            // it ended. That call also reaps it, so a second wait for the same child would not
            // succeed.
            if (waitpid(mPid, &s, WNOHANG) == mPid) {
                if (status)
                    *status = s;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string mLog;
    pid_t mPid = -1;
    int mInput = -1;
};

// Registers of the user set nodes added to the simulated GigE Vision camera.
constexpr guint32 kUserSetSelectorRegister = 0x2200;
// The registers are four bytes long, so each address is the one before plus 4.
constexpr guint32 kUserSetLoadRegister = 0x2204;
constexpr guint32 kUserSetSaveRegister = 0x2208;
constexpr guint32 kUserSetDefaultRegister = 0x220c;

// The simulated camera's description with the user set features of a real
// camera: a selector of three sets, a load and a save command, the power-up set.
std::string userSetXml()
{
    // Builds an unsigned big-endian register node of four bytes, with the address written in hex,
    // for example 0x2200.
    auto reg = [](const char *name, guint32 address) {
        char text[16];
        snprintf(text, sizeof(text), "0x%x", address);
        return std::string("\t<IntReg Name=\"") + name + "\" NameSpace=\"Custom\">\n\t\t<Address>" + text +
               "</Address>\n\t\t<Length>4</Length>\n\t\t<AccessMode>RW</AccessMode>\n\t\t<pPort>Device</pPort>\n"
               "\t\t<Sign>Unsigned</Sign>\n\t\t<Endianess>BigEndian</Endianess>\n\t</IntReg>\n";
    };
    // An enumeration whose entries are the numbers held in its register: choosing UserSet2 writes
    // 2, which is what the test later looks for in the camera.
    auto sets = [](const char *name, const char *reg) {
        return std::string("\t<Enumeration Name=\"") + name + "\" NameSpace=\"Standard\">\n"
               "\t\t<EnumEntry Name=\"Default\"><Value>0</Value></EnumEntry>\n"
               "\t\t<EnumEntry Name=\"UserSet1\"><Value>1</Value></EnumEntry>\n"
               "\t\t<EnumEntry Name=\"UserSet2\"><Value>2</Value></EnumEntry>\n"
               "\t\t<pValue>" + reg + "</pValue>\n\t</Enumeration>\n";
    };
    // Executing the command writes 1 to its register, where the test can see that it was carried
    // out.
    auto command = [](const char *name, const char *reg) {
        return std::string("\t<Command Name=\"") + name + "\" NameSpace=\"Standard\">\n\t\t<pValue>" + reg +
               "</pValue>\n\t\t<CommandValue>1</CommandValue>\n\t</Command>\n";
    };
    const std::string nodes =
        "\t<Category Name=\"UserSetControl\" NameSpace=\"Standard\">\n"
        "\t\t<pFeature>UserSetSelector</pFeature>\n\t\t<pFeature>UserSetLoad</pFeature>\n"
        "\t\t<pFeature>UserSetSave</pFeature>\n\t\t<pFeature>UserSetDefault</pFeature>\n\t</Category>\n" +
        sets("UserSetSelector", "UserSetSelectorRegister") + command("UserSetLoad", "UserSetLoadRegister") +
        command("UserSetSave", "UserSetSaveRegister") + sets("UserSetDefault", "UserSetDefaultRegister") +
        reg("UserSetSelectorRegister", kUserSetSelectorRegister) + reg("UserSetLoadRegister", kUserSetLoadRegister) +
        reg("UserSetSaveRegister", kUserSetSaveRegister) + reg("UserSetDefaultRegister", kUserSetDefaultRegister);
    // Two edits are needed: the new category is listed after Debug, and the nodes themselves are
    // put in just before the closing tag.
    return kxtest::editXml(kxtest::builtinXml(),
                           {{"\t\t<pFeature>Debug</pFeature>\n",
                             "\t\t<pFeature>Debug</pFeature>\n\t\t<pFeature>UserSetControl</pFeature>\n"},
                            {"</RegisterDescription>", nodes + "</RegisterDescription>"}});
}

// Reads the simulated camera's memory directly, past Channel Access and the driver, so it shows
// what really reached the camera.
guint32 registerValue(kxtest::GvCamera &camera, guint32 address)
{
    guint32 value = 0;
    arv_fake_camera_read_register(camera.fake(), address, &value);
    return value;
}

// Polls a register of the camera until it holds `want` (records process
// asynchronously, after caput has returned).
guint32 registerUntil(kxtest::GvCamera &camera, guint32 address, guint32 want, double seconds)
{
    // Same scheme as cagetUntil, but with a shorter pause, since a read here starts no process.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    guint32 value = registerValue(camera, address);
    while (value != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        value = registerValue(camera, address);
    }
    return value;
}

// Runs with the in-process Fake_1 (false) or the GigE Vision simulated camera
// in this process (true), the IOC's port CA1 on it.
class MakeDbChannelAccess : public testing::TestWithParam<bool> {
protected:
    bool gige() const { return GetParam(); }
    void startCamera(const std::string &xmlPath = "")
    {
        // Fake_1 is made inside the IOC, so there is nothing to start here. The description file
        // is ignored as well, which is why the Fake_1 runs have no user sets.
        if (!gige())
            return;
        camera = std::make_unique<kxtest::GvCamera>("GV01", xmlPath);
        // A failed ASSERT leaves only this helper, so the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(camera->running());
    }
    std::string config() const
    {
        // The GigE name ends in the GV01 given to the camera in startCamera; the two must be
        // changed together.
        return std::string("aravisConfig(\"CA1\", \"") + (gige() ? "Aravis-Fake-GV01" : "Fake_1") + "\", 0, 0, 0, 0)";
    }
    // A fixture member outlives the Ioc objects local to a test, so the camera is still there
    // while the IOC shuts down.
    std::unique_ptr<kxtest::GvCamera> camera;
    TempDir dir;
};

// Takes one IOC from an empty start to a loaded database, then checks fixed values, writes with
// their read-backs, and a clean exit.
TEST_P(MakeDbChannelAccess, GeneratedRecordsReadAndWriteTheCamera)
{
    KX_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const std::string db = dir.path() + "/camera.db";
    Ioc ioc(dir.path() + "/ioc.log");
    // The order matters: the port must exist before its database is generated, the file must be
    // written before it is loaded, and records must be loaded before iocInit. kxioc takes the
    // lines one after another, so no waiting is needed in between.
    ioc.send(config());
    ioc.send("aravisMakeDb CA1 " + db);
    ioc.send("dbLoadRecords(\"" + db + "\", \"P=KXT:,R=cam:\")");
    ioc.send("iocInit");

    // Waiting for the camera's initial width shows that the server is up and camera values reach
    // the records. The long limit covers the start of the IOC, and the checks after it can use a
    // single caget.
    ASSERT_EQ(cagetUntil("KXT:cam:Width_RBV", "512", 30.0), "512") << ioc.output();
    // These are read before anything is written, so they show the camera's initial state. The
    // exposure limit of 10 is in seconds, 10000000 microseconds in the camera.
    struct Read {
        const char *pv;
        const char *value;
    } reads[] = {
        {"KXT:cam:DeviceVendorName_RBV", "Aravis"},
        {"KXT:cam:PixelFormat_RBV", "Mono8"},
        {"KXT:cam:Width.DRVH", "2048"},
        {"KXT:cam:Width.DESC", "Width of image, in pixels."},
        {"KXT:cam:SensorWidth_RBV", "2048"},
        {"KXT:cam:TriggerMode_RBV", "Off"},
        {"KXT:cam:ExposureTimeAbs.EGU", "s"},
        {"KXT:cam:ExposureTimeAbs.DRVH", "10"},
    };
    for (const Read &r : reads)
        EXPECT_EQ(caget(r.pv), r.value) << r.pv;

    // The rows run in order and build on each other. Width goes to 640 first, so that a refused
    // 4000 would leave 640 and be told apart from the clamped 2048; that last width is also what
    // the setting record must show after the loop. The exposure of 0.0025 s is 2500 microseconds
    // in the camera.
    struct Write {
        const char *pv;
        const char *value;
        const char *readBack;
        const char *expected;
    } writes[] = {
        {"KXT:cam:Width", "640", "KXT:cam:Width_RBV", "640"},
        {"KXT:cam:Width", "4000", "KXT:cam:Width_RBV", "2048"}, // DRVH clamps
        {"KXT:cam:PixelFormat", "Mono16", "KXT:cam:PixelFormat_RBV", "Mono16"},
        {"KXT:cam:TriggerMode", "On", "KXT:cam:TriggerMode_RBV", "On"},
        // The driver's exposure time is in seconds, the camera's in microseconds.
        {"KXT:cam:ExposureTimeAbs", "0.0025", "KXT:cam:ExposureTimeAbs_RBV", "0.0025"},
    };
    for (const Write &w : writes) {
        EXPECT_TRUE(caput(w.pv, w.value)) << w.pv;
        // A successful caput does not prove that the camera took the value; the read-back does,
        // and it may lag behind.
        EXPECT_EQ(cagetUntil(w.readBack, w.expected, 5.0), w.expected) << w.pv << " = " << w.value;
    }
    // The setting records follow what the camera took.
    EXPECT_EQ(caget("KXT:cam:Width"), "2048");

    // kxioc must have ended before its log is searched, so that the text is complete. The status
    // is filled in only when finish() returns true.
    int status = 0;
    ASSERT_TRUE(ioc.finish(&status)) << ioc.output();
    // WIFEXITED rules out an end by a signal, for which the exit code would mean nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ioc.output();
    EXPECT_NE(ioc.output().find("aravisMakeDb: CA1: "), std::string::npos) << ioc.output();
}

// The user set records of the driver's database on the camera that has user
// sets; on the one without, the startup line leaves them out and still succeeds.
TEST_P(MakeDbChannelAccess, UserSetRecordsWhereTheCameraHasThem)
{
    KX_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startCamera(kxtest::writeTempFile(userSetXml(), ".xml")));
    const std::string templ = KX_DB_DIR "/kxUserSet.template";
    {
        // This IOC is finished before the second one starts, so only one process at a time serves
        // the KXT:cam: records and uses the camera.
        Ioc ioc(dir.path() + "/ioc.log");
        ioc.send(config());
        ioc.send("aravisLoadRecordsIf CA1 \"UserSetSelector UserSetLoad UserSetSave UserSetDefault\" " + templ +
                 " \"P=KXT:,R=cam:,PORT=CA1\"");
        // Loaded unconditionally as a control: once Width_RBV answers, an unanswered user set
        // record means that it was not loaded, not that the IOC is still starting.
        ioc.send("dbLoadRecords(\"" KX_DB_DIR "/kxFeatureI.template\", \"P=KXT:,R=cam:,PORT=CA1,FEATURE=Width\")");
        ioc.send("iocInit");
        ASSERT_EQ(cagetUntil("KXT:cam:Width_RBV", "512", 30.0), "512") << ioc.output();
        if (!gige()) {
            // Nothing on caget's standard output means that no such record answered.
            EXPECT_EQ(caget("KXT:cam:UserSetSelector"), "");
        } else {
            EXPECT_EQ(cagetUntil("KXT:cam:UserSetSelector_RBV", "Default", 5.0), "Default");
            EXPECT_EQ(caget("KXT:cam:UserSetDefault_RBV"), "Default");
            // The selector goes from 0 to 1 and later to 2, and the default set from 0 to 2. Each
            // of these steps expects a number the register did not hold before, so a lost write
            // cannot pass.
            struct Step {
                const char *pv;
                const char *value;
                guint32 address;
                guint32 expected;
                const char *readBack; // nullptr for the commands
            } steps[] = {
                {"KXT:cam:UserSetSelector", "UserSet1", kUserSetSelectorRegister, 1, "UserSet1"},
                {"KXT:cam:UserSetSave", "Save", kUserSetSaveRegister, 1, nullptr},
                {"KXT:cam:UserSetDefault", "UserSet2", kUserSetDefaultRegister, 2, "UserSet2"},
                {"KXT:cam:UserSetSelector", "UserSet2", kUserSetSelectorRegister, 2, "UserSet2"},
                {"KXT:cam:UserSetLoad", "Load", kUserSetLoadRegister, 1, nullptr},
            };
            for (const Step &step : steps) {
                EXPECT_TRUE(caput(step.pv, step.value)) << step.pv;
                // Checked in the camera first, then in the read-back record, so a failure tells on
                // which side the value got lost.
                EXPECT_EQ(registerUntil(*camera, step.address, step.expected, 5.0), step.expected) << step.pv;
                if (step.readBack) {
                    EXPECT_EQ(cagetUntil(std::string(step.pv) + "_RBV", step.readBack, 5.0), step.readBack)
                        << step.pv;
                }
            }
        }
        int status = 0;
        ASSERT_TRUE(ioc.finish(&status)) << ioc.output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ioc.output();
        // The names were given separated by spaces, but the message lists them with commas.
        const std::string said = gige() ? "aravisLoadRecordsIf: CA1: loaded " + templ + "\n"
                                      : "aravisLoadRecordsIf: CA1: the camera has no UserSetSelector, UserSetLoad, "
                                        "UserSetSave, UserSetDefault: " + templ + " not loaded\n";
        EXPECT_NE(ioc.output().find(said), std::string::npos) << ioc.output();
    }

    // A feature outside the categories counts, as does a register; a category
    // or an unknown name does not. Bad arguments, an unknown port, a file that
    // does not load and a load after iocInit fail the command (and so the script).
    Ioc ioc(dir.path() + "/errors.log");
    // This second IOC takes a series of commands, some meant to work and some to fail, and is
    // judged by its log and exit code after it has ended.
    ioc.send(config());
    // A camera that is not there (yet): the file is loaded.
    ioc.send("aravisConfig(\"GONE\", \"Aravis-Fake-GONE\", 0, 0, 0, 0)");
    const std::string width = KX_DB_DIR "/kxFeatureI.template";
    const std::string usage = "aravisLoadRecordsIf: usage: aravisLoadRecordsIf PORT \"FEATURE ...\" FILE [MACROS]\n";
    // Each command is paired with the text it must leave in the log. Spaces and commas both
    // separate feature names, so " , " holds no name at all and gets the usage message, just like
    // a missing file argument.
    struct Line {
        std::string command;
        std::string said;
    } lines[] = {
        {"aravisLoadRecordsIf CA1 \"Width,TLParamsLocked WidthRegister\" " + width +
             " \"P=KXT:,R=cam:,PORT=CA1,FEATURE=Width\"",
         "aravisLoadRecordsIf: CA1: loaded " + width + "\n"},
        {"aravisLoadRecordsIf CA1 \"Width ImageFormatControl, NoSuchFeature\" " + width,
         "aravisLoadRecordsIf: CA1: the camera has no ImageFormatControl, NoSuchFeature: " + width + " not loaded\n"},
        {"aravisLoadRecordsIf GONE Width " + width + " \"P=KXT:,R=gone:,PORT=GONE,FEATURE=Width\"",
         "aravisLoadRecordsIf: GONE: the camera is not connected; cannot tell whether it has Width: loading " + width +
             "\naravisLoadRecordsIf: GONE: loaded " + width + "\n"},
        {"aravisLoadRecordsIf CA1 \" , \" " + width, usage},
        {"aravisLoadRecordsIf CA1 Width", usage},
        {"aravisLoadRecordsIf NOPORT Width " + width, "aravisLoadRecordsIf: unknown port \"NOPORT\"\n"},
        {"aravisLoadRecordsIf CA1 Width " + dir.path() + "/none.db",
         "aravisLoadRecordsIf: CA1: " + dir.path() + "/none.db did not load\n"},
    };
    for (const Line &line : lines)
        ioc.send(line.command);
    // Every line of the table has to come before this, since loading is refused afterwards. The
    // next command is sent late on purpose, with a prefix of its own so that its records could be
    // recognised.
    ioc.send("iocInit");
    ioc.send("aravisLoadRecordsIf CA1 Width " + width + " \"P=KXT:,R=late:,PORT=CA1,FEATURE=Width\"");
    // With all commands queued up front, there is no moment to run caget from outside, so the IOC
    // itself prints the width and lists its int64in records into the log.
    ioc.send("dbgf KXT:cam:Width_RBV");
    ioc.send("dbl int64in");
    int status = 0;
    ASSERT_TRUE(ioc.finish(&status)) << ioc.output();
    // The failed commands turn the exit code into 1, yet the lines after them still ran, as the
    // checks below need their output.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << ioc.output();
    const std::string out = ioc.output();
    for (const Line &line : lines)
        EXPECT_NE(out.find(line.said), std::string::npos) << line.command << "\n" << out;
    EXPECT_NE(out.find("aravisLoadRecordsIf: CA1: " + width + ": records can only be loaded before iocInit\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("512 = 0x200"), std::string::npos) << out;
    // The commands spell the prefix as P=KXT:,R=late:, so even an echoed command line does not
    // contain this text; a listed record would.
    EXPECT_EQ(out.find("KXT:late:"), std::string::npos) << out;
    // The record exists although its camera was never connected.
    EXPECT_NE(out.find("KXT:gone:Width_RBV\n"), std::string::npos) << out;
}

// A startup script that restores a saved file after iocInit: the camera takes
// the saved settings and the generated records show them.
TEST_P(MakeDbChannelAccess, SavedSettingsRestoredAtStartUp)
{
    KX_REQUIRE_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const std::string db = dir.path() + "/camera.db";
    const std::string settings = dir.path() + "/camera.txt";
    // The saved and later values differ in every row. The GigE camera lives on between the two
    // IOCs, so without the change to the later values it would still hold the saved ones and the
    // restore would prove nothing.
    struct Setting {
        const char *pv;
        const char *saved;
        const char *later; // what the camera holds when the next IOC starts
    } settingsTable[] = {
        {"KXT:cam:PixelFormat", "Mono16", "Mono8"},
        {"KXT:cam:Width", "640", "320"},
        {"KXT:cam:OffsetX", "16", "0"},
        {"KXT:cam:TriggerMode", "On", "Off"},
    };
    {
        Ioc ioc(dir.path() + "/save.log");
        ioc.send(config());
        ioc.send("aravisMakeDb CA1 " + db);
        ioc.send("dbLoadRecords(\"" + db + "\", \"P=KXT:,R=cam:\")");
        ioc.send("iocInit");
        ASSERT_EQ(cagetUntil("KXT:cam:Width_RBV", "512", 30.0), "512") << ioc.output();
        for (const Setting &setting : settingsTable) {
            EXPECT_TRUE(caput(setting.pv, setting.saved)) << setting.pv;
            EXPECT_EQ(cagetUntil(std::string(setting.pv) + "_RBV", setting.saved, 5.0), setting.saved) << setting.pv;
        }
        ioc.send("aravisSaveFeatures CA1 " + settings);
        // The save command travels through the pipe and the next writes through Channel Access,
        // with no order between them. Without waiting for the message, the later values could end
        // up in the file. A timeout is not reported here; the check of the file's contents follows
        // below.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ioc.output().find("aravisSaveFeatures: CA1: ") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const Setting &setting : settingsTable) {
            EXPECT_TRUE(caput(setting.pv, setting.later)) << setting.pv;
            EXPECT_EQ(cagetUntil(std::string(setting.pv) + "_RBV", setting.later, 5.0), setting.later) << setting.pv;
        }
        int status = 0;
        ASSERT_TRUE(ioc.finish(&status)) << ioc.output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ioc.output();
    }
    // Width 640, not 320, shows that the file was written before the later values were set. The
    // test stops here otherwise, since a restore from a wrong file would tell nothing.
    ASSERT_NE(readFile(settings).find("Width = 640\n"), std::string::npos) << readFile(settings);

    const std::string script = dir.path() + "/st.cmd";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before kxioc reads it. It reuses the database generated by the first IOC, and the
    // settings are loaded after iocInit.
    std::ofstream(script) << config() << "\ndbLoadRecords(\"" << db << "\", \"P=KXT:,R=cam:\")\niocInit\n"
                          << "aravisLoadFeatures CA1 " << settings << "\n";
    // Included, so that the IOC stays up on its input after the script.
    Ioc ioc(dir.path() + "/restore.log");
    ioc.send("< " + script);
    // Neither the initial 512 nor the 320 left in the GigE camera ends this wait, so passing it
    // means that the restore took effect.
    ASSERT_EQ(cagetUntil("KXT:cam:Width_RBV", "640", 30.0), "640") << ioc.output();
    for (const Setting &setting : settingsTable) {
        EXPECT_EQ(cagetUntil(std::string(setting.pv) + "_RBV", setting.saved, 5.0), setting.saved) << setting.pv;
        // The record that sets the feature must agree with its read-back, or it would show a value
        // the camera does not hold.
        EXPECT_EQ(caget(setting.pv), setting.saved) << setting.pv;
    }
    int status = 0;
    ASSERT_TRUE(ioc.finish(&status)) << ioc.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ioc.output();
    // Confirms that the load command itself reported on this port, besides the values having
    // arrived.
    EXPECT_NE(ioc.output().find("aravisLoadFeatures: CA1: "), std::string::npos) << ioc.output();
}

// Runs each test once per camera. The function gives the runs readable names ending in Fake1 or
// GigE instead of a number; GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Cameras, MakeDbChannelAccess, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "GigE" : "Fake1"; });

} // namespace
