// Makes a driver for aravis's in-process simulated camera through the installed
// headers and libraries, then checks that its port answers.
#include <cstdio>

#include "KxAravis.h"
#include "asynClient.h"
#include "epicsExit.h"
#include "frameWriter.h"

int main()
{
    KxAravisConfig("CONSUMER", "Fake_1", 0, 0, 0, 0);
    std::string error;
    auto model = asynParamClient::connect("CONSUMER", "ARAVIS_RESET", &error);
    FrameFileTemplate t;
    const bool parsed = FrameFileTemplate::parse("frame_{id}.tif", &t, &error);
    if (!model || !parsed) {
        std::fprintf(stderr, "consumer: %s\n", error.c_str());
        epicsExit(1);
    }
    model.reset();
    std::printf("consumer: port CONSUMER is up\n");
    epicsExit(0);
}
