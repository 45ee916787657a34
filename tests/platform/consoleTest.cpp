// The console helper: one prefix style, errors on standard error and to errlog's
// listeners (an IOC log server is one), information on standard output only.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "errlog.h"
#include "kxConsole.h"

namespace {

// Collects what errlog hands to its listeners. receive is static because errlog takes a plain
// function pointer and passes the object back as the void pointer. The mutex is needed because
// errlog delivers from its own thread while the test reads the messages.
struct Listener {
    std::mutex mutex;
    std::vector<std::string> messages;
    static void receive(void *self, const char *message)
    {
        auto *l = static_cast<Listener *>(self);
        std::lock_guard<std::mutex> guard(l->mutex);
        l->messages.push_back(message);
    }
};

// A null and an empty port name both drop the port part, and a text that already ends in a newline
// gets no second one.
TEST(Console, EachLineHasOnePrefixStyle)
{
    struct Row {
        const char *source;
        const char *port;
        const char *text;
        const char *expected;
    } rows[] = {
        {"frameSave", "ARV1", "wrote out/a.png", "frameSave: ARV1: wrote out/a.png\n"},
        {"KxAravis", nullptr, "aravisConfig needs a port name", "KxAravis: aravisConfig needs a port name\n"},
        {"KxAravis", "", "no port", "KxAravis: no port\n"},
        {"pvaImage", "T:Image", "ends in its own line end\n", "pvaImage: T:Image: ends in its own line end\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.expected);
        testing::internal::CaptureStdout();
        // The text is passed as an argument, so a percent sign in a row would not be read as a
        // format.
        kxConsoleInfo(row.source, row.port, "%s", row.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.expected);
        testing::internal::CaptureStderr();
        kxConsoleError(row.source, row.port, "%s", row.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.expected);
    }
}

TEST(Console, ErrorsReachErrlogListenersOnceAndInformationDoesNot)
{
    // Lines of earlier tests still waiting for errlog's thread are not this test's.
    errlogFlush();
    Listener listener;
    errlogAddListener(&Listener::receive, &listener);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    kxConsoleInfo("acquire", "ARV1", "%d frames in %.2f s", 5, 0.21);
    kxConsoleError("frameSave", "ARV1", "frame %d not saved: %s", 7, "No space left on device");
    // Waits for errlog's thread to deliver. It comes before the captures end, so a second copy
    // printed by errlog itself would land in err and fail the comparison.
    errlogFlush();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The listener is a local object, so it must be removed before it goes out of scope.
    errlogRemoveListeners(&Listener::receive, &listener);

    EXPECT_EQ(out, "acquire: ARV1: 5 frames in 0.21 s\n");
    EXPECT_EQ(err, "frameSave: ARV1: frame 7 not saved: No space left on device\n") << "printed once, by the helper";
    std::lock_guard<std::mutex> guard(listener.mutex);
    // Comparing the whole vector rules out both a duplicate and the information line.
    EXPECT_EQ(listener.messages, std::vector<std::string>{"frameSave: ARV1: frame 7 not saved: No space left on device\n"});
}

} // namespace
