// State shared by the source files of KxAravis; not part of the public interface.
#pragma once
#include <arv.h>

#include <atomic>

namespace kxaravis {
// First placeholder of every trace message of the driver.
extern const char *const driverName;
// 0 until the IOC runs, then 1 for the rest of the process; one flag for every
// driver. Set on the IOC's thread, read by every polling thread without a lock.
extern std::atomic<int> iocRunning;
// One message of the queue from the stream thread to the polling thread: a
// filled buffer and the capture generation it was filled in.
struct FrameMessage {
    ArvBuffer *buffer;
    unsigned generation;
};
} // namespace kxaravis
