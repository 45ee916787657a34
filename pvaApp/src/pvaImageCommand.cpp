// The IOC shell commands of the image channels, and the pvAccess provider that
// serves them beside the IOC's records.
#include "pvaImageCommand.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <epicsExit.h>
#include <epicsExport.h>
#include <epicsStdio.h>
#include <iocsh.h>
#include <pv/pvAccess.h>

#include "pvaImageChannel.h"
#include "kxConsole.h"

namespace {

// The channels of the process and their provider. Made once, never destroyed:
// pvAccess's server may still hold the provider while the process ends.
struct ImageChannels {
    // Guards the list and the exit flag. pvaImageConfig() also holds it while a channel is made,
    // so two calls with one name cannot both pass create()'s checks.
    std::mutex mutex;
    pvas::StaticProvider provider{pvaImageProviderName};
    std::vector<std::unique_ptr<PvaImageChannel>> list;
    bool exitHandlerRegistered = false;
};

ImageChannels &channels()
{
    static ImageChannels *instance = new ImageChannels;
    return *instance;
}

// Channels stop before the drivers' own exit handlers run (they were made
// later, and exit handlers run newest first), so that no frame is taken from
// a driver that is shutting down.
void atExit(void *)
{
    ImageChannels &all = channels();
    // The list is emptied under the lock but the channels are destroyed after it: each destructor
    // sends the frames still queued, and other callers need not wait for that.
    std::vector<std::unique_ptr<PvaImageChannel>> taken;
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        taken.swap(all.list);
    }
    taken.clear();
}

bool fail(const std::string &message)
{
    kxConsoleError("pvaImageConfig", nullptr, "%s", message.c_str());
    return false;
}

// Missing text counts as success and leaves *value alone, so the caller sets its default
// beforehand. Otherwise the whole text must be a number: "0.5" gives 0.5, while "0.5s" is refused
// because end stops at the s.
bool parseNumber(const char *text, double *value)
{
    if (text == nullptr || *text == '\0')
        return true;
    char *end = nullptr;
    // strtod() sets errno on a range error but does not clear it, so an old value would look like
    // a failure.
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *value = v;
    return true;
}

} // namespace

void pvaImageRegisterProvider()
{
    // Only a weak reference is kept by the registry; ours lives as long as the process.
    epics::pvAccess::ChannelProviderRegistry::servers()->addSingleton(channels().provider.provider());
}

bool pvaImageConfig(const char *portName, const char *channelName, const char *minTimeText,
                    const char *queueDepthText, const char *ownPort)
{
    if (portName == nullptr || *portName == '\0' || channelName == nullptr || *channelName == '\0')
        return fail("usage: pvaImageConfig PORT CHANNEL [MIN_TIME] [QUEUE] [CHANNEL_PORT]");
    double minTime = 0;
    // The negated test also refuses "nan", which strtod() accepts. The text joined into the
    // message cannot be null here, because missing text keeps the default 0 and passes.
    if (!parseNumber(minTimeText, &minTime) || !(minTime >= 0))
        return fail(std::string("MIN_TIME must be a number of seconds, 0 or more, not \"") + minTimeText + "\"");
    double depth = PvaImageChannel::defaultQueueDepth;
    // A fraction changes in the conversion and is refused: 2.5 becomes 2. The upper limit is left
    // to create(), which refuses 5000, for example.
    if (!parseNumber(queueDepthText, &depth) || depth != static_cast<unsigned int>(depth) || depth < 1)
        return fail(std::string("QUEUE must be a whole number of frames, 1 or more, not \"") + queueDepthText +
                    "\"");

    ImageChannels &all = channels();
    std::lock_guard<std::mutex> guard(all.mutex);
    std::string error;
    std::unique_ptr<PvaImageChannel> channel = PvaImageChannel::create(
        all.provider, portName, channelName, minTime, static_cast<unsigned int>(depth), &error,
        ownPort ? ownPort : "");
    if (!channel)
        return fail(error);
    // One handler is enough for all channels, since atExit() empties the whole list, later
    // additions included.
    if (!all.exitHandlerRegistered) {
        epicsAtExit(atExit, nullptr);
        all.exitHandlerRegistered = true;
    }
    char spacing[64] = "";
    if (minTime > 0)
        snprintf(spacing, sizeof spacing, ", at most one every %g s", minTime);
    kxConsoleInfo("pvaImageConfig", channelName, "frames of port %s as NTNDArray%s", portName, spacing);
    all.list.push_back(std::move(channel));
    return true;
}

bool pvaImageReport(const char *channelName)
{
    ImageChannels &all = channels();
    std::lock_guard<std::mutex> guard(all.mutex);
    bool found = false;
    for (const auto &channel : all.list) {
        if (channelName != nullptr && *channelName != '\0' && channel->channelName() != channelName)
            continue;
        kxConsoleInfo(nullptr, nullptr, "%s", channel->summary().c_str());
        found = true;
    }
    if (!found && channelName != nullptr && *channelName != '\0') {
        kxConsoleError("pvaImageReport", nullptr, "no image channel \"%s\"", channelName);
        return false;
    }
    if (!found)
        kxConsoleInfo("pvaImageReport", nullptr, "no image channels");
    return true;
}

// Writes *counts only when the name is found. channelName must not be null, because it is compared
// with a std::string.
bool pvaImageCounts(const char *channelName, PvaImageChannel::Counts *counts)
{
    ImageChannels &all = channels();
    std::lock_guard<std::mutex> guard(all.mutex);
    for (const auto &channel : all.list) {
        if (channel->channelName() == channelName) {
            *counts = channel->counts();
            return true;
        }
    }
    return false;
}

bool pvaImageRemove(const char *channelName)
{
    ImageChannels &all = channels();
    // Declared outside the locked block so that the channel is destroyed after the lock is
    // released but before the caller goes on. The destructor waits for the queued frames, and
    // commands on other channels are not held up by it.
    std::unique_ptr<PvaImageChannel> taken;
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        for (auto it = all.list.begin(); it != all.list.end(); ++it) {
            if ((*it)->channelName() == channelName) {
                taken = std::move(*it);
                all.list.erase(it);
                // erase() makes the iterator invalid, so the loop must end here; one match is
                // enough, as create() refuses a name already served.
                break;
            }
        }
    }
    return taken != nullptr;
}

namespace {

// Numbers are taken as strings too, so that an argument left out arrives as null and gets its
// default instead of 0.
const iocshArg configArg0 = {"port", iocshArgString};
const iocshArg configArg1 = {"channel", iocshArgString};
const iocshArg configArg2 = {"minTime", iocshArgString};
const iocshArg configArg3 = {"queue", iocshArgString};
const iocshArg configArg4 = {"channel port", iocshArgString};
const iocshArg *const configArgs[] = {&configArg0, &configArg1, &configArg2, &configArg3, &configArg4};
const iocshFuncDef configDef = {"pvaImageConfig", 5, configArgs};

void configCall(const iocshArgBuf *args)
{
    iocshSetError(pvaImageConfig(args[0].sval, args[1].sval, args[2].sval, args[3].sval, args[4].sval) ? 0 : 1);
}

const iocshArg reportArg0 = {"channel", iocshArgString};
const iocshArg *const reportArgs[] = {&reportArg0};
const iocshFuncDef reportDef = {"pvaImageReport", 1, reportArgs};

void reportCall(const iocshArgBuf *args) { iocshSetError(pvaImageReport(args[0].sval) ? 0 : 1); }

const iocshArg stopArg0 = {"channel", iocshArgString};
const iocshArg *const stopArgs[] = {&stopArg0};
const iocshFuncDef stopDef = {"pvaImageStop", 1, stopArgs};

void stopCall(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    // Checked before the call, because pvaImageRemove() cannot take a null name.
    if (name == nullptr || *name == '\0') {
        kxConsoleError("pvaImageStop", nullptr, "usage: pvaImageStop CHANNEL");
        iocshSetError(1);
        return;
    }
    if (!pvaImageRemove(name)) {
        kxConsoleError("pvaImageStop", nullptr, "no image channel \"%s\"", name);
        iocshSetError(1);
        return;
    }
    // Printed once the channel's destructor has finished, since pvaImageRemove() returns only
    // after that.
    kxConsoleInfo("pvaImageStop", name, "stopped");
    iocshSetError(0);
}

void pvaImageRegister()
{
    pvaImageRegisterProvider();
    // The shell keeps the pointers it is given, so the definitions must live as long as the
    // process, as these namespace-scope objects do.
    iocshRegister(&configDef, configCall);
    iocshRegister(&reportDef, reportCall);
    iocshRegister(&stopDef, stopCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(pvaImageRegister);
}
