// An image channel: serves every frame a port publishes as an NTNDArray on a
// pvAccess channel, off the frame path.
//
// Terms used in the \context lines below:
//   frame path     - the thread that publishes arrays, inside doCallbacksGenericPointer,
//                    with the port lock held; it must never wait on the channel;
//   channel thread - the channel's own thread, which converts and posts frames;
//   any thread     - any other thread (the IOC shell, a test), without the port lock.
#pragma once
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <pva/sharedstate.h>

#include "NDConsumerPort.h"
#include "ntndarrayConverter.h"

// The channel is a frame consumer port (NDConsumerPort) of its own name, so
// that the records every consumer has (db/kxConsumer.template) show and set
// its source, queue and mode.
class PvaImageChannel : public NDConsumerPort {
public:
    static constexpr unsigned int defaultQueueDepth = 4;
    static constexpr const char *pluginType = "NDPluginPva";

    struct Counts {
        unsigned long long published; // posted to the channel
        unsigned long long skipped;   // came sooner than the least time between updates
        unsigned long long dropped;   // found the queue full
        unsigned long long failed;    // could not be sent (see the console)
        double cpuSeconds;            // the channel thread's processor time so far
    };

    // Subscribes to the "NDARRAY_DATA" of port `portName` and adds channel
    // `channelName` to `provider`. `minTime` is the least time in seconds between
    // two frames sent (0: every frame); `queueDepth` the frames waiting for the
    // channel thread at most; `ownPort` the channel's own port name (empty: the
    // channel's name). Null with a one-line reason on failure.
    // \context any thread
    static std::unique_ptr<PvaImageChannel> create(pvas::StaticProvider &provider, const std::string &portName,
                                                   const std::string &channelName, double minTime,
                                                   unsigned int queueDepth, std::string *error,
                                                   const std::string &ownPort = std::string());
    // Stops taking frames, sends those already queued, removes the channel from
    // its provider (its clients are disconnected) and ends the thread.
    // \context any thread
    ~PvaImageChannel() override;

    Counts counts() const;
    // The source port now (NDArrayPort may change it).
    std::string portName() const { return sourcePort(); }
    const std::string &channelName() const { return mChannelName; }
    double minTime() const { return minInterval(); }
    unsigned int queueDepth() const { return counters().queueSize; }
    // One line: "KX:Image: port ARV1, 25 frames sent, 0 skipped, 0 dropped, 0 failed, 9.5 us
    // processor time a frame".
    std::string summary() const;

private:
    PvaImageChannel(pvas::StaticProvider &provider, const std::string &ownPort, const std::string &portName,
                    const std::string &channelName, unsigned int queueDepth);
    // \context channel thread (or the source's, in blocking mode), without the port lock
    void processArray(NDArray &array) override;
    void consumerIdle(bool last) override;
    void reportDrops(bool force);
    void reportRepeatedFailures();

    pvas::StaticProvider &mProvider;
    const std::string mChannelName;

    std::atomic<unsigned long long> mPublished{0};
    std::atomic<unsigned long long> mFailed{0};
    std::atomic<long long> mCpuNanoseconds{0};

    // Channel thread only.
    NTNDArrayConverter mConverter;
    std::string mLastFailure;
    unsigned long long mRepeatedFailures = 0;

    pvas::SharedPV::shared_pointer mPV;
};
