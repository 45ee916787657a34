// Registrar export: a library names the function that registers its shell
// commands; the IOC executable calls every exported registrar at start-up.
#pragma once

typedef void (*REGISTRAR)(void);

// Adds a registrar to the process-wide list; returns 0. Used by the macro below.
int epicsAddRegistrar(const char *name, REGISTRAR func);
// Calls every registrar once, in the order they were added.
void epicsRunRegistrars(void);

#define epicsExportRegistrar(fun)                                                   \
    extern "C" {                                                                    \
    REGISTRAR pvar_func_##fun = (REGISTRAR) & fun;                                  \
    }                                                                               \
    static const int pvar_func_##fun##_added = epicsAddRegistrar(#fun, pvar_func_##fun)
