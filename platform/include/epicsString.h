#pragma once
// Heap copy of a text, released with free(); aborts the process when out of memory.
char *epicsStrDup(const char *s);
