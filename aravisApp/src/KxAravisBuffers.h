// The frame buffers of one stream: aravis buffers whose memory is the data area
// of an NDArray from the port's pool, each bound to its array for the buffer's
// whole life.
//
// aravis 0.8 cannot point a buffer at other memory, so a buffer whose array a
// consumer still holds cannot be filled again until the consumer lets go. The
// array is therefore bound to its buffer (NDArrayOwner): its last release, on
// whichever thread that is, pushes the buffer back to its stream, and a steady
// stream takes no memory whatever the consumers hold.
//
// References: a buffer in the stream, in the frame queue or with the polling
// thread holds one reference on its array. The polling thread drops it once the
// frame is published (frameDone); from then on the consumers' references keep
// the array and the array keeps the buffer. A buffer that is released (by the
// stream it was queued in, by the frame queue or by the polling thread) unbinds
// its array and drops its reference, so the array goes to the pool's free list
// when the consumers let go.
//
// Teardown: the set borrows its stream and is closed before the stream is
// released. Closing waits for a push that another thread has begun; after it no
// buffer reaches the stream, and an array that comes back frees its buffer. Each
// buffer holds its set by a shared reference, so a release long after the
// stream is gone still finds the set, closed.
#pragma once
#include <arv.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "NDArray.h"
#include "epicsEvent.h"

namespace kxaravis {

class StreamBuffers : public std::enable_shared_from_this<StreamBuffers> {
public:
    // Context: port lock held. A set with no buffer yet, for `stream`, which the
    // caller keeps alive until close() returns.
    static std::shared_ptr<StreamBuffers> open(ArvStream *stream, NDArrayPool &pool, size_t payload);
    StreamBuffers(const StreamBuffers &) = delete;
    StreamBuffers &operator=(const StreamBuffers &) = delete;

    // Context: port lock held, before close(). One more buffer of the set's
    // payload, pushed to the stream; false when the pool has no memory for it.
    bool add();
    // Context: port lock held, before close(). Adds buffers until `inFlight` of
    // them are not held by consumers. False on the call where the pool first
    // refuses one; from then on the set no longer grows.
    bool topUp(int inFlight);
    // Context: port lock held. No buffer reaches the stream once it returns; it
    // waits for a push that has begun on another thread. Buffers still queued in
    // the stream go with it; those the consumers hold are freed at their last
    // release.
    void close();

    // Context: any. Buffers of the set not yet released, and how many of them
    // wait for consumers to release their arrays.
    int count() const { return mCount.load(); }
    int held() const { return mHeld.load(); }
    size_t payload() const { return mPayload; }

    // Context: poll, port lock held. The polling thread is done with a filled
    // buffer: it goes back to its set's stream now, or at the last release of
    // its array by a consumer. A buffer of no set is released.
    static void frameDone(ArvBuffer *buffer);
    // Context: poll. The array a filled buffer carries (its user data), null for
    // none.
    static NDArray *arrayOf(ArvBuffer *buffer);

private:
    class Binding;
    static void bufferDestroyed(gpointer data);
    StreamBuffers(ArvStream *stream, NDArrayPool &pool, size_t payload);
    // A push to the stream, allowed until close(); every true is paired with
    // leavePush().
    bool enterPush();
    void leavePush();

    // Constant after construction; the stream is valid until close().
    ArvStream *const mStream;
    NDArrayPool &mPool;
    const size_t mPayload;
    // Protected by the port lock: the pool refused a buffer, growth has ended.
    bool mGrowthRefused = false;
    // Written on every thread that releases a frame's last reference.
    std::atomic<int> mCount{0};
    std::atomic<int> mHeld{0};
    // Pushes under way in the low bits, kClosed once closed; close() waits on
    // mPushesEnded when pushes were under way, the last of them signals it.
    static constexpr unsigned kClosed = 1u << 31;
    std::atomic<unsigned> mGate{0};
    epicsEvent mPushesEnded;
};

} // namespace kxaravis
