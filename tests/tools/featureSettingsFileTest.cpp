// The settings file's text: what each kind of line parses to, the reasons for
// lines that are none, and a formatted file reading back to the same settings.
#include <gtest/gtest.h>

#include "featureSettingsFile.h"

using kxaravis::FeatureSetting;

namespace {

// Feeds settings text to featurefile::parse and compares the resulting settings, line numbers and
// error reasons with tables, one struct or pair per input line. A second test formats settings
// built by hand, compares the text exactly and parses it again. No camera or driver is involved,
// so a failure here points at the text format alone. The reasons are compared whole, so rewording
// a message means changing the table.
struct Good {
    const char *line;
    const char *name;
    std::vector<std::pair<std::string, std::string>> selectors;
    const char *value;
};

TEST(FeatureSettingsFile, Lines)
{
    // Covers blanks around names and values, a carriage return left by Windows line ends, and
    // several selectors, which keep their order. Inside quotes a # is plain text and backslash
    // escapes are undone; unquoted values may contain spaces.
    const Good good[] = {
        {"Width = 640", "Width", {}, "640"},
        {"  Width=640  ", "Width", {}, "640"},
        {"ExposureTime = 2.5e-3\r", "ExposureTime", {}, "2.5e-3"},
        {"TriggerMode[TriggerSelector=FrameStart] = On", "TriggerMode", {{"TriggerSelector", "FrameStart"}}, "On"},
        {"LUTValue[LUTSelector=Red][LUTIndex = 3] = 7", "LUTValue", {{"LUTSelector", "Red"}, {"LUTIndex", "3"}}, "7"},
        {"DeviceUserID = \"lab \\\"A\\\" \\\\ # not a comment\"", "DeviceUserID", {}, "lab \"A\" \\ # not a comment"},
        {"DeviceUserID = \"\"", "DeviceUserID", {}, ""},
        {"Note = two words", "Note", {}, "two words"},
    };
    // The comment and the empty line in front put the tested line at 3, so the stored number has
    // to count lines that yield no setting.
    for (const Good &g : good) {
        std::vector<FeatureSetting> settings;
        std::vector<featurefile::SyntaxError> errors;
        featurefile::parse(std::string("# comment\n\n") + g.line + "\n", &settings, &errors);
        ASSERT_TRUE(errors.empty()) << g.line << ": " << errors.front().reason;
        ASSERT_EQ(settings.size(), 1u) << g.line;
        EXPECT_EQ(settings[0].name, g.name) << g.line;
        EXPECT_EQ(settings[0].selectors, g.selectors) << g.line;
        EXPECT_EQ(settings[0].value, g.value) << g.line;
        EXPECT_EQ(settings[0].line, 3) << g.line;
    }

    const std::pair<const char *, const char *> bad[] = {
        {"= 5", "expected NAME = VALUE"},
        {"Width 640", "expected = after Width"},
        {"Width =", "Width without a value"},
        {"Width[Sel] = 1", "expected [SELECTOR=VALUE] after Width"},
        {"Width[Sel=1 = 1", "[Sel=... without its closing ]"},
        {"Width[Sel=] = 1", "selector Sel without a value"},
        {"Name = \"open", "quoted value without its closing quote"},
        {"Name = \"a\" b", "text after the closing quote"},
        {"Name = \"a\\q\"", "unknown escape \\q in a quoted value"},
    };
    // The bad line comes second and has no line end, so the last line is parsed even without one.
    // The setting before it must survive, and one bad line gives exactly one error.
    for (const auto &b : bad) {
        std::vector<FeatureSetting> settings;
        std::vector<featurefile::SyntaxError> errors;
        featurefile::parse(std::string("Good = 1\n") + b.first, &settings, &errors);
        EXPECT_EQ(settings.size(), 1u) << b.first;
        ASSERT_EQ(errors.size(), 1u) << b.first;
        EXPECT_EQ(errors[0].line, 2) << b.first;
        EXPECT_EQ(errors[0].reason, b.second) << b.first;
    }
}

TEST(FeatureSettingsFile, FormattedFileReadsBack)
{
    // One setting of each kind: a plain value, one with only a comment, one with a selector and a
    // text.
    std::vector<FeatureSetting> saved(4);
    saved[0].name = "Width";
    saved[0].value = "640";
    saved[0].category = "ImageFormatControl";
    saved[1].name = "ExposureAuto";
    saved[1].comment = "not available";
    saved[1].category = "AcquisitionControl";
    saved[2].name = "TriggerMode";
    saved[2].selectors = {{"TriggerSelector", "FrameStart"}};
    saved[2].value = "On";
    saved[2].category = "AcquisitionControl";
    saved[3].name = "DeviceUserID";
    saved[3].value = "say \"hi\"\n";
    // Marks the value for quoting, which turns its quotes and line break into escapes; a raw line
    // break would split the setting over two lines.
    saved[3].isText = true;
    saved[3].category = "DeviceControl";
    const std::string text = featurefile::format(saved, {"header line"});
    // A category heading is written when the category changes, so ExposureAuto and TriggerMode
    // share one.
    EXPECT_EQ(text, "# header line\n"
                    "\n# ImageFormatControl\nWidth = 640\n"
                    "\n# AcquisitionControl\n# ExposureAuto: not available\nTriggerMode[TriggerSelector=FrameStart] = On\n"
                    "\n# DeviceControl\nDeviceUserID = \"say \\\"hi\\\"\\n\"\n");
    std::vector<FeatureSetting> loaded;
    std::vector<featurefile::SyntaxError> errors;
    featurefile::parse(text, &loaded, &errors);
    EXPECT_TRUE(errors.empty());
    // Four settings become three because ExposureAuto was written as a comment. The later ones
    // move down by one: loaded[1] is saved[2] and loaded[2] is saved[3].
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].name, "Width");
    EXPECT_EQ(loaded[1].selectors, saved[2].selectors);
    EXPECT_EQ(loaded[2].value, saved[3].value);
}

} // namespace
