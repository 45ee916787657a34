// Whether the camera answers.
//
// A camera that stops answering (frozen, or gone before aravis notices the
// loss) makes every GigE Vision call wait out aravis's time-out and retries,
// some 2.5 s each; an operation of many calls, and the requests queued behind
// it, would hold the port for tens of seconds. So the first call that times out
// marks the camera unresponsive: from then on the driver and its features make
// no camera call with the port lock held and fail at once with the reason,
// until the supervisor's probe, made off the lock, gets an answer again.
//
// The driver hangs its health on the device it watches (attach), so that the
// features, which reach the camera only through the device, find it there.
#pragma once
#include <arv.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace kxaravis {

class CameraHealth {
public:
    // onUnresponsive runs (on the thread whose call timed out, port lock held)
    // once each time the camera becomes unresponsive; it must not block.
    explicit CameraHealth(std::function<void()> onUnresponsive) : mOnUnresponsive(std::move(onUnresponsive)) {}

    // Any thread.
    bool unresponsive() const { return mUnresponsive.load(); }
    // Port lock held. Why calls are refused, for messages and for clients.
    const std::string &reason() const { return mReason; }

    // Port lock held. Looks at the error of a camera call: a time-out marks the
    // camera unresponsive. True when the error is a time-out.
    bool note(const GError *error)
    {
        if (!error || !g_error_matches(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TIMEOUT))
            return false;
        if (!mUnresponsive.exchange(true)) {
            mReason = std::string("the camera does not answer (") + (error->message ? error->message : "time-out") +
                      ")";
            if (mOnUnresponsive)
                mOnUnresponsive();
        }
        return true;
    }
    // Port lock held: a call reached the camera again, or a new camera object
    // was made.
    void answered()
    {
        mUnresponsive = false;
        mReason.clear();
    }

    // Port lock held. The features of device find this health through it.
    void attach(ArvDevice *device)
    {
        if (device)
            g_object_set_data(G_OBJECT(device), kKey, this);
    }
    // Any thread; null for a device no driver watches.
    static CameraHealth *of(ArvDevice *device)
    {
        return device ? static_cast<CameraHealth *>(g_object_get_data(G_OBJECT(device), kKey)) : nullptr;
    }

private:
    static constexpr const char *kKey = "kxaravis-camera-health";
    std::function<void()> mOnUnresponsive;
    // Read without the lock by the supervisor and the exit handler.
    std::atomic<bool> mUnresponsive{false};
    // Protected by the port lock.
    std::string mReason;
};

} // namespace kxaravis
