/*
 * Starts, waits for and ends the jobs that save a port's frames to files, and offers these calls
 * as IOC shell commands. A started job goes into one process-wide list; a wait moves the port's
 * jobs out and puts back those that timed out, and the exit handler empties the list. One mutex
 * guards the list and the PNG settings, which are copied into a job as it starts. Failures are
 * printed and returned as false, which the shell wrappers turn into the shell's error state.
 */
#include "frameSaveCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asynPortDriver.h"
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "frameWriter.h"
#include "iocsh.h"
#include "toolArgs.h"
#include "kxConsole.h"

namespace {

// How long the exit handler lets queued frames finish.
constexpr double exitGraceSeconds = 5.0;

// The jobs of the process. Created once and never destroyed: a job abandoned at
// exit (its thread stuck in a write) must outlive static destruction.
struct FrameSaveJobs {
    // Guards the members below. Held for short copies and moves, not while a job is created,
    // waited for or destroyed.
    std::mutex mutex;
    // Owns the jobs; several may belong to the same port.
    std::vector<std::unique_ptr<FrameWriter>> list;
    bool exitHandlerRegistered = false;
    PngSettings png; // for the jobs started next
};

FrameSaveJobs &jobs()
{
    // The language runs this initialisation once, even when two threads arrive here together.
    static FrameSaveJobs *instance = new FrameSaveJobs;
    return *instance;
}

void atExit(void *) { frameSaveStopAll(exitGraceSeconds); }

// Makes the directory when only its last level is missing, so that a script's
// output directory needs no separate step; deeper paths are taken as typos.
bool checkDirectory(const std::string &dir, std::string *error)
{
    struct stat st;
    // Only a missing entry leads to mkdir, which makes a single level: for a/b/c with a/b missing
    // it fails, and the next stat reports the error.
    if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        if (mkdir(dir.c_str(), 0777) == 0)
            kxConsoleInfo("frameSave", nullptr, "created directory %s", dir.c_str());
    }
    // Looks again whatever happened above, so a directory that another process made between the
    // first stat and mkdir is accepted too.
    if (stat(dir.c_str(), &st) != 0) {
        *error = "directory \"" + dir + "\" does not exist and cannot be made: " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "\"" + dir + "\" is not a directory";
        return false;
    }
    // Creating a file in a directory takes both write and search permission. Asking here makes the
    // command fail at once instead of the first frame.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = "directory \"" + dir + "\" is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Returns false so that a caller can report and leave in one statement. The message is passed as
// an argument, not as the format, because it may quote user text containing a percent sign.
bool fail(const char *command, const std::string &message)
{
    kxConsoleError(command, nullptr, "%s", message.c_str());
    return false;
}

} // namespace

// Checks its arguments and the directory before creating the writer, because a created writer is
// already subscribed to the port. Ownership passes to the list at the end; on an earlier return
// nothing is left running.
bool frameSaveStart(const char *portName, const char *fileTemplate, const char *countText)
{
    const char *const cmd = "frameSave";
    if (portName == nullptr || *portName == '\0' || fileTemplate == nullptr)
        return fail(cmd, "usage: frameSave PORT TEMPLATE [COUNT]");
    if (findAsynPortDriver(portName) == nullptr)
        return fail(cmd, std::string("unknown port \"") + portName + "\"");
    std::string error;
    FrameFileTemplate parsed;
    if (!FrameFileTemplate::parse(fileTemplate, &parsed, &error))
        return fail(cmd, error);
    int count = 1;
    // The shell passes an omitted argument as null, which keeps the count at 1.
    if (countText != nullptr && !parsePositiveInt(countText, &count))
        return fail(cmd, std::string("COUNT must be a positive integer, not \"") + countText + "\"");
    if (count > 1 && !parsed.hasId())
        return fail(cmd, "template \"" + parsed.text() + "\" has no {id}: " + std::to_string(count) +
                             " frames would overwrite one file");
    // Comes after the argument checks, since it may create the directory: a command rejected above
    // leaves none behind.
    if (!checkDirectory(parsed.directory(), &error))
        return fail(cmd, error);
    FrameSaveJobs &all = jobs();
    PngSettings png;
    {
        // Copied out so that the lock is free again while the writer starts its thread and
        // subscribes.
        std::lock_guard<std::mutex> guard(all.mutex);
        png = all.png;
    }
    std::unique_ptr<FrameWriter> writer =
        FrameWriter::create(portName, parsed, count, &error, FrameWriter::defaultQueueDepth, png);
    if (!writer)
        return fail(cmd, error);

    {
        std::lock_guard<std::mutex> guard(all.mutex);
        all.list.push_back(std::move(writer));
        // Tested under the lock, so two starts cannot both register. One registration serves later
        // jobs as well, because the handler reads the list when it runs.
        if (!all.exitHandlerRegistered) {
            // Registered after the drivers of the script, so it runs before their
            // shutdown handlers, while frames can still be released to them.
            epicsAtExit3(atExit, nullptr, "frameSaveAtExit");
            all.exitHandlerRegistered = true;
        }
    }
    kxConsoleInfo("frameSave", portName, "the next %d frame%s go%s to %s", count, count == 1 ? "" : "s",
                  count == 1 ? "es" : "", parsed.text().c_str());
    return true;
}

// Returns true only if each of the port's jobs ended in time with no failed or dropped frame. Jobs
// that ended are destroyed with the local vector on return.
bool frameSaveWait(const char *portName, const char *timeoutText)
{
    const char *const cmd = "frameSaveWait";
    if (portName == nullptr || *portName == '\0')
        return fail(cmd, "usage: frameSaveWait PORT [TIMEOUT]");
    double timeout = 10.0;
    if (timeoutText != nullptr && !parsePositiveDouble(timeoutText, &timeout))
        return fail(cmd, std::string("TIMEOUT must be a positive number of seconds, not \"") + timeoutText + "\"");

    // The port's jobs leave the list while they are waited for, so that the list's
    // lock is never held across a wait.
    FrameSaveJobs &all = jobs();
    std::vector<std::unique_ptr<FrameWriter>> mine;
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        for (auto it = all.list.begin(); it != all.list.end();) {
            if ((*it)->portName() == portName) {
                mine.push_back(std::move(*it));
                // The moved-from entry is null and goes at once; erase returns the following
                // element, so the iterator advances by itself only in the other branch.
                it = all.list.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (mine.empty())
        return fail(cmd, std::string("no frameSave job on port \"") + portName + "\"");

    // One deadline for all the jobs together: with 10 s and a first job that takes 7, the second
    // has 3 left. The sum is kept in floating point, so a huge timeout does not overflow it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool ok = true;
    std::vector<std::unique_ptr<FrameWriter>> unfinished;
    for (auto &job : mine) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Past the deadline the wait is 0, which still checks the job once, so one that has ended
        // meanwhile counts as finished.
        const bool finished = job->waitDone(left > 0 ? left : 0);
        const FrameWriter::Counts c = job->counts();
        if (!finished) {
            kxConsoleError(cmd, portName, "timed out after %g s waiting for %s: %s", timeout,
                           job->fileTemplate().text().c_str(), job->summary().c_str());
            ok = false;
            // The entry in `mine` is null from here on, hence the continue before the code that
            // uses the job again.
            unfinished.push_back(std::move(job));
            continue;
        }
        if (c.failed > 0 || c.dropped > 0) {
            kxConsoleError(cmd, portName, "%s: %s", job->fileTemplate().text().c_str(),
                           job->summary().c_str());
            ok = false;
        } else {
            kxConsoleInfo(cmd, portName, "%s: %s", job->fileTemplate().text().c_str(),
                          job->summary().c_str());
        }
    }
    // A job that timed out keeps waiting for its frames; a later wait may see it end.
    if (!unfinished.empty()) {
        std::lock_guard<std::mutex> guard(all.mutex);
        for (auto &job : unfinished)
            all.list.push_back(std::move(job));
    }
    return ok;
}

// Changes a copy and stores it after both arguments are accepted, so a valid LEVEL with a wrong
// FILTER changes nothing. An empty string counts as an argument not given.
bool frameSavePng(const char *levelText, const char *filterText)
{
    const char *const cmd = "frameSavePng";
    FrameSaveJobs &all = jobs();
    PngSettings png;
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        png = all.png;
    }
    if (levelText != nullptr && *levelText != '\0') {
        char *end = nullptr;
        long level = std::strtol(levelText, &end, 10);
        // Rejects text without digits and text with a tail, such as "6x". A number too large for
        // long comes back as the largest long and fails the range test, so errno need not be read.
        if (end == levelText || *end != '\0' || level < 0 || level > 9)
            return fail(cmd, std::string("LEVEL must be a whole number from 0 to 9, not \"") + levelText + "\"");
        png.level = static_cast<int>(level);
        if (filterText != nullptr && *filterText != '\0' && !parsePngFilter(filterText, &png.filter))
            return fail(cmd, "FILTER must be one of " + pngFilterNames() + ", not \"" + filterText + "\"");
        std::lock_guard<std::mutex> guard(all.mutex);
        all.png = png;
    } else if (filterText != nullptr && *filterText != '\0') {
        return fail(cmd, "usage: frameSavePng [LEVEL [FILTER]]");
    }
    kxConsoleInfo("frameSavePng", nullptr,
                  "PNG files of the frameSave jobs started from now on: compression level %d, filter %s",
                  png.level, pngFilterName(png.filter));
    return true;
}

// Jobs already running hold their own copy and are not affected.
void frameSavePngReset()
{
    FrameSaveJobs &all = jobs();
    std::lock_guard<std::mutex> guard(all.mutex);
    all.png = PngSettings();
}

// Takes the whole list, then gives the jobs one common deadline. It waits for idle rather than
// done, because a job whose port has stopped publishing would never reach its count.
void frameSaveStopAll(double timeout)
{
    FrameSaveJobs &all = jobs();
    std::vector<std::unique_ptr<FrameWriter>> taken;
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        // Leaves the list empty, so a second call finds nothing to stop.
        taken.swap(all.list);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (auto &job : taken) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (!job->waitIdle(left > 0 ? left : 0)) {
            kxConsoleError("frameSave", job->portName().c_str(),
                           "abandoning frames still being written to %s: %s",
                           job->fileTemplate().text().c_str(), job->summary().c_str());
            // Its thread is stuck in a write and joining would hang the exit; it
            // must not take frames from a driver that is about to shut down.
            job->stopTaking();
            (void)job.release();
            continue;
        }
        // Idle but short of its count, for instance 4 frames published of 10 asked for. That is no
        // failure, so it is printed as information.
        if (!job->done())
            kxConsoleInfo("frameSave", job->portName().c_str(), "stopped at exit: %s (%s)",
                          job->summary().c_str(), job->fileTemplate().text().c_str());
        // Ends the subscription and the thread here, before the next job's remaining time is
        // worked out.
        job.reset();
    }
}

namespace {

// Numbers are declared as strings too: the shell would pass an omitted number as 0, while an
// omitted string is null and leaves the default to the function.
const iocshArg frameSaveArg0 = {"port", iocshArgString};
const iocshArg frameSaveArg1 = {"template", iocshArgString};
const iocshArg frameSaveArg2 = {"count", iocshArgString};
const iocshArg *const frameSaveArgs[] = {&frameSaveArg0, &frameSaveArg1, &frameSaveArg2};
// The shell keeps a pointer to this definition, so it must have static lifetime. The number must
// match the length of the argument array.
const iocshFuncDef frameSaveDef = {
    "frameSave", 3, frameSaveArgs};

void frameSaveCall(const iocshArgBuf *args)
{
    // The arguments arrive in the order of frameSaveArgs. A non-zero value marks the command as
    // failed.
    iocshSetError(frameSaveStart(args[0].sval, args[1].sval, args[2].sval) ? 0 : 1);
}

const iocshArg frameSaveWaitArg0 = {"port", iocshArgString};
const iocshArg frameSaveWaitArg1 = {"timeout", iocshArgString};
const iocshArg *const frameSaveWaitArgs[] = {&frameSaveWaitArg0, &frameSaveWaitArg1};
const iocshFuncDef frameSaveWaitDef = {
    "frameSaveWait", 2, frameSaveWaitArgs};

void frameSaveWaitCall(const iocshArgBuf *args)
{
    iocshSetError(frameSaveWait(args[0].sval, args[1].sval) ? 0 : 1);
}

const iocshArg frameSavePngArg0 = {"level", iocshArgString};
const iocshArg frameSavePngArg1 = {"filter", iocshArgString};
const iocshArg *const frameSavePngArgs[] = {&frameSavePngArg0, &frameSavePngArg1};
const iocshFuncDef frameSavePngDef = {"frameSavePng", 2, frameSavePngArgs};

void frameSavePngCall(const iocshArgBuf *args)
{
    iocshSetError(frameSavePng(args[0].sval, args[1].sval) ? 0 : 1);
}

void frameSaveRegister()
{
    iocshRegister(&frameSaveDef, frameSaveCall);
    iocshRegister(&frameSaveWaitDef, frameSaveWaitCall);
    iocshRegister(&frameSavePngDef, frameSavePngCall);
}

} // namespace

extern "C" {
// Exports the function under its own name for a registrar entry in a database definition; renaming
// it means changing that entry too.
epicsExportRegistrar(frameSaveRegister);
}
