// Test main of the aravis backend tests: the exit handlers run after the last
// test, as at the end of an IOC.
#include <gtest/gtest.h>

#include "epicsExit.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    epicsExitCallAtExits();
    return result;
}
