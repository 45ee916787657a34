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

#include <gtest/gtest.h>

#include "aravisTestSupport.h"
#include "tempDir.h"

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command and gives its standard output without the line end (its
// standard error, CA's notes among it, goes to the test's).
bool run(const std::string &command, std::string *out)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    std::string text;
    char chunk[256];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        text.append(chunk, n);
    int status = pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    *out = text;
    return status == 0;
}

std::string caget(const std::string &pv)
{
    std::string out;
    run(std::string(KX_EPICS_BIN "/caget -t -w 2 ") + pv, &out);
    return out;
}

bool caput(const std::string &pv, const std::string &value)
{
    std::string out;
    return run(std::string(KX_EPICS_BIN "/caput -w 2 ") + pv + " " + value, &out);
}

// Polls until the record reads `want` (read-backs follow through I/O Intr).
std::string cagetUntil(const std::string &pv, const std::string &want, double seconds)
{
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
    Ioc(const std::string &log) : mLog(log)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            dup2(fds[0], STDIN_FILENO);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(KX_KXIOC, KX_KXIOC, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        mInput = fds[1];
    }
    ~Ioc()
    {
        if (mInput >= 0)
            close(mInput);
        if (mPid > 0 && !waitFor(20.0)) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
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
        mInput = -1;
        bool ended = waitFor(20.0, status);
        if (ended)
            mPid = -1;
        return ended;
    }
    std::string output() const { return readFile(mLog); }

private:
    bool waitFor(double seconds, int *status = nullptr)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int s = 0;
        while (std::chrono::steady_clock::now() < end) {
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

class MakeDbChannelAccess : public testing::TestWithParam<bool> {};

TEST_P(MakeDbChannelAccess, GeneratedRecordsReadAndWriteTheCamera)
{
    KX_REQUIRE_PRIVATE_NETWORK();
    const bool gige = GetParam();
    std::unique_ptr<kxtest::GvCamera> camera;
    if (gige) {
        camera = std::make_unique<kxtest::GvCamera>("GV01");
        ASSERT_TRUE(camera->running());
    }
    TempDir dir;
    const std::string db = dir.path() + "/camera.db";
    Ioc ioc(dir.path() + "/ioc.log");
    ioc.send(std::string("aravisConfig(\"CA1\", \"") + (gige ? "Aravis-Fake-GV01" : "Fake_1") + "\", 0, 0, 0, 0)");
    ioc.send("aravisMakeDb CA1 " + db);
    ioc.send("dbLoadRecords(\"" + db + "\", \"P=KXT:,R=cam:\")");
    ioc.send("iocInit");

    ASSERT_EQ(cagetUntil("KXT:cam:Width_RBV", "512", 30.0), "512") << ioc.output();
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
        EXPECT_EQ(cagetUntil(w.readBack, w.expected, 5.0), w.expected) << w.pv << " = " << w.value;
    }
    // The setting records follow what the camera took.
    EXPECT_EQ(caget("KXT:cam:Width"), "2048");

    int status = 0;
    ASSERT_TRUE(ioc.finish(&status)) << ioc.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ioc.output();
    EXPECT_NE(ioc.output().find("aravisMakeDb: CA1: "), std::string::npos) << ioc.output();
}

INSTANTIATE_TEST_SUITE_P(Cameras, MakeDbChannelAccess, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "GigE" : "Fake1"; });

} // namespace
