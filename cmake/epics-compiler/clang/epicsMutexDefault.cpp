// epicsMutex's constructor without arguments, which epicsMutex.h declares for
// clang (it reports itself as gcc 4.2) while a base built with gcc 4.8 or later
// has only the one that takes a file and line, given by default arguments there.
// KxEpicsBase.cmake links this into a clang build on such a base.
#include "epicsMutex.h"

epicsMutex::epicsMutex() : epicsMutex(__FILE__, __LINE__) {}
