#pragma once
#include <cstdio>
// Console output of the IOC.
int epicsStdoutPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
