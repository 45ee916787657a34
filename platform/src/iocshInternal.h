// Shared between the shell's parser (iocsh.cpp) and its built-in commands
// (iocshCommands.cpp); not part of the platform's public interface.
#pragma once
#include <string>
#include <vector>

#include "epicsTypes.h"
#include "iocsh.h"

struct iocshBuiltin {
    const iocshFuncDef *def;
    iocshCallFunc func;
};

// The commands every shell has, registered before any registrar runs.
const std::vector<iocshBuiltin> &iocshBuiltinCommands();

// Prints one error line on standard error, prefixed with the script position
// when a script is running and with the command name, and marks the running
// command as failed. `format` is always a literal of the code.
void iocshCommandError(const char *command, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Strict number parsing: the whole text must be the number. Integers are
// decimal or 0x hexadecimal with an optional sign; a decimal must fit the
// signed range of `bits` (32 or 64), a hexadecimal may also name any bit
// pattern of that width (0xFFFFFFFF is -1 for 32 bits).
bool iocshParseInteger(const char *text, int bits, epicsInt64 *value);
bool iocshParseDouble(const char *text, double *value);
