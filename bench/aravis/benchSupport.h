// What the aravis backend's benchmarks share: CPU clocks of the process and of
// named threads, the scheduling policy of named threads, the consumer that
// reads every pixel, medians.
#pragma once
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kxbench {

double processCpuSeconds();
// CPU time of the calling thread.
double ownThreadCpuSeconds();
// The threads of this process named `name`.
std::vector<pid_t> threadsNamed(const char *name);
// CPU time of the threads named `name`, from the scheduler's nanosecond accounting.
double threadCpuSeconds(const char *name);
// Times the threads named `name` were switched out while they could still run.
long preemptions(const char *name);
// Times the threads named `name` gave up the processor (to sleep or wait).
long voluntarySwitches(const char *name);
// Every thread of this process: id and name.
std::vector<std::pair<pid_t, std::string>> allThreads();
// Context switches of one thread of this process, voluntary and not.
long switchesOf(pid_t tid);
// "SCHED_FIFO", "SCHED_OTHER" ... of the first thread named `name`; "absent".
const char *policyOf(const char *name);

// Puts threads under the ordinary time-sharing policy for the life of the
// object, then back under the policy and priority they had.
class OrdinaryScheduling {
public:
    explicit OrdinaryScheduling(const char *name);
    ~OrdinaryScheduling();
    OrdinaryScheduling(const OrdinaryScheduling &) = delete;
    OrdinaryScheduling &operator=(const OrdinaryScheduling &) = delete;

private:
    struct Saved {
        pid_t tid;
        int policy;
        struct sched_param param;
    };
    std::vector<Saved> mSaved;
};

// The consumer of the loops compared: reads every byte of the frame.
void readAll(const void *data, size_t size);

double medianOf(std::vector<double> values);

} // namespace kxbench
