// Strict parsing of the numeric arguments of the IOC tools' shell commands,
// which take them as text so that a missing argument and 0 stay apart.
#pragma once

// The whole text must be the number; false otherwise or when it is not above 0.
bool parsePositiveInt(const char *text, int *value);
bool parsePositiveDouble(const char *text, double *value);
