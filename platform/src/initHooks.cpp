// IOC initialisation states and the hooks that follow them.
#include "initHooks.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "epicsStdio.h"

namespace {

struct HookList {
    std::mutex mutex;
    std::vector<initHookFunction> hooks; // protected by mutex
};

HookList &hookList()
{
    // Built on first use, so static constructors elsewhere may already register hooks, and never
    // deleted, so late calls during process exit still find it.
    static HookList *list = new HookList;
    return *list;
}

// Indexed directly by state value, so the order here must follow the initHookState numbering.
const char *const stateNames[] = {
    "initHookAtIocBuild",          "initHookAtBeginning",          "initHookAfterCallbackInit",
    "initHookAfterCaLinkInit",     "initHookAfterInitDrvSup",      "initHookAfterInitRecSup",
    "initHookAfterInitDevSup",     "initHookAfterInitDatabase",    "initHookAfterFinishDevSup",
    "initHookAfterScanInit",       "initHookAfterInitialProcess",  "initHookAfterCaServerInit",
    "initHookAfterIocBuilt",       "initHookAtIocRun",             "initHookAfterDatabaseRunning",
    "initHookAfterCaServerRunning", "initHookAfterIocRunning",
};

} // namespace

int initHookRegister(initHookFunction func)
{
    if (!func)
        return -1;
    std::lock_guard<std::mutex> guard(hookList().mutex);
    // Duplicates are kept: a function registered twice is called twice for each state.
    hookList().hooks.push_back(func);
    return 0;
}

void initHookAnnounce(initHookState state)
{
    // A hook may register another hook; it hears the next state.
    std::vector<initHookFunction> hooks;
    {
        std::lock_guard<std::mutex> guard(hookList().mutex);
        // Copied so the lock is released before the calls; the mutex is not recursive, and a hook
        // that registers another would deadlock.
        hooks = hookList().hooks;
    }
    for (initHookFunction hook : hooks)
        hook(state);
}

const char *initHookName(int state)
{
    if (state < 0 || state > initHookAfterIocRunning)
        return "Not an initHookState";
    return stateNames[state];
}

int iocInit(void)
{
    static std::atomic<bool> done{false};
    // Test and set in one step, so of two concurrent callers just one announces the states.
    if (done.exchange(true)) {
        epicsStdoutPrintf("iocInit: IOC can only be initialized once\n");
        return -1;
    }
    // Hooks run on the caller's thread, in registration order, and all return before the next
    // state begins.
    for (int state = initHookAtIocBuild; state <= initHookAfterIocRunning; ++state)
        initHookAnnounce(static_cast<initHookState>(state));
    epicsStdoutPrintf("iocRun: All initialization complete\n");
    return 0;
}
