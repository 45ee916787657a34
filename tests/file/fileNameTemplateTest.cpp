// FileTemplate: the printf shape generic clients write is taken, and only it.
#include <gtest/gtest.h>

#include "fileNameTemplate.h"

namespace {

TEST(FileNameTemplate, ThePrintfShapeMakesTheNamesPrintfWould)
{
    struct Row {
        const char *text;
        int number;
        const char *name;
    } rows[] = {
        {"%s%s_%6.6d.h5", 42, "/data/scan_000042.h5"},
        {"%s%s_%d.tif", 7, "/data/scan_7.tif"},
        {"%s%s%3d", 5, "/data/scan  5"},
        {"%s%s_%-4i|.png", 12, "/data/scan_12  |.png"},
        {"%s%s_%+05d", 3, "/data/scan_+0003"},
        {"%s%s_%.3d", -4, "/data/scan_-004"},
        {"%s%s_% #0d", 1, "/data/scan_ 1"},
        {"pre-%s/mid%%-%s_%02d%%.h5", 9, "pre-/data//mid%-scan_09%.h5"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        FileNameTemplate t;
        std::string error, name;
        ASSERT_TRUE(FileNameTemplate::parse(row.text, &t, &error)) << error;
        ASSERT_TRUE(t.format("/data/", "scan", row.number, &name));
        EXPECT_EQ(name, row.name);
    }
}

TEST(FileNameTemplate, AnythingElseIsRefusedWithTheReason)
{
    const std::string shape = "FileTemplate needs %s, %s and one integer conversion such as %6.6d, in that order";
    struct Row {
        const char *text;
        const char *reason;
    } rows[] = {
        {"", "at 1: a %s missing"},
        {"%s", "at 3: a %s missing"},
        {"%s%s", "at 5: the number missing"},
        {"%s%s%s", "at 5: \"%s\" is no integer conversion"},
        {"%d%s%s", "at 1: \"%d\" where a %s belongs"},
        {"%s%d%s", "at 3: \"%d\" where a %s belongs"},
        {"%s%s_%ld", "at 6: \"%l\" is no integer conversion"},
        {"%s%s_%*d", "at 6: \"%*\" is no integer conversion"},
        {"%s%s_%n", "at 6: \"%n\" is no integer conversion"},
        {"%s%s_%x", "at 6: \"%x\" is no integer conversion"},
        {"%s%s_%6.6f", "at 6: \"%6.6f\" is no integer conversion"},
        {"%s%s_%100d", "at 6: width of more than 2 digits"},
        {"%s%s_%.100d", "at 6: precision of more than 2 digits"},
        {"%s%s_%d%s", "at 8: a conversion after the number"},
        {"%s%s_%d_%d", "at 9: a conversion after the number"},
        {"%s%s_%", "at 6: no integer conversion"},
        {"%-10s%s_%d", "at 1: \"%-\" where a %s belongs"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        FileNameTemplate t;
        std::string error;
        EXPECT_FALSE(FileNameTemplate::parse(row.text, &t, &error));
        EXPECT_EQ(error, shape + " (" + row.reason + ")");
    }
}

TEST(FileNameTemplate, ANameLongerThanAllowedIsRefused)
{
    FileNameTemplate t;
    std::string error, name = "unchanged";
    ASSERT_TRUE(FileNameTemplate::parse("%s%s_%6.6d.h5", &t, &error));
    EXPECT_FALSE(t.format(std::string(5000, 'a'), "n", 1, &name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_TRUE(t.format("/", std::string(4000, 'n'), 1, &name));
}

} // namespace
