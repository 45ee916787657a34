/*
 * Measures CPU time, context switches and scheduling policy from inside the running process,
 * mostly by reading the per-thread files under /proc/self/task. Lookups by name go through
 * allThreads and threadsNamed, which list the task directory afresh on each call, so threads may
 * come and go between two calls. The counters are running totals: a caller samples before and
 * after an interval and subtracts. readAll and medianOf stand apart from this and serve the
 * consumer loops and their summary figures.
 */
#include "benchSupport.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kxbench {

namespace {

// Gives the sums from readAll a lasting destination, so that the reads feeding them are not
// optimised away as unused.
std::atomic<uint64_t> gPixelSum{0};

// The sum, over the threads of this process named `name`, of the number that
// follows `key` at the start of a line of their file `file`.
unsigned long long sumOverThreads(const char *name, const char *file, const char *key)
{
    size_t keyLength = strlen(key);
    unsigned long long total = 0;
    for (pid_t tid : threadsNamed(name)) {
        FILE *f = fopen(("/proc/self/task/" + std::to_string(tid) + "/" + file).c_str(), "r");
        // A thread can end between the listing and this open; it then adds nothing to the total.
        if (!f)
            continue;
        char line[256];
        while (fgets(line, sizeof line, f)) {
            // The match is anchored at the start of the line, so "voluntary_ctxt_switches:" does
            // not also hit the "nonvoluntary_ctxt_switches:" line.
            if (strncmp(line, key, keyLength) == 0) {
                total += strtoull(line + keyLength, nullptr, 10);
                break;
            }
        }
        fclose(f);
    }
    return total;
}

} // namespace

double processCpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double ownThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

namespace {

std::string commOf(const std::string &tid)
{
    char comm[64] = "";
    FILE *f = fopen(("/proc/self/task/" + tid + "/comm").c_str(), "r");
    if (!f)
        return std::string();
    if (!fgets(comm, sizeof comm, f))
        comm[0] = '\0';
    fclose(f);
    // The kernel ends the name with a newline; left in place, it would defeat the exact comparison
    // in threadsNamed.
    comm[strcspn(comm, "\n")] = '\0';
    return comm;
}

// Returns 0 both when the thread is gone and when its status has no such key.
long fieldOf(pid_t tid, const char *key)
{
    FILE *f = fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
    if (!f)
        return 0;
    size_t keyLength = strlen(key);
    long value = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, keyLength) == 0) {
            value = strtol(line + keyLength, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

} // namespace

std::vector<std::pair<pid_t, std::string>> allThreads()
{
    std::vector<std::pair<pid_t, std::string>> found;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return found;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            found.emplace_back(static_cast<pid_t>(atoi(entry->d_name)), commOf(entry->d_name));
    }
    closedir(dir);
    return found;
}

long switchesOf(pid_t tid)
{
    return fieldOf(tid, "voluntary_ctxt_switches:") + fieldOf(tid, "nonvoluntary_ctxt_switches:");
}

// Linux keeps at most 15 characters of a thread name, so a longer `name` matches nothing.
std::vector<pid_t> threadsNamed(const char *name)
{
    std::vector<pid_t> found;
    for (const auto &t : allThreads())
        if (t.second == name)
            found.push_back(t.first);
    return found;
}

double threadCpuSeconds(const char *name) { return 1e-9 * static_cast<double>(sumOverThreads(name, "schedstat", "")); }

long preemptions(const char *name)
{
    return static_cast<long>(sumOverThreads(name, "status", "nonvoluntary_ctxt_switches:"));
}

long voluntarySwitches(const char *name)
{
    return static_cast<long>(sumOverThreads(name, "status", "voluntary_ctxt_switches:"));
}

OrdinaryScheduling::OrdinaryScheduling(const char *name)
{
    for (pid_t tid : threadsNamed(name)) {
        Saved saved{tid, sched_getscheduler(tid), {}};
        sched_getparam(tid, &saved.param);
        // SCHED_OTHER accepts only priority 0, hence the zeroed parameter. Only threads that
        // really changed policy are saved, so the destructor leaves the others alone.
        struct sched_param ordinary = {};
        if (saved.policy >= 0 && sched_setscheduler(tid, SCHED_OTHER, &ordinary) == 0)
            mSaved.push_back(saved);
    }
}

OrdinaryScheduling::~OrdinaryScheduling()
{
    for (const Saved &saved : mSaved)
        sched_setscheduler(saved.tid, saved.policy, &saved.param);
}

const char *policyOf(const char *name)
{
    std::vector<pid_t> tids = threadsNamed(name);
    if (tids.empty())
        return "absent";
    switch (sched_getscheduler(tids[0])) {
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_OTHER: return "SCHED_OTHER";
    default: return "another policy";
    }
}

void readAll(const void *data, size_t size)
{
    const uint64_t *words = static_cast<const uint64_t *>(data);
    uint64_t sum = 0;
    for (size_t i = 0; i < size / 8; i++)
        sum += words[i];
    // One atomic addition per call keeps the loop itself plain; relaxed order suffices because no
    // other data depends on this total.
    gPixelSum.fetch_add(sum, std::memory_order_relaxed);
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // For 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5; an empty set gives 0.
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace kxbench
