/*
 * Serves the frames of an asyn port on a read-only pvAccess channel. create() checks its
 * arguments, opens the shared PV on the converter's value, subscribes to the source port and only
 * then adds the PV to the provider. processArray() converts and posts one frame at a time and
 * counts the outcome, while consumerIdle() writes out what is still to be reported. Atomic
 * counters carry the figures to counts() and summary() on other threads.
 */
#include "pvaImageChannel.h"
#include "kxConsole.h"

#include <time.h>

#include <exception>
#include <utility>

#include <epicsStdio.h>


namespace {

NDFrameConsumer::Settings channelSettings(const std::string &ownPort, const std::string &channelName,
                                          unsigned int queueDepth)
{
    NDFrameConsumer::Settings s = NDConsumerPort::settingsFor(ownPort.c_str(), static_cast<int>(queueDepth));
    s.name = channelName;
    s.threadName = "pva:" + channelName;
    // Lost frames are summed up at most this often, so that a channel thread
    // that cannot keep up does not also flood the console.
    s.dropLineInterval = std::chrono::seconds(10);
    s.firstDropLineAtOnce = true;
    return s;
}

const char *frames(unsigned long long n) { return n == 1 ? "frame" : "frames"; }

} // namespace

std::unique_ptr<PvaImageChannel> PvaImageChannel::create(pvas::StaticProvider &provider, const std::string &portName,
                                                         const std::string &channelName, double minTime,
                                                         unsigned int queueDepth, std::string *error,
                                                         const std::string &ownPort)
{
    if (channelName.empty()) {
        *error = "the channel name is empty";
        return nullptr;
    }
    // Written as a negation so that NaN, for which each of these comparisons is false, is refused
    // too.
    if (!(minTime >= 0) || minTime > 1e6) {
        *error = "the least time between updates must be 0 to 1e6 seconds";
        return nullptr;
    }
    if (queueDepth < 1 || queueDepth > 1000) {
        *error = "the queue depth must be 1 to 1000 frames";
        return nullptr;
    }
    for (auto it = provider.begin(); it != provider.end(); ++it) {
        if (it->first == channelName) {
            *error = "channel \"" + channelName + "\" is already served";
            return nullptr;
        }
    }
    const std::string port = ownPort.empty() ? channelName : ownPort;
    if (findAsynPortDriver(port.c_str())) {
        *error = "port \"" + port + "\" already exists";
        return nullptr;
    }
    std::unique_ptr<PvaImageChannel> channel;
    try {
        channel.reset(new PvaImageChannel(provider, port, portName, channelName, queueDepth));
        channel->setMinInterval(minTime);
        channel->mPV = pvas::SharedPV::buildReadOnly();
        // The converter's initial value gives the PV its type. It must be open before startPort(),
        // because processArray() posts to it as soon as a frame comes.
        channel->mPV->open(channel->mConverter.value());
    } catch (const std::exception &e) {
        *error = std::string("cannot start the channel: ") + e.what();
        return nullptr;
    }
    // Frames arrive from here on; the channel's clients find it once it is added.
    std::string why;
    if (!channel->startPort(portName, 0, &why)) {
        // A reason with this prefix is reworded only to put the port name in quotes: "port ARV1
        // publishes no frames" becomes "port "ARV1" publishes no frames", with the rest kept.
        // Other reasons pass whole.
        const std::string prefix = "port " + portName + " publishes no frames (NDARRAY_DATA): ";
        if (why.compare(0, prefix.size(), prefix) == 0)
            *error = "port \"" + portName + "\" publishes no frames (NDARRAY_DATA): " + why.substr(prefix.size());
        else
            *error = "cannot start the channel: " + why;
        return nullptr;
    }
    try {
        provider.add(channelName, channel->mPV);
    } catch (const std::exception &e) {
        *error = std::string("cannot start the channel: ") + e.what();
        return nullptr;
    }
    return channel;
}

PvaImageChannel::PvaImageChannel(pvas::StaticProvider &provider, const std::string &ownPort,
                                 const std::string &portName, const std::string &channelName, unsigned int queueDepth)
    : NDConsumerPort(ownPort.c_str(), pluginType, channelSettings(ownPort, channelName, queueDepth), 0, 0),
      mProvider(provider), mChannelName(channelName), mConverter(portName)
{
}

PvaImageChannel::~PvaImageChannel()
{
    // Must come first, and here rather than in the base destructor: while frames are still
    // delivered, processArray() needs this class's converter and mPV, which are gone by the time
    // the base is destroyed.
    stopConsumer();
    if (mPV) {
        // An exception leaving a destructor would end the process, so it is only printed. Taking
        // the name out of the provider before the close keeps new clients from finding a closed
        // PV.
        try {
            mProvider.remove(mChannelName);
            mPV->close(true);
        } catch (const std::exception &e) {
            kxConsoleError("pvaImage", mChannelName.c_str(), "closing the channel: %s", e.what());
        }
    }
}

void PvaImageChannel::processArray(NDArray &frame)
{
    // The converter keeps the frame for as long as pvAccess's clients hold its
    // data: a reference of its own.
    frame.reserve();
    NDArrayRef array(&frame);
    std::string error;
    // Read now, because the next line moves the reference away and the failure message still needs
    // the number.
    const int id = array->uniqueId;
    bool sent = mConverter.convert(std::move(array), &error);
    if (sent) {
        try {
            mPV->post(mConverter.value(), mConverter.changed());
        } catch (const std::exception &e) {
            error = std::string("pvAccess refused it: ") + e.what();
            sent = false;
        }
    }
    if (sent) {
        mPublished.fetch_add(1, std::memory_order_relaxed);
        // A success closes a run of equal failures, and clearing the reason makes the same failure
        // print in full next time. Five equal failures and then a good frame give one full line
        // and "4 more frames not sent for the same reason".
        reportRepeatedFailures();
        mLastFailure.clear();
    } else {
        mFailed.fetch_add(1, std::memory_order_relaxed);
        if (error == mLastFailure) {
            ++mRepeatedFailures;
        } else {
            reportRepeatedFailures();
            mLastFailure = error;
            kxConsoleError("pvaImage", mChannelName.c_str(), "frame %d not sent: %s", id, error.c_str());
        }
    }
    // The clock gives the calling thread's total so far, so the value is stored and not added up.
    struct timespec cpu;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
        mCpuNanoseconds.store(cpu.tv_sec * 1000000000LL + cpu.tv_nsec, std::memory_order_relaxed);
}

void PvaImageChannel::consumerIdle(bool last)
{
    NDConsumerPort::consumerIdle(last);
    reportDrops(last);
    // Before the last call a run of equal failures may still go on, and processArray() reports it
    // when it ends.
    if (last)
        reportRepeatedFailures();
}

void PvaImageChannel::reportRepeatedFailures()
{
    if (mRepeatedFailures > 0)
        kxConsoleError("pvaImage", mChannelName.c_str(), "%llu more %s not sent for the same reason",
                       mRepeatedFailures, frames(mRepeatedFailures));
    mRepeatedFailures = 0;
}

void PvaImageChannel::reportDrops(bool force)
{
    unsigned long long fresh = 0, total = 0;
    if (!dropLineDue(force, &fresh, &total))
        return;
    kxConsoleError("pvaImage", mChannelName.c_str(),
                   "%llu %s dropped, the channel could not keep up (%llu in all)", fresh, frames(fresh),
                   total);
}

PvaImageChannel::Counts PvaImageChannel::counts() const
{
    const Counters c = counters();
    return {mPublished.load(), c.skipped, c.dropped, mFailed.load(), mCpuNanoseconds.load() / 1e9};
}

std::string PvaImageChannel::summary() const
{
    const Counts c = counts();
    std::string line = mChannelName + ": port " + sourcePort() + ", " + std::to_string(c.published) + " frames sent, " +
                       std::to_string(c.skipped) + " skipped, " + std::to_string(c.dropped) + " dropped, " +
                       std::to_string(c.failed) + " failed";
    // Avoids a division by zero before the first frame is sent. The whole processor time is shared
    // among the sent frames: 0.0095 s over 1000 frames gives 9.5 us.
    if (c.published > 0) {
        char cpu[64];
        snprintf(cpu, sizeof cpu, ", %.1f us processor time a frame", c.cpuSeconds * 1e6 / c.published);
        line += cpu;
    }
    return line;
}
