// The asyn trace: masks per port, the line format, whole lines from many
// threads, and independence from the port lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asynClient.h"
#include "asynPortDriver.h"
#include "testSupport.h"

namespace {

// A port whose trace goes to a temporary file that the test reads back.
class TraceTest : public ::testing::Test {
protected:
    // A file from tmpfile is deleted when it is closed, so the destructor's fclose is all the
    // cleanup it needs.
    TraceTest() : port("tracePort", 1, 0, 0, 0, 1, 0, 0), file(tmpfile())
    {
        port.createParam("VALUE", asynParamInt32, &value);
        asynSetTraceFile("tracePort", 0, file);
    }
    ~TraceTest() override
    {
        // The port is destroyed after this body has run, so it has to let go of the file before
        // the file is closed.
        asynSetTraceFile("tracePort", 0, nullptr);
        fclose(file);
    }
    // Reads the whole file again on each call, so the result holds everything printed since the
    // test began. Reading moves the shared file position, so no other thread may be printing
    // meanwhile.
    std::vector<std::string> lines()
    {
        std::istringstream text(kxtest::readAll(file));
        std::vector<std::string> out;
        for (std::string line; std::getline(text, line);)
            out.push_back(line);
        return out;
    }
    asynPortDriver port;
    FILE *file;
    int value = -1;
};

TEST_F(TraceTest, OnlyMasksInThePortMaskPrint)
{
    EXPECT_EQ(ASYN_TRACE_ERROR, asynGetTraceMask("tracePort", 0)) << "errors only by default";
    struct Case {
        int portMask;
        int messageMask;
        bool printed;
    } cases[] = {
        {ASYN_TRACE_ERROR, ASYN_TRACE_ERROR, true},
        {ASYN_TRACE_ERROR, ASYN_TRACE_FLOW, false},
        {ASYN_TRACE_ERROR, ASYN_TRACEIO_DRIVER, false},
        {ASYN_TRACE_ERROR | ASYN_TRACE_WARNING, ASYN_TRACE_WARNING, true},
        {ASYN_TRACE_FLOW, ASYN_TRACE_ERROR, false},
        {0x3f, ASYN_TRACEIO_DEVICE, true},
        {0, ASYN_TRACE_ERROR, false},
    };
    // The cases share one port and one file, so each sets its own mask and counts only the lines
    // it added. A message prints when its mask shares a bit with the port's: FLOW alone blocks
    // even an error, and 0 silences the port.
    for (const Case &c : cases) {
        ASSERT_EQ(asynSuccess, asynSetTraceMask("tracePort", 0, c.portMask));
        size_t before = lines().size();
        int n = asynPrint(port.pasynUserSelf, c.messageMask, "mask %#x\n", c.messageMask);
        size_t printed = lines().size() - before;
        EXPECT_EQ(c.printed ? 1u : 0u, printed) << "port mask " << c.portMask << " message " << c.messageMask;
        // The return value and asynTraceEnabled must agree with what reached the file, so that
        // callers can rely on either.
        EXPECT_EQ(c.printed, n > 0) << "port mask " << c.portMask << " message " << c.messageMask;
        EXPECT_EQ(c.printed, asynTraceEnabled(port.pasynUserSelf, c.messageMask) != 0);
    }
}

TEST_F(TraceTest, LineStartsWithTimeStampAndPortName)
{
    asynPrint(port.pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: unknown colorMode %d\n", "KxAravis", "convert", 7);
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    // The date and time are checked by shape only, down to six digits of fraction, and the port
    // name comes before the caller's text.
    std::regex format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} tracePort KxAravis:convert: unknown colorMode 7$)");
    EXPECT_TRUE(std::regex_match(all[0], format)) << all[0];
}

TEST_F(TraceTest, ClientUsersFollowThePortMask)
{
    auto client = asynParamClient::connect("tracePort", "VALUE");
    ASSERT_TRUE(client);
    asynPrint(client->user(), ASYN_TRACE_FLOW, "hidden\n");
    // The client connected before this change, so its user has to follow the port's current mask,
    // not one taken at connection.
    asynSetTraceMask("tracePort", 0, ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    asynPrint(client->user(), ASYN_TRACE_FLOW, "shown\n");
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    EXPECT_NE(std::string::npos, all[0].find("tracePort shown"));
}

TEST_F(TraceTest, UnknownPortIsAnError)
{
    EXPECT_EQ(asynError, asynSetTraceMask("noSuchPort", 0, 0xff));
    EXPECT_EQ(asynError, asynSetTraceFile("noSuchPort", 0, stdout));
}

TEST_F(TraceTest, LongMessagesAndManyThreadsKeepWholeLines)
{
    constexpr int kThreads = 8, kLines = 200;
    std::string payload(3000, 'p'); // longer than any fixed line buffer
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes t while earlier threads are
    // running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                asynPrint(port.pasynUserSelf, ASYN_TRACE_ERROR, "thread %d line %d %s end\n", t, i,
                          payload.c_str());
        });
    // All writers must be done before lines() rewinds the file, or their output could land in the
    // middle of it.
    for (auto &th : threads)
        th.join();
    auto all = lines();
    // 8 threads with 200 lines each make 1600. A line broken in two or run into another would
    // change this count or fail the pattern below.
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), all.size());
    std::regex whole(R"(^\S+ \S+ tracePort thread \d+ line \d+ p{3000} end$)");
    // Stops at the first bad line and shows 80 characters of it, as each is over 3000 long. The
    // order of lines between threads is left open.
    for (const std::string &line : all)
        ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
}

TEST_F(TraceTest, PrintingNeedsNoPortLock)
{
    port.lock();
    std::atomic<bool> done{false};
    std::thread tracer([&] {
        asynPrint(port.pasynUserSelf, ASYN_TRACE_ERROR, "from a thread without the lock\n");
        asynSetTraceMask("tracePort", 0, ASYN_TRACE_ERROR);
        done = true;
    });
    // The holder waits for the tracer, as a driver joining a camera thread does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait is bounded so that a tracer stuck on the port lock gives a failed test instead of a
    // hang: after five seconds the unlock below frees it and join can return.
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must be read before the unlock, since a tracer that had been waiting for the lock would
    // finish right after it and hide the failure.
    bool finished = done;
    port.unlock();
    tracer.join();
    EXPECT_TRUE(finished);
}

TEST(TraceDefaultTest, UserOfNoPortPrintsErrorsToStandardError)
{
    // Value initialisation leaves the user without a port, so the default mask and standard error
    // apply.
    asynUser loose{};
    ::testing::internal::CaptureStderr();
    asynPrint(&loose, ASYN_TRACE_FLOW, "not shown\n");
    asynPrint(&loose, ASYN_TRACE_ERROR, "shown %d\n", 1);
    asynPrint(nullptr, ASYN_TRACE_ERROR, "no user\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The pattern must match the entire capture, so it also proves that the flow message is
    // absent. Without a port, the text follows the time stamp directly, and a null user is treated
    // alike.
    std::regex format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} shown 1\n\S+ \S+ no user\n$)");
    EXPECT_TRUE(std::regex_match(err, format)) << err;
}

} // namespace
