// An IOC of the consumer's own: its database definition and registration come
// from kxaravis_link_ioc. It runs commands of every installed library (base's
// iocInit, kxasyn's paramGet, kxaravis's aravisConfig, kxioctools's acquire):
// each exists only if the registration reached its registrar.
#include <cstdio>

#include "dbAccess.h"
#include "epicsExit.h"
#include "iocsh.h"

extern "C" int consumer_ioc_registerRecordDeviceDriver(struct dbBase *pdbbase);

int main()
{
    if (dbLoadDatabase(CONSUMER_IOC_DBD, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "consumer_ioc: cannot load %s\n", CONSUMER_IOC_DBD);
        return 1;
    }
    consumer_ioc_registerRecordDeviceDriver(pdbbase);
    const char *const lines[] = {
        "aravisConfig(\"CIOC\", \"Fake_1\", 0, 0, 0, 0)",
        "iocInit",
        "paramGet CIOC MODEL",
        "acquire CIOC 1 20",
    };
    for (const char *line : lines) {
        if (iocshCmd(line) != 0) {
            std::fprintf(stderr, "consumer_ioc: failed: %s\n", line);
            epicsExit(1);
        }
    }
    std::printf("consumer_ioc: every command ran\n");
    std::fflush(stdout);
    epicsExit(0);
}
