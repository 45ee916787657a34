// The database aravisMakeDb writes, from feature descriptions: the record pair
// each kind of feature gets, its fields, and the naming rule for names that are
// no valid record names.
#include <gtest/gtest.h>

#include "makeDbCommand.h"

using kxaravis::FeatureDescription;
using kxaravis::FeatureInterface;

namespace {

// Checks the text of an EPICS database generated in memory. Three of the tests fill a
// FeatureDescription, starting from the name, interface and access set here, pass it to
// makedb::database and search the returned string for exact fragments, so spacing, field order and
// number format all count. The naming test instead gives a whole list to makedb::recordNames,
// because a name there depends on the ones before it. Failed searches print the generated text.
FeatureDescription feature(const char *name, FeatureInterface interface, const char *access)
{
    FeatureDescription d;
    d.name = name;
    d.interface = interface;
    d.access = access;
    return d;
}

TEST(MakeDb, RecordNamesAreValidAndNeverCollide)
{
    // The order matters: an earlier feature keeps its name and a later one that clashes gets a
    // number. Width stands before Width_RBV because its own readback record already takes that
    // name.
    const char *names[] = {"Width", "Gain.Raw", "Gain_Raw", "Width_RBV", "Lut[3]", "", "Gain:Raw", "Gain_Raw_2"};
    std::vector<FeatureDescription> features;
    for (const char *n : names)
        features.push_back(feature(n, FeatureInterface::Integer, "RW"));
    // Characters such as '.', ':' and brackets become underscores, and an empty name becomes one
    // underscore. Gain.Raw takes Gain_Raw, so the real Gain_Raw becomes Gain_Raw_2 and Gain:Raw
    // becomes Gain_Raw_3; the last feature then finds Gain_Raw_2 taken and ends as Gain_Raw_2_2.
    EXPECT_EQ(makedb::recordNames(features),
              (std::vector<std::string>{"Width", "Gain_Raw", "Gain_Raw_2", "Width_RBV_2", "Lut_3_", "_",
                                        "Gain_Raw_3", "Gain_Raw_2_2"}));
}

TEST(MakeDb, RecordsForEachKindOfFeature)
{
    struct Case {
        FeatureInterface interface;
        const char *access;
        // A fragment that must occur somewhere in the output, not the whole output. Only the
        // Integer case spells out both records in full: the output has the drive limits DRVL and
        // DRVH, while the readback has just the display limits and is processed on I/O Intr.
        const char *expected;
    } cases[] = {
        {FeatureInterface::Integer, "RW",
         "record(int64out, \"$(P=CAM:)$(R=)F\") {\n    field(DESC, \"tip\")\n    field(EGU, \"px\")\n"
         "    field(DRVL, \"-4\")\n    field(DRVH, \"64\")\n    field(LOPR, \"-4\")\n    field(HOPR, \"64\")\n"
         "    field(DTYP, \"asynInt64\")\n    field(OUT, \"@asyn($(PORT=CAM),$(ADDR=0),$(TIMEOUT=1))GC_I_F\")\n"
         "    info(asyn:READBACK, \"1\")\n}\n"
         "record(int64in, \"$(P=CAM:)$(R=)F_RBV\") {\n    field(DESC, \"tip\")\n    field(EGU, \"px\")\n"
         "    field(LOPR, \"-4\")\n    field(HOPR, \"64\")\n    field(DTYP, \"asynInt64\")\n"
         "    field(INP, \"@asyn($(PORT=CAM),$(ADDR=0),$(TIMEOUT=1))GC_I_F\")\n    field(SCAN, \"I/O Intr\")\n"
         "    field(PINI, \"YES\")\n}\n"},
        {FeatureInterface::Float, "RW", "record(ao, \"$(P=CAM:)$(R=)F\") {\n    field(DESC, \"tip\")\n"
                                        "    field(EGU, \"px\")\n    field(PREC, \"3\")\n    field(DRVL, \"-4\")\n"
                                        "    field(DRVH, \"64.5\")\n"},
        {FeatureInterface::Float, "RO", "record(ai, \"$(P=CAM:)$(R=)F_RBV\") {\n"},
        {FeatureInterface::Enumeration, "RW", "record(mbbo, \"$(P=CAM:)$(R=)F\") {\n    field(DESC, \"tip\")\n"
                                              "    field(DTYP, \"asynInt32\")\n    field(OUT, \"@asyn($(PORT=CAM),$(ADDR=0),$(TIMEOUT=1))GC_E_F\")\n"},
        {FeatureInterface::Enumeration, "RO", "record(mbbi, \"$(P=CAM:)$(R=)F_RBV\") {\n"},
        {FeatureInterface::Boolean, "RW", "record(bo, \"$(P=CAM:)$(R=)F\") {\n    field(DESC, \"tip\")\n"
                                          "    field(ZNAM, \"false\")\n    field(ONAM, \"true\")\n"
                                          "    field(DTYP, \"asynInt32\")\n    field(OUT, \"@asyn($(PORT=CAM),$(ADDR=0),$(TIMEOUT=1))GC_B_F\")\n"},
        {FeatureInterface::String, "RW", "record(stringout, \"$(P=CAM:)$(R=)F\") {\n    field(DESC, \"tip\")\n"
                                         "    field(DTYP, \"asynOctetWrite\")\n    field(OUT, \"@asyn($(PORT=CAM),$(ADDR=0),$(TIMEOUT=1))GC_S_F\")\n"
                                         "    info(asyn:READBACK, \"1\")\n}\nrecord(stringin, \"$(P=CAM:)$(R=)F_RBV\") {\n    field(DESC, \"tip\")\n"
                                         "    field(DTYP, \"asynOctetRead\")\n"},
        {FeatureInterface::Command, "WO", "record(bo, \"$(P=CAM:)$(R=)F\") {\n    field(DESC, \"tip\")\n"
                                          "    field(ZNAM, \"Done\")\n    field(ONAM, \"Execute\")\n"
                                          "    field(DTYP, \"asynInt32\")\n    field(OUT, \"@asyn($(PORT=CAM),$(ADDR=0),$(TIMEOUT=1))GC_C_F\")\n"
                                          "    info(asyn:READBACK, \"1\")\n}\n"},
    };
    // Every case gets the same texts and range, so a difference in the output comes from the
    // interface and access alone. The unit and limits are set even for kinds whose expected fields
    // have none, such as Boolean.
    for (const Case &c : cases) {
        FeatureDescription d = feature("F", c.interface, c.access);
        d.toolTip = "tip";
        d.unit = "px";
        d.hasRange = true;
        d.intMinimum = -4;
        d.intMaximum = 64;
        d.minimum = -4;
        // The half in 64.5 shows that a Float record takes its limits from the floating-point
        // range, since intMaximum stays 64.
        d.maximum = c.interface == FeatureInterface::Float ? 64.5 : 64;
        const std::string db = makedb::database("CAM", {d}, {});
        EXPECT_NE(db.find(c.expected), std::string::npos) << kxaravis::interfaceName(c.interface) << " "
                                                          << c.access << ":\n" << db;
        const bool input = std::string(c.access) != "WO" && c.interface != FeatureInterface::Command;
        // Comparing with a flag tests absence as well as presence: RW must give both records, RO
        // only the _RBV one and WO only the output.
        EXPECT_EQ(db.find("_RBV\") {") != std::string::npos, input) << db;
        // The quote straight after F keeps F_RBV from counting as the output record.
        EXPECT_EQ(db.find("\"$(P=CAM:)$(R=)F\") {") != std::string::npos, std::string(c.access) != "RO") << db;
    }
}

// The driver holds a float exposure time or trigger delay in seconds where the
// camera holds microseconds: the records' unit, precision and limits follow the
// parameter. Other features and an integer node of such a name keep the camera's.
TEST(MakeDb, ExposureAndDelayInSeconds)
{
    struct Case {
        const char *name;
        FeatureInterface interface;
        // Limits are scaled along with the unit: 10 us becomes 1e-05 s and 10000000 us becomes 10
        // s, with PREC raised from 3 to 6 so that single microseconds still show. ExposureTimeRaw
        // proves that starting with ExposureTime is not enough to be converted.
        const char *expected;
    } cases[] = {
        {"ExposureTime", FeatureInterface::Float,
         "    field(EGU, \"s\")\n    field(PREC, \"6\")\n    field(DRVL, \"1e-05\")\n    field(DRVH, \"10\")\n"
         "    field(LOPR, \"1e-05\")\n    field(HOPR, \"10\")\n"},
        {"ExposureTimeAbs", FeatureInterface::Float, "    field(EGU, \"s\")\n    field(PREC, \"6\")\n    field(DRVL, \"1e-05\")\n"},
        {"TriggerDelay", FeatureInterface::Float, "    field(EGU, \"s\")\n    field(PREC, \"6\")\n    field(DRVL, \"1e-05\")\n"},
        {"TriggerDelay", FeatureInterface::Integer, "    field(EGU, \"us\")\n    field(DRVL, \"10\")\n    field(DRVH, \"10000000\")\n"},
        {"ExposureTimeRaw", FeatureInterface::Float, "    field(EGU, \"us\")\n    field(PREC, \"3\")\n    field(DRVL, \"10\")\n"},
    };
    for (const Case &c : cases) {
        FeatureDescription d = feature(c.name, c.interface, "RW");
        d.unit = "us";
        d.hasRange = true;
        // Both ranges hold the same values, so the Integer and Float cases differ only in whether
        // they are scaled.
        d.minimum = 10;
        d.maximum = 10000000;
        d.intMinimum = 10;
        d.intMaximum = 10000000;
        const std::string db = makedb::database("CAM", {d}, {});
        EXPECT_NE(db.find(c.expected), std::string::npos) << c.name << ":\n" << db;
    }
}

// DESC and EGU fit their fields; quotes, backslashes, line ends and macro
// openers in a camera's texts do not break the file.
TEST(MakeDb, TextsFitTheirFields)
{
    FeatureDescription d = feature("F", FeatureInterface::Float, "RO");
    d.toolTip = "Say \"hi\" \\ at $(HOME)\nnext line and a long tail of words that goes on";
    d.unit = "microseconds per frame";
    const std::string db = makedb::database("CAM", {d}, {});
    // The length is counted before escaping: the text is cut to 37 characters plus three dots,
    // which makes the 40 that DESC holds, and the added backslashes do not count. The line end
    // turns into a space and the dollar sign into a question mark, so no macro is expanded on
    // loading.
    EXPECT_NE(db.find("    field(DESC, \"Say \\\"hi\\\" \\\\ at ?(HOME) next line and a...\")\n"), std::string::npos) << db;
    // EGU holds 15 characters: the 12 of "microseconds" and the three dots.
    EXPECT_NE(db.find("    field(EGU, \"microseconds...\")\n"), std::string::npos) << db;

    FeatureDescription plain = feature("G", FeatureInterface::Integer, "RO");
    // With no tool tip set, DESC falls back to the description, and once that is cleared too, to
    // the feature's name.
    plain.description = "From the description";
    EXPECT_NE(makedb::database("CAM", {plain}, {}).find("field(DESC, \"From the description\")"), std::string::npos);
    plain.description.clear();
    EXPECT_NE(makedb::database("CAM", {plain}, {}).find("field(DESC, \"G\")"), std::string::npos);
}

} // namespace
