// The IOC's pvAccess server, started when the IOC runs and stopped at exit or
// when the IOC pauses, with the shell commands startPVAServer, stopPVAServer
// and pvasr, in place of base's own registrar (PVAServerRegister). Base's lets
// the server's exception out of the IOC-running hook: iocInit then ends inside
// that hook, the hooks after it never run (a driver waiting for the running
// IOC never streams) and the script goes on as if nothing happened. A host
// with no network interface up, or a container with only loopback, is enough.
// Here a server that cannot start says so in one line with the reason, and
// the IOC runs on with Channel Access alone.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <epicsExit.h>
#include <epicsExport.h>
#include <epicsStdio.h>
#include <initHooks.h>
#include <iocsh.h>

#include <pv/configuration.h>
#include <pv/pvAccess.h>
#include <pv/serverContext.h>

namespace pva = epics::pvAccess;

namespace {

std::mutex gServerMutex;
pva::ServerContext::shared_pointer gServer; // guarded by gServerMutex

// The first line of an exception's text, without its full stop: pvData's own
// add the source line and a stack trace after it.
std::string firstLine(const char *text)
{
    std::string line(text ? text : "");
    const size_t end = line.find('\n');
    if (end != std::string::npos)
        line.erase(end);
    while (!line.empty() && (line.back() == '.' || line.back() == ' '))
        line.pop_back();
    return line;
}

// gServerMutex held. false: the reason is printed.
bool startServer()
{
    try {
        // Every provider (the records' and the image channels'), unless
        // EPICS_PVAS_PROVIDER_NAMES says otherwise, as base's softIocPVA.
        gServer = pva::ServerContext::create(pva::ServerContext::Config().config(
            pva::ConfigurationBuilder()
                .add("EPICS_PVAS_PROVIDER_NAMES", pva::PVACCESS_ALL_PROVIDERS)
                .push_map()
                .push_env()
                .build()));
        return true;
    } catch (const std::exception &e) {
        gServer.reset();
        std::fprintf(epicsGetStderr(),
                     "pvAccess server could not start: %s. Channel Access and the drivers run without it; "
                     "EPICS_PVAS_INTF_ADDR_LIST names the address to serve (e.g. 127.0.0.1)\n",
                     firstLine(e.what()).c_str());
        std::fflush(epicsGetStderr());
        return false;
    }
}

void stopServer(void *)
{
    pva::ServerContext::shared_pointer server;
    {
        std::lock_guard<std::mutex> guard(gServerMutex);
        server.swap(gServer);
    }
    // Outside the lock: the server's threads are joined here.
    server.reset();
}

void serverHook(initHookState state)
{
    if (state == initHookAfterIocRunning) {
        static bool exitRegistered = false;
        std::lock_guard<std::mutex> guard(gServerMutex);
        if (gServer)
            return;
        if (!exitRegistered) {
            epicsAtExit(stopServer, nullptr);
            exitRegistered = true;
        }
        startServer();
    } else if (state == initHookAtIocPause) {
        stopServer(nullptr);
    }
}

const iocshArg kStartArg = {"provider names (no longer taken: EPICS_PVAS_PROVIDER_NAMES)", iocshArgString};
const iocshArg *const kStartArgs[] = {&kStartArg};
const iocshFuncDef kStartDef = {"startPVAServer", 1, kStartArgs};
void startCall(const iocshArgBuf *args)
{
    if (args[0].sval && args[0].sval[0])
        std::printf("startPVAServer: provider names are taken from EPICS_PVAS_PROVIDER_NAMES, not \"%s\"\n",
                    args[0].sval);
    std::lock_guard<std::mutex> guard(gServerMutex);
    if (gServer) {
        std::printf("PVA server already running\n");
        return;
    }
    if (!startServer())
        iocshSetError(1);
}

const iocshFuncDef kStopDef = {"stopPVAServer", 0, nullptr};
void stopCall(const iocshArgBuf *)
{
    {
        std::lock_guard<std::mutex> guard(gServerMutex);
        if (!gServer) {
            std::printf("PVA server not running\n");
            return;
        }
    }
    stopServer(nullptr);
}

const iocshArg kReportArg = {"detail", iocshArgInt};
const iocshArg *const kReportArgs[] = {&kReportArg};
const iocshFuncDef kReportDef = {"pvasr", 1, kReportArgs};
void reportCall(const iocshArgBuf *args)
{
    pva::ServerContext::shared_pointer server;
    {
        std::lock_guard<std::mutex> guard(gServerMutex);
        server = gServer;
    }
    if (!server) {
        std::printf("PVA server not running\n");
        return;
    }
    try {
        server->printInfo(args[0].ival);
    } catch (const std::exception &e) {
        std::printf("pvasr: %s\n", firstLine(e.what()).c_str());
    }
}

void pvaServerRegister()
{
    iocshRegister(&kStartDef, startCall);
    iocshRegister(&kStopDef, stopCall);
    iocshRegister(&kReportDef, reportCall);
    initHookRegister(serverHook);
}

} // namespace

extern "C" {
epicsExportRegistrar(pvaServerRegister);
}
