// IOC initialisation: the hooks hear every state once, in order; registrars run
// once each; iocInit works once per process.
#include <gtest/gtest.h>

#include <vector>

#include "epicsExport.h"
#include "initHooks.h"

namespace {

// Filled by the hook during iocInit and compared afterwards, so it must still be empty when that
// test starts.
std::vector<int> gStates;
void recordState(initHookState state) { gStates.push_back(state); }

int gRegistrarCalls = 0;
void testRegistrar() { ++gRegistrarCalls; }

} // namespace

// Defines pvar_func_testRegistrar, which the second test compares with the function itself.
epicsExportRegistrar(testRegistrar);

namespace {

TEST(InitTest, IocInitAnnouncesEveryStateInOrderOnce)
{
    // Registration has to come before iocInit, or the early states would go unrecorded.
    ASSERT_EQ(0, initHookRegister(recordState));
    ASSERT_EQ(0, iocInit());
    std::vector<int> expected;
    // The loop relies on the enumerators having consecutive values, ending at 16.
    for (int s = initHookAtIocBuild; s <= initHookAfterIocRunning; ++s)
        expected.push_back(s);
    EXPECT_EQ(expected, gStates);
    EXPECT_EQ(16, gStates.back());
    EXPECT_EQ(-1, iocInit()) << "a second iocInit is refused";
    EXPECT_EQ(expected.size(), gStates.size());
    EXPECT_STREQ("initHookAfterIocRunning", initHookName(initHookAfterIocRunning));
}

TEST(InitTest, ExportedRegistrarsRunOnce)
{
    EXPECT_EQ(testRegistrar, pvar_func_testRegistrar);
    // Two runs in a row must leave the counter at 1.
    epicsRunRegistrars();
    epicsRunRegistrars();
    EXPECT_EQ(1, gRegistrarCalls);
}

} // namespace
