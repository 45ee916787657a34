/*
 * Runs one counted acquisition from the shell and blocks until it ends. acquireRun checks its
 * arguments, connects parameter clients to the port, sets the mode and frame count, subscribes,
 * and only then writes 1 to ACQUIRE. It then loops until ACQUIRE reads 0, the time-out passes or
 * the connection probe is refused. The subscription callbacks just record the frame counter and
 * wake the loop through UpdateSignal, while the shell thread does the reads, writes and printing.
 * Failures go through fail, whose false result acquireCall turns into the shell's error.
 */
#include "acquireCommand.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "KxDriver.h"
#include "asynClient.h"
#include "asynPortDriver.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "toolArgs.h"
#include "kxConsole.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Wakes the waiting shell thread whenever one of the watched parameters is
// published. The callbacks run on the publishing thread with the port lock held,
// so they only bump a counter under this object's own short-lived lock.
class UpdateSignal {
public:
    void notify()
    {
        {
            // The inner scope releases the lock before notify_all, so the woken thread does not
            // run straight into a mutex that is still held.
            std::lock_guard<std::mutex> guard(mMutex);
            ++mGeneration;
        }
        mCv.notify_all();
    }
    unsigned long generation()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mGeneration;
    }
    // Returns when an update newer than `seen` was published or after `seconds`.
    void waitAfter(unsigned long seen, double seconds)
    {
        // The predicate is tested before sleeping, so an update that came after `seen` was taken
        // returns at once instead of being missed. It also keeps a spurious wake-up from ending
        // the wait early.
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return mGeneration != seen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    unsigned long mGeneration = 0;
};

bool fail(const std::string &message)
{
    kxConsoleError("acquire", nullptr, "%s", message.c_str());
    return false;
}

// Prefers the client's own message and falls back to the status name when that message is empty.
std::string reasonOf(asynParamClient &client, asynStatus status)
{
    std::string text = client.errorMessage();
    if (text.empty())
        text = asynStatusName(status);
    return text;
}

// The result may be null and the callers test for it: a port without the parameter loses the
// matching check, estimate or statistics but can still acquire.
std::unique_ptr<asynParamClient> optionalParam(const char *port, const char *name)
{
    return asynParamClient::connect(port, name, nullptr);
}

// The wait re-reads ACQUIRE at least this often: a driver may clear it without
// publishing the change, and a lost camera publishes nothing at all.
constexpr double checkInterval = 0.5;
// Limits how often the terminal line is redrawn, since the loop may wake for each frame.
constexpr double progressInterval = 0.25;

} // namespace

bool acquireRun(const char *portName, const char *countText, const char *timeoutText)
{
    if (portName == nullptr || *portName == '\0' || countText == nullptr)
        return fail("usage: acquire PORT COUNT [TIMEOUT]");
    const std::string port = portName;
    if (findAsynPortDriver(portName) == nullptr)
        return fail("unknown port \"" + port + "\"");
    int count = 0;
    if (!parsePositiveInt(countText, &count))
        return fail(port + ": COUNT must be a positive integer, not \"" + countText + "\"");
    double timeout = 0;
    if (timeoutText != nullptr && !parsePositiveDouble(timeoutText, &timeout))
        return fail(port + ": TIMEOUT must be a positive number of seconds, not \"" + timeoutText + "\"");

    // Declared before the clients: their callbacks use these until the clients,
    // destroyed first, have unsubscribed.
    UpdateSignal updates;
    // Atomic because the counter's callback writes it on the publishing thread while the shell
    // thread reads it.
    std::atomic<int> frames{0};

    std::string error;
    auto acquire = asynParamClient::connect(portName, "ACQUIRE", &error);
    if (!acquire)
        return fail(port + ": not a detector port (no ACQUIRE): " + error);
    // Each connect is tried only if the one before succeeded, so `error` keeps the text of the
    // first failure and the single test of `counter` covers all three parameters.
    auto imageMode = asynParamClient::connect(portName, "IMAGE_MODE", &error);
    auto numImages = imageMode ? asynParamClient::connect(portName, "NUM_IMAGES", &error) : nullptr;
    auto counter = numImages ? asynParamClient::connect(portName, "NUM_IMAGES_COUNTER", &error) : nullptr;
    if (!counter)
        return fail(port + ": " + error);
    auto status = optionalParam(portName, "STATUS");
    auto connection = optionalParam(portName, "ARAVIS_CONNECTION");
    auto completed = optionalParam(portName, "ARAVIS_COMPLETED");
    auto failures = optionalParam(portName, "ARAVIS_FAILURES");
    auto underruns = optionalParam(portName, "ARAVIS_UNDERRUNS");

    // The default scales with the work: 100 frames at a period of 0.1 s give 10 + 2 * 100 * 0.1 =
    // 30 s. A missing, unreadable or negative period counts as 0 and leaves the plain 10 s.
    if (timeoutText == nullptr) {
        double period = 0;
        auto acqPeriod = optionalParam(portName, "ACQ_PERIOD");
        if (!acqPeriod || acqPeriod->readFloat64(&period) != asynSuccess || period < 0)
            period = 0;
        timeout = 10.0 + 2.0 * count * period;
    }

    // Tested before any setting is written, so a run already in progress keeps its mode and frame
    // count.
    epicsInt32 running = 0;
    if (acquire->readInt32(&running) == asynSuccess && running != 0)
        return fail(port + ": an acquisition is already running (ACQUIRE is 1)");
    // The probe write succeeds only while the camera is connected.
    auto connected = [&] { return !connection || connection->writeInt32(1) == asynSuccess; };
    if (!connected())
        return fail(port + ": camera disconnected (ARAVIS_CONNECTION refused the probe)");
    asynStatus st = imageMode->writeInt32(KxImageMultiple);
    if (st != asynSuccess)
        return fail(port + ": cannot set IMAGE_MODE to multiple: " + reasonOf(*imageMode, st));
    st = numImages->writeInt32(count);
    if (st != asynSuccess)
        return fail(port + ": cannot set NUM_IMAGES to " + std::to_string(count) + ": " +
                    reasonOf(*numImages, st));

    // Subscribed before the start so that no early update is missed. This callback ignores the
    // value it is given; the loop reads ACQUIRE itself.
    acquire->subscribeValue([&](const asynParamValue &) { updates.notify(); });
    if (status)
        status->subscribeValue([&](const asynParamValue &) { updates.notify(); });
    counter->subscribeValue([&](const asynParamValue &v) {
        // Stored before the notify, so the thread it wakes already sees the new count.
        frames.store(v.i32);
        updates.notify();
    });

    // Progress text and erase sequences are written only to a terminal, which keeps control codes
    // out of redirected output.
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const Clock::time_point start = Clock::now();
    st = acquire->writeInt32(1);
    if (st != asynSuccess)
        return fail(port + ": cannot start: " + reasonOf(*acquire, st));

    // Shared exit once the acquisition has started: writes 0 to ACQUIRE, erases the progress line,
    // then reports how far the count got. It returns fail's false, so callers can return it
    // directly.
    auto stopWith = [&](const std::string &message) {
        acquire->writeInt32(0);
        if (terminal)
            printf("\r\033[K");
        epicsInt32 n = frames.load();
        counter->readInt32(&n);
        return fail(port + ": " + message + " with " + std::to_string(n) + " of " + std::to_string(count) +
                    " frames; acquisition stopped");
    };

    Clock::time_point lastCheck = start;
    Clock::time_point lastProgress = start;
    int framesAtProgress = 0;
    double rate = 0;
    for (;;) {
        // Must be taken before ACQUIRE is read. A change published after the read then differs
        // from `seen` and waitAfter returns immediately; taken later, the same change could go
        // unnoticed for a whole checkInterval.
        const unsigned long seen = updates.generation();
        epicsInt32 value = 1;
        // Only a successful read of 0 ends the loop. A failed read goes on to the time-out and the
        // probe, which give a proper reason. Standing before the time-out test, it also lets a run
        // that finished right at the limit count as finished.
        if (acquire->readInt32(&value) == asynSuccess && value == 0)
            break;
        const double elapsed = secondsSince(start);
        if (elapsed >= timeout) {
            char text[64];
            snprintf(text, sizeof text, "timed out after %.1f s", elapsed);
            return stopWith(text);
        }
        // The probe is a write to the port, so it is held to about once a second however often
        // frames wake the loop.
        if (secondsSince(lastCheck) >= 1.0) {
            lastCheck = Clock::now();
            if (!connected())
                return stopWith("camera disconnected");
        }
        if (terminal && secondsSince(lastProgress) >= progressInterval) {
            const int now = frames.load();
            // The rate covers the time since the last redraw, not the whole run: going from 10 to
            // 35 frames in 0.25 s shows 100.0 frames/s.
            rate = (now - framesAtProgress) / secondsSince(lastProgress);
            framesAtProgress = now;
            lastProgress = Clock::now();
            printf("\racquire: %s: %d of %d frames, %.1f frames/s\033[K", portName, now, count, rate);
            fflush(stdout);
        }
        // The time-out test above guarantees a positive remainder. With 0.2 s left the wait is 0.2
        // s rather than 0.5 s, so the time-out is not overshot by a full interval.
        updates.waitAfter(seen, std::min(checkInterval, timeout - elapsed));
    }
    const double elapsed = secondsSince(start);
    if (terminal) {
        printf("\r\033[K");
        fflush(stdout);
    }
    // Starts from the last published count, which a direct read of the counter then replaces.
    epicsInt32 taken = frames.load();
    counter->readInt32(&taken);

    std::string stream;
    epicsFloat64 nCompleted = 0, nFailures = 0, nUnderruns = 0;
    // All three statistics must exist and be readable; otherwise `stream` stays empty and the
    // summary leaves them out altogether.
    if (completed && failures && underruns && completed->readFloat64(&nCompleted) == asynSuccess &&
        failures->readFloat64(&nFailures) == asynSuccess && underruns->readFloat64(&nUnderruns) == asynSuccess) {
        char text[128];
        snprintf(text, sizeof text, "; stream: %.0f completed, %.0f failed, %.0f underruns", nCompleted, nFailures,
                 nUnderruns);
        stream = text;
    }
    char line[160];
    snprintf(line, sizeof line, "%d frame%s in %.2f s (%.1f frames/s)", taken, taken == 1 ? "" : "s", elapsed,
             elapsed > 0 ? taken / elapsed : 0.0);
    // ACQUIRE going back to 0 does not prove that the frames arrived: someone else may have
    // stopped the run. With 7 of 10 frames the same summary is therefore printed as an error.
    if (taken < count)
        return fail(port + ": stopped early: " + line + stream);
    kxConsoleInfo("acquire", portName, "%s%s", line, stream.c_str());
    return true;
}

namespace {

// All arguments are declared as strings, so acquireRun can tell an omitted one (null) from a
// malformed one and quote the bad text.
const iocshArg acquireArg0 = {"port", iocshArgString};
const iocshArg acquireArg1 = {"count", iocshArgString};
const iocshArg acquireArg2 = {"timeout", iocshArgString};
const iocshArg *const acquireArgs[] = {&acquireArg0, &acquireArg1, &acquireArg2};
const iocshFuncDef acquireDef = {
    "acquire", 3, acquireArgs};

void acquireCall(const iocshArgBuf *args) { iocshSetError(acquireRun(args[0].sval, args[1].sval, args[2].sval) ? 0 : 1); }

void acquireRegister() { iocshRegister(&acquireDef, acquireCall); }

} // namespace

extern "C" {
epicsExportRegistrar(acquireRegister);
}
