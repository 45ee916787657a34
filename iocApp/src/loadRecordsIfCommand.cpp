/*
 * Loads a record database into the IOC when the camera behind a port has the features the caller
 * names. The shell callback passes its arguments to aravisLoadRecordsIfRun, which splits the
 * feature list, asks missingFeatures about it and then refuses, skips or calls dbLoadRecords. An
 * init hook, registered together with the command, sets the flag that turns calls away once
 * iocInit has begun.
 */
#include "loadRecordsIfCommand.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "KxAravisFeatures.h"
#include "dbAccessDefs.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"
#include "kxConsole.h"

namespace {

// Set when iocInit begins. Base loads a file later without complaint, but its
// records would never be initialised: their device support would not be set up.
std::atomic<bool> iocStarted{false};

// Called for each init state in turn; the one at the start of iocInit sets the flag, and nothing
// here clears it again.
void noteIocStart(initHookState state)
{
    if (state == initHookAtIocBuild)
        iocStarted = true;
}

bool fail(const std::string &message)
{
    kxConsoleError("aravisLoadRecordsIf", nullptr, "%s", message.c_str());
    return false;
}

std::vector<std::string> splitNames(const char *text)
{
    std::vector<std::string> names;
    std::string name;
    for (const char *c = text; ; ++c) {
        // The terminating NUL counts as a separator so that the last name is stored too; empty
        // pieces are dropped, so "A, B" gives A and B.
        if (*c == '\0' || *c == ',' || *c == ' ' || *c == '\t') {
            if (!name.empty())
                names.push_back(name);
            name.clear();
            if (*c == '\0')
                break;
        } else {
            name += *c;
        }
    }
    return names;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

} // namespace

bool aravisLoadRecordsIfRun(const char *portName, const char *features, const char *path, const char *macros)
{
    // A null list is read as empty, since splitNames dereferences its argument; a list of nothing
    // but separators then fails the usage check as well.
    const std::vector<std::string> names = splitNames(features ? features : "");
    if (portName == nullptr || *portName == '\0' || names.empty() || path == nullptr || *path == '\0')
        return fail("usage: aravisLoadRecordsIf PORT \"FEATURE ...\" FILE [MACROS]");
    const std::string port = portName;
    if (iocStarted)
        return fail(port + ": " + path + ": records can only be loaded before iocInit");
    std::vector<std::string> missing;
    std::string error;
    switch (kxaravis::missingFeatures(port, names, &missing, &error)) {
    case kxaravis::FeatureCheck::NoDriver: return fail(error);
    case kxaravis::FeatureCheck::NotConnected:
        kxConsoleError("aravisLoadRecordsIf", portName, "%s; cannot tell whether it has %s: loading %s",
                       error.c_str(), joined(names).c_str(), path);
        break;
    case kxaravis::FeatureCheck::Checked:
        if (!missing.empty()) {
            kxConsoleInfo("aravisLoadRecordsIf", portName, "the camera has no %s: %s not loaded",
                          joined(missing).c_str(), path);
            // Leaving the file out is a normal outcome: with true the shell line does not count as
            // failed, and a script that stops on errors goes on.
            return true;
        }
        break;
    }
    if (dbLoadRecords(path, macros && *macros ? macros : nullptr) != 0)
        return fail(port + ": " + path + " did not load");
    kxConsoleInfo("aravisLoadRecordsIf", portName, "loaded %s", path);
    return true;
}

namespace {

const iocshArg loadIfArg0 = {"port", iocshArgString};
const iocshArg loadIfArg1 = {"features", iocshArgString};
const iocshArg loadIfArg2 = {"file", iocshArgString};
const iocshArg loadIfArg3 = {"macros", iocshArgString};
const iocshArg *const loadIfArgs[] = {&loadIfArg0, &loadIfArg1, &loadIfArg2, &loadIfArg3};

void loadIfCall(const iocshArgBuf *args)
{
    iocshSetError(aravisLoadRecordsIfRun(args[0].sval, args[1].sval, args[2].sval, args[3].sval) ? 0 : 1);
}

void loadRecordsIfRegister()
{
    // Static because iocshRegister keeps the pointer; the 4 must match the entries of loadIfArgs.
    static const iocshFuncDef def = {"aravisLoadRecordsIf", 4, loadIfArgs};
    iocshRegister(&def, loadIfCall);
    initHookRegister(noteIocStart);
}

} // namespace

extern "C" {
epicsExportRegistrar(loadRecordsIfRegister);
}
