// IOC initialisation states, announced in this order by iocInit().
#pragma once

typedef enum {
    initHookAtIocBuild = 0,
    initHookAtBeginning,
    initHookAfterCallbackInit,
    initHookAfterCaLinkInit,
    initHookAfterInitDrvSup,
    initHookAfterInitRecSup,
    initHookAfterInitDevSup,
    initHookAfterInitDatabase,
    initHookAfterFinishDevSup,
    initHookAfterScanInit,
    initHookAfterInitialProcess,
    initHookAfterCaServerInit,
    initHookAfterIocBuilt,
    initHookAtIocRun,
    initHookAfterDatabaseRunning,
    initHookAfterCaServerRunning,
    initHookAfterIocRunning = 16
} initHookState;

typedef void (*initHookFunction)(initHookState state);

// 0 on success.
int initHookRegister(initHookFunction func);
// Calls every registered hook with `state`, in registration order.
void initHookAnnounce(initHookState state);
const char *initHookName(int state);

// Announces every state in order, once per process; later calls print a
// message and return -1.
int iocInit(void);
