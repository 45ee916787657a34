// Stream buffers bound to pool arrays (KxAravisBuffers.h).
#include "KxAravisBuffers.h"

#include <new>

namespace kxaravis {

// What an array is bound to: its buffer and, through it, the set and stream.
// Lives as long as the buffer; the buffer's destroy notify deletes it.
class StreamBuffers::Binding final : public NDArrayOwner {
public:
    explicit Binding(std::shared_ptr<StreamBuffers> set) : mSet(std::move(set)) { ++mSet->mCount; }
    ~Binding() { --mSet->mCount; }

    // The last consumer let go of a published frame: the buffer takes its
    // reference on the array again and goes back to the stream, or, once the
    // set is closed, is released (which deletes this binding).
    void arrayReleased(NDArray &array) override
    {
        // Held here: the buffer may come back and be released on other threads
        // before this push returns.
        std::shared_ptr<StreamBuffers> set = mSet;
        ArvBuffer *buffer = mBuffer;
        --set->mHeld;
        array.reserve();
        if (set->enterPush()) {
            arv_stream_push_buffer(set->mStream, buffer);
            set->leavePush();
        } else {
            g_object_unref(buffer);
        }
    }

    const std::shared_ptr<StreamBuffers> mSet;
    ArvBuffer *mBuffer = nullptr; // the buffer that owns this binding
};

// A buffer's end, on whichever thread releases it: the array leaves the set
// and the buffer's reference goes, so the array reaches the pool's free list
// at its last release.
void StreamBuffers::bufferDestroyed(gpointer data)
{
    NDArray *array = static_cast<NDArray *>(data);
    Binding *binding = dynamic_cast<Binding *>(array->owner());
    array->pNDArrayPool->setOwner(array, nullptr);
    array->release();
    delete binding;
}

StreamBuffers::StreamBuffers(ArvStream *stream, NDArrayPool &pool, size_t payload)
    : mStream(stream), mPool(pool), mPayload(payload)
{
}

std::shared_ptr<StreamBuffers> StreamBuffers::open(ArvStream *stream, NDArrayPool &pool, size_t payload)
{
    return std::shared_ptr<StreamBuffers>(new StreamBuffers(stream, pool, payload));
}

bool StreamBuffers::add()
{
    size_t dims[2] = {1, 1};
    NDArray *array = mPool.alloc(2, dims, NDInt8, mPayload, nullptr);
    if (!array)
        return false;
    Binding *binding = new (std::nothrow) Binding(shared_from_this());
    if (!binding) {
        array->release();
        return false;
    }
    ArvBuffer *buffer = arv_buffer_new_full(mPayload, array->pData, array, bufferDestroyed);
    binding->mBuffer = buffer;
    mPool.setOwner(array, binding);
    arv_stream_push_buffer(mStream, buffer);
    return true;
}

bool StreamBuffers::topUp(int inFlight)
{
    while (!mGrowthRefused && count() - held() < inFlight) {
        if (!add()) {
            mGrowthRefused = true;
            return false;
        }
    }
    return true;
}

bool StreamBuffers::enterPush()
{
    unsigned gate = mGate.load();
    do {
        if (gate & kClosed)
            return false;
    } while (!mGate.compare_exchange_weak(gate, gate + 1));
    return true;
}

void StreamBuffers::leavePush()
{
    if (mGate.fetch_sub(1) == kClosed + 1)
        mPushesEnded.trigger();
}

void StreamBuffers::close()
{
    const unsigned before = mGate.fetch_or(kClosed);
    if (!(before & kClosed) && (before & ~kClosed) != 0)
        mPushesEnded.wait();
}

void StreamBuffers::frameDone(ArvBuffer *buffer)
{
    NDArray *array = arrayOf(buffer);
    Binding *binding = array ? dynamic_cast<Binding *>(array->owner()) : nullptr;
    if (!binding) {
        g_object_unref(buffer);
        return;
    }
    ++binding->mSet->mHeld;
    array->release();
}

NDArray *StreamBuffers::arrayOf(ArvBuffer *buffer)
{
    NDArray *array = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));
    // The buffer may come from a consumer's thread, which released the array
    // and pushed the buffer through aravis's queue, a hand-over the thread
    // sanitizer cannot see. Reading the reference count is the acquire that
    // orders that consumer's reads of the frame before this thread's writes.
    if (array)
        (void)array->getReferenceCount();
    return array;
}

} // namespace kxaravis
