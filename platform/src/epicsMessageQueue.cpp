// Bounded queue of byte messages. All slots are allocated when the queue is made,
// so sending and receiving never allocate; waiting is on condition variables.
#include "epicsMessageQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

// Passes byte messages between threads through a ring of fixed-size slots. Senders copy a message
// in with push and signal notEmpty; receivers take the oldest out with pop and signal notFull, so
// each side wakes the other. Both hold the mutex while they touch the ring and notify after
// releasing it.
struct epicsMessageQueueOSD {
    epicsMessageQueueOSD(unsigned int cap, unsigned int maxSize)
        : capacity(cap), maximumMessageSize(maxSize),
          storage(static_cast<size_t>(cap) * maxSize), lengths(cap) {}

    const unsigned int capacity;
    const unsigned int maximumMessageSize;
    std::mutex mutex;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    // Protected by mutex: a ring of `capacity` slots.
    std::vector<char> storage;
    // Bytes used in each slot, as a message may be shorter than its slot.
    std::vector<unsigned int> lengths;
    unsigned int head = 0;  // oldest message
    unsigned int count = 0; // messages queued

    // Called with mutex held and room available.
    void push(const void *message, unsigned int size)
    {
        // With capacity 4, head 3 and count 2, slots 3 and 0 are taken and the new message goes to
        // (3 + 2) % 4 = 1.
        unsigned int slot = (head + count) % capacity;
        if (size > 0)
            memcpy(&storage[static_cast<size_t>(slot) * maximumMessageSize], message, size);
        lengths[slot] = size;
        ++count;
    }

    // Called with mutex held and a message queued.
    int pop(void *message, unsigned int size)
    {
        unsigned int length = lengths[head];
        int result = -1;
        // A message longer than the buffer is dropped, not left queued: the result is -1 and the
        // slot is freed below all the same.
        if (length <= size) {
            if (length > 0)
                memcpy(message, &storage[static_cast<size_t>(head) * maximumMessageSize], length);
            result = static_cast<int>(length);
        }
        head = (head + 1) % capacity;
        --count;
        return result;
    }
};

epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity, unsigned int maximumMessageSize)
{
    // A capacity of 0 would make the ring's modulo divide by zero.
    if (capacity == 0 || maximumMessageSize == 0)
        return nullptr;
    // The constructor allocates everything, 2560 bytes of storage for 10 messages of 256, and
    // throws if it cannot; callers see a null id instead.
    try {
        return new epicsMessageQueueOSD(capacity, maximumMessageSize);
    } catch (const std::bad_alloc &) {
        return nullptr;
    } catch (const std::length_error &) {
        return nullptr;
    }
}

// Null is accepted. No thread may still be using the queue.
void epicsMessageQueueDestroy(epicsMessageQueueId id) { delete id; }

// Never waits for room: a full queue gives -1, just like a null id or an oversized message.
int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message, unsigned int messageSize)
{
    if (!id || messageSize > id->maximumMessageSize)
        return -1;
    {
        std::lock_guard<std::mutex> guard(id->mutex);
        if (id->count == id->capacity)
            return -1;
        id->push(message, messageSize);
    }
    id->notEmpty.notify_one();
    return 0;
}

int epicsMessageQueueSend(epicsMessageQueueId id, void *message, unsigned int messageSize)
{
    if (!id || messageSize > id->maximumMessageSize)
        return -1;
    {
        std::unique_lock<std::mutex> lock(id->mutex);
        // Waits without limit until a receiver frees a slot.
        id->notFull.wait(lock, [id] { return id->count < id->capacity; });
        id->push(message, messageSize);
    }
    id->notEmpty.notify_one();
    return 0;
}

namespace {

// timeout < 0: wait for ever; 0: do not wait.
int receive(epicsMessageQueueId id, void *message, unsigned int size, double timeout)
{
    if (!id)
        return -1;
    int result;
    {
        std::unique_lock<std::mutex> lock(id->mutex);
        auto ready = [id] { return id->count > 0; };
        if (timeout < 0.0) {
            id->notEmpty.wait(lock, ready);
        } else if (!ready()) {
            // A timeout of 0 makes the deadline now, so an empty queue gives -1 without a real
            // wait.
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(timeout));
            if (!id->notEmpty.wait_until(lock, deadline, ready))
                return -1;
        }
        result = id->pop(message, size);
    }
    // Needed even when pop returned -1, because a slot was freed then too.
    id->notFull.notify_one();
    return result;
}

} // namespace

int epicsMessageQueueReceiveWithTimeout(epicsMessageQueueId id, void *message, unsigned int size,
                                        double timeout)
{
    // An absurd time-out (NaN, beyond a year) is a wait for ever.
    if (!(timeout == timeout) || timeout > 3.2e7)
        timeout = -1.0;
    else if (timeout < 0.0)
        timeout = 0.0;
    // receive takes a negative timeout as for ever, whereas callers here mean no wait by it, hence
    // the mapping above: -5 becomes 0, NaN becomes -1.
    return receive(id, message, size, timeout);
}

int epicsMessageQueueReceive(epicsMessageQueueId id, void *message, unsigned int size)
{
    return receive(id, message, size, -1.0);
}

int epicsMessageQueuePending(epicsMessageQueueId id)
{
    if (!id)
        return -1;
    // The count may be out of date once the lock is released.
    std::lock_guard<std::mutex> guard(id->mutex);
    return static_cast<int>(id->count);
}
