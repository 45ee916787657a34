// The settings file's text: what each kind of line parses to, the reasons for
// lines that are none, and a formatted file reading back to the same settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "featureCommands.h"
#include "featureSettingsFile.h"
#include "testSupport.h"
#include "toolFiles.h"

using kxaravis::FeatureSetting;
using kxtest::TempDir;

namespace {

// One accepted line with the setting it must parse to. The value is the text after parsing, with
// outer blanks, quotes and escapes already gone.
struct Good {
    const char *line;
    const char *name;
    // Compared as a list, so the order of the brackets in the line counts: LUTSelector before
    // LUTIndex.
    std::vector<std::pair<std::string, std::string>> selectors;
    const char *value;
};

// Each line is parsed into fresh vectors, so counts and line numbers belong to that line alone.
TEST(FeatureSettingsFile, Lines)
{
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
    for (const Good &g : good) {
        std::vector<FeatureSetting> settings;
        std::vector<featurefile::SyntaxError> errors;
        featurefile::parse(std::string("# comment\n\n") + g.line + "\n", &settings, &errors);
        ASSERT_TRUE(errors.empty()) << g.line << ": " << errors.front().reason;
        // Asserted, not just expected, because the checks below index the first element.
        ASSERT_EQ(settings.size(), 1u) << g.line;
        EXPECT_EQ(settings[0].name, g.name) << g.line;
        EXPECT_EQ(settings[0].selectors, g.selectors) << g.line;
        EXPECT_EQ(settings[0].value, g.value) << g.line;
        EXPECT_EQ(settings[0].line, 3) << g.line;
    }

    // A malformed line and the exact reason reported for it; the wording is part of what is
    // tested.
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
    for (const auto &b : bad) {
        std::vector<FeatureSetting> settings;
        std::vector<featurefile::SyntaxError> errors;
        featurefile::parse(std::string("Good = 1\n") + b.first, &settings, &errors);
        EXPECT_EQ(settings.size(), 1u) << b.first;
        ASSERT_EQ(errors.size(), 1u) << b.first;
        EXPECT_EQ(errors[0].line, 2) << b.first;
        EXPECT_EQ(errors[0].reason, b.second) << b.first;
    }

    // A line at the bound is read; one past it is refused, and the next line read.
    const std::string value(featurefile::kMaxLineLength - 4, '7');
    std::vector<FeatureSetting> settings;
    std::vector<featurefile::SyntaxError> errors;
    // "A = " takes 4 characters, so with 8188 digits the first line is exactly 8192 long. The
    // second has one digit more, 8193 before its carriage return, and is refused.
    featurefile::parse("A = " + value + "\nB = " + value + "7\r\nC = 1\n", &settings, &errors);
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].value, value);
    // C in second place means that B left no setting, not even a shortened one, and that parsing
    // resumed at the next line.
    EXPECT_EQ(settings[1].name, "C");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[0].reason, "longer than 8192 characters");
}

// The load command reads only a regular file it reaches without a link, of a
// bounded size, and refuses everything else before it asks for the port.
TEST(FeatureSettingsFile, LoadReadsOnlyABoundedRegularFile)
{
    TempDir dir;
    // With an empty path the files below would be made in the root directory.
    ASSERT_FALSE(dir.path().empty());
    const std::string regular = dir.path() + "/settings.txt";
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before anything reads it.
    std::ofstream(regular) << "Width = 64\n";
    const std::string link = dir.path() + "/link.txt";
    // The link names a readable settings file, so only being a link can be the cause of its
    // refusal.
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    const std::string fifo = dir.path() + "/fifo";
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir.path() + "/large.txt";
    {
        std::ofstream out(large);
        // The newline takes the file one byte past the bound: 4194305 bytes against 4194304.
        out << std::string(featurefile::kMaxFileBytes, '#') << "\n";
    }
    const std::pair<std::string, std::string> refused[] = {
        {"/dev/zero", "cannot read /dev/zero: a device, not a regular file"},
        {fifo, "cannot read " + fifo + ": a FIFO, not a regular file"},
        {dir.path(), "cannot read " + dir.path() + ": a directory, not a regular file"},
        {link, "cannot read " + link + ": a symbolic link, not followed"},
        {large, "cannot read " + large + ": larger than 4194304 bytes"},
        {dir.path() + "/none", "cannot read " + dir.path() + "/none: No such file or directory"},
    };
    for (const auto &r : refused) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(aravisLoadFeaturesRun("NOSUCHPORT", r.first.c_str())) << r.first;
        // The whole of stderr is compared, so a further complaint about the port, which this test
        // never makes, would fail the check.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "aravisLoadFeatures: NOSUCHPORT: " + r.second + "\n");
    }

    std::string text, error;
    // The text is 11 bytes with its newline, so a limit equal to the size is accepted and 10,
    // below, is refused.
    ASSERT_TRUE(readRegularFile(regular, 11, &text, &error)) << error;
    EXPECT_EQ(text, "Width = 64\n");
    EXPECT_FALSE(readRegularFile(regular, 10, &text, &error));
    EXPECT_EQ(error, "cannot read " + regular + ": larger than 10 bytes");
    EXPECT_EQ(text, "Width = 64\n") << "left as it was";
}

// The settings and database files are written beside and renamed over; the
// file beside is made new, never opened through a link someone left there.
TEST(FeatureSettingsFile, ReplaceFileNeverWritesThroughALink)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Gives an empty string when the read fails, so a missing file looks like an empty one; the
    // checks for absence use access() instead.
    auto read = [](const std::string &path) {
        std::string text, error;
        readRegularFile(path, 1024, &text, &error);
        return text;
    };
    const std::string path = dir.path() + "/camera.txt";
    const std::string victim = dir.path() + "/victim";
    std::ofstream(victim) << "keep";
    std::string error;

    // The link sits at the path plus ".tmp", the name replaceFile writes to before it renames.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    EXPECT_FALSE(replaceFile(path, "new", &error));
    EXPECT_EQ(error, "cannot write " + path + ".tmp: a symbolic link is there, not followed");
    EXPECT_EQ(read(victim), "keep");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing written at the path";
    // The refusal leaves the link in place, so it must go before the next step can put an ordinary
    // file under the same name.
    ASSERT_EQ(unlink((path + ".tmp").c_str()), 0);

    // A leftover of an interrupted write is replaced.
    std::ofstream(path + ".tmp") << "half a file";
    // The leftover is longer than the new text, so writing over it without truncating would leave
    // its tail behind "whole".
    ASSERT_TRUE(replaceFile(path, "whole", &error)) << error;
    EXPECT_EQ(read(path), "whole");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "nothing left beside";

    // A link at the path itself is replaced by the file, not written through.
    const std::string linked = dir.path() + "/linked.txt";
    ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0);
    // A rename acts on the name itself, so the link is what gets replaced and its target is not
    // touched.
    ASSERT_TRUE(replaceFile(linked, "own", &error)) << error;
    EXPECT_EQ(read(linked), "own");
    EXPECT_EQ(read(victim), "keep");

    // The error names the ".tmp" file because that is the first one to be created in the missing
    // directory.
    EXPECT_FALSE(replaceFile(dir.path() + "/none/x.txt", "x", &error));
    EXPECT_EQ(error, "cannot write " + dir.path() + "/none/x.txt.tmp: No such file or directory");
}

TEST(FeatureSettingsFile, FormattedFileReadsBack)
{
    std::vector<FeatureSetting> saved(4);
    saved[0].name = "Width";
    saved[0].value = "640";
    saved[0].category = "ImageFormatControl";
    saved[1].name = "ExposureAuto";
    // A setting with a comment and no value is written as a comment line, so it is not read back.
    saved[1].comment = "not available";
    // Shared with the next setting, so the two come out under one heading.
    saved[1].category = "AcquisitionControl";
    saved[2].name = "TriggerMode";
    saved[2].selectors = {{"TriggerSelector", "FrameStart"}};
    saved[2].value = "On";
    saved[2].category = "AcquisitionControl";
    saved[3].name = "DeviceUserID";
    saved[3].value = "say \"hi\"\n";
    // The one setting marked as text is the one written in quotes. Its quotes and newline are
    // escaped, which keeps it on a single line.
    saved[3].isText = true;
    saved[3].category = "DeviceControl";
    const std::string text = featurefile::format(saved, {"header line"});
    EXPECT_EQ(text, "# header line\n"
                    "\n# ImageFormatControl\nWidth = 640\n"
                    "\n# AcquisitionControl\n# ExposureAuto: not available\nTriggerMode[TriggerSelector=FrameStart] = On\n"
                    "\n# DeviceControl\nDeviceUserID = \"say \\\"hi\\\"\\n\"\n");
    std::vector<FeatureSetting> loaded;
    std::vector<featurefile::SyntaxError> errors;
    featurefile::parse(text, &loaded, &errors);
    EXPECT_TRUE(errors.empty());
    // Three of the four come back, so from here the indexes differ by one: loaded[1] is saved[2]
    // and loaded[2] is saved[3].
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].name, "Width");
    EXPECT_EQ(loaded[1].selectors, saved[2].selectors);
    EXPECT_EQ(loaded[2].value, saved[3].value);
}

} // namespace
