// Owners of GLib resources handed out by aravis: the error of a call, a
// reference on a GObject, and an array released with g_free.
#pragma once
#include <glib-object.h>

#include <memory>
#include <utility>

// Holds the GError of an operation's aravis calls and frees it.
//
// GLib refuses to set an error over one that is already set (it warns and drops
// the new one), so get() drops the error a previous call left: a message printed
// after a failed call always shows the error of that call.
class GErrorHelper {
public:
    GErrorHelper() = default;
    ~GErrorHelper() { clear(); }
    GErrorHelper(const GErrorHelper &) = delete;
    GErrorHelper &operator=(const GErrorHelper &) = delete;

    GError **get()
    {
        clear();
        return &err;
    }
    operator GError *() const { return err; }
    GError *operator->() const { return err; }
    // The error's text, or a placeholder when the call failed without one.
    const char *message() const { return err && err->message ? err->message : "unknown error"; }
    void clear()
    {
        if (err) {
            g_error_free(err);
            err = nullptr;
        }
    }

    GError *err = nullptr;
};

// Holds one reference on a GObject; releasing the holder releases the reference.
template <typename T>
class GObjectHolder {
public:
    GObjectHolder() = default;
    // Takes over a reference the caller owns (aravis's *_new functions).
    explicit GObjectHolder(T *object) : mObject(object) {}
    ~GObjectHolder() { reset(); }
    GObjectHolder(const GObjectHolder &) = delete;
    GObjectHolder &operator=(const GObjectHolder &) = delete;
    GObjectHolder(GObjectHolder &&other) noexcept : mObject(other.release()) {}
    GObjectHolder &operator=(GObjectHolder &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    T *get() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }
    T *release() { return std::exchange(mObject, nullptr); }
    // The pointer is cleared before the reference is dropped: finalising an aravis
    // object may wait for its threads, and nothing may find it half gone.
    void reset(T *object = nullptr)
    {
        T *old = std::exchange(mObject, object);
        if (old)
            g_object_unref(old);
    }

private:
    T *mObject = nullptr;
};

struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
// An array that aravis duplicated for the caller (the *_dup_* functions).
template <typename T>
using GFreeArray = std::unique_ptr<T[], GFreeDeleter>;
