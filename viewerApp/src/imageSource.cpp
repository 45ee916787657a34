/*
 * Passes frames from the receiving threads to the display through a mailbox with one place, and
 * queues the signals to the object's own thread. deliver posts frameReady only when put finds no
 * untaken frame, so a burst costs one wake-up; take clears mFresh, and the next put wakes the
 * display again.
 */
#include "imageSource.h"

namespace kxview {

bool FrameMailbox::put(Frame &&frame)
{
    Frame previous;
    bool wasFresh;
    {
        std::lock_guard<std::mutex> guard(mLock);
        previous = std::move(mLatest);
        mLatest = std::move(frame);
        wasFresh = mFresh;
        mFresh = true;
    }
    mReceived.fetch_add(1, std::memory_order_relaxed);
    if (wasFresh)
        mReplaced.fetch_add(1, std::memory_order_relaxed);
    // `previous` goes here, outside the lock: the last reference to a frame
    // may free its samples.
    return !wasFresh;
}

bool FrameMailbox::take(Frame *frame)
{
    // Declared before the guard, so the caller's old frame is released only after the lock is
    // dropped.
    Frame previous;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mFresh)
            return false;
        previous = std::move(*frame);
        *frame = std::move(mLatest);
        mLatest = Frame();
        mFresh = false;
    }
    return true;
}

void ImageSource::deliver(Frame &&frame)
{
    if (mMailbox.put(std::move(frame)))
        QMetaObject::invokeMethod(this, [this] { emit frameReady(); }, Qt::QueuedConnection);
}

void ImageSource::report(bool connected, const QString &message)
{
    QMetaObject::invokeMethod(this, [this, connected, message] { emit stateChanged(connected, message); },
                              Qt::QueuedConnection);
}

void ImageSource::reject(const QString &why)
{
    mRejected.fetch_add(1, std::memory_order_relaxed);
    // While one reason is queued, later ones are counted but not posted.
    if (mRejectPending.exchange(true))
        return;
    QMetaObject::invokeMethod(this,
                              [this, why] {
                                  // Cleared before the signal, so a rejection during its handlers
                                  // can queue a new message.
                                  mRejectPending = false;
                                  emit frameRejected(why);
                              },
                              Qt::QueuedConnection);
}

} // namespace kxview
