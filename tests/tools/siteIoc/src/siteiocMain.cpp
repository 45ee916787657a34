// The main of an IOC as base's application template writes it, except that
// the script's result is the exit status.
#include "epicsExit.h"
#include "iocsh.h"

int main(int argc, char *argv[])
{
    const int status = iocsh(argc >= 2 ? argv[1] : nullptr);
    epicsExit(status == 0 ? 0 : 1);
    return 0;
}
