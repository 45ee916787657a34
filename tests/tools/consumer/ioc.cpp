// Runs shell commands of every installed library (kxplatform's iocInit and
// paramGet, kxaravis's aravisConfig, kxioctools's acquire): each exists only if
// the link kept its registrar.
#include <cstdio>

#include "epicsExit.h"
#include "epicsExport.h"
#include "iocsh.h"

int main()
{
    epicsRunRegistrars();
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
    epicsExit(0);
}
