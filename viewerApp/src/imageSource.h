// Where frames come from: the image channel over pvAccess or the image waveform
// over Channel Access. Frames arrive on the client library's threads; only the
// newest waits for the display, so a slow screen drops frames rather than
// building a backlog.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include <QObject>
#include <QString>

#include "frame.h"

namespace kxview {

// The newest frame not yet shown. Any thread puts, the GUI thread takes.
class FrameMailbox {
public:
    // True when the mailbox was empty, i.e. the display must be woken.
    bool put(Frame &&frame);
    // The newest frame, if one came since the last take.
    bool take(Frame *frame);

    // Frames put, and frames replaced before they were taken.
    uint64_t received() const { return mReceived.load(std::memory_order_relaxed); }
    uint64_t replaced() const { return mReplaced.load(std::memory_order_relaxed); }

private:
    std::mutex mLock;
    Frame mLatest;     // protected by mLock
    bool mFresh = false; // protected by mLock
    // Atomic: counted on the clients' threads, read by the GUI's status bar.
    std::atomic<uint64_t> mReceived{0};
    std::atomic<uint64_t> mReplaced{0};
};

class ImageSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The channel or record the frames come from.
    virtual QString channelName() const = 0;
    FrameMailbox &mailbox() { return mMailbox; }
    // Published frames the viewer could not show (counted on the clients' threads).
    uint64_t rejected() const { return mRejected.load(std::memory_order_relaxed); }

signals:
    // A frame waits in the mailbox (at most one such signal is pending).
    void frameReady();
    // The channel connected or went; `message` says so for the status bar.
    void stateChanged(bool connected, QString message);
    // A published frame could not be shown, and why.
    void frameRejected(QString why);

protected:
    // Any thread.
    void deliver(Frame &&frame);
    void report(bool connected, const QString &message);
    void reject(const QString &why);

private:
    FrameMailbox mMailbox;
    std::atomic<uint64_t> mRejected{0};
    // Atomic: a reason is posted to the GUI only when it differs from the last
    // (a stream of bad frames sends one message, not one per frame).
    std::atomic<bool> mRejectPending{false};
};

} // namespace kxview
