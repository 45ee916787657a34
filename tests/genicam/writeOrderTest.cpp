// The one write order of settings (GCWriteOrder.h): each node's stage, by name,
// kind and whether it is a selector.
#include <gtest/gtest.h>

#include "GCWriteOrder.h"

namespace {

// Each row pairs the three arguments of one gcWriteStage call with the stage expected back, so a
// new case needs only a new row and no new code.
struct Row {
    const char *name;
    GCFeatureType_t type;
    // Handed to gcWriteStage as given: LUTIndex is expected in Selectors because this is true,
    // while SelectorValue, with false, belongs in Rest despite its name.
    bool isSelector;
    GCWriteStage stage;
};

// Checks only which stage a node falls in; the order of the stages among themselves is not tested
// here.
TEST(WriteOrder, StageOfEachNode)
{
    using S = GCWriteStage;
    // Near misses fix the limits of each match. BinningHorizontalMode ends in Mode as TriggerMode
    // does, yet must come out as FormatAndBinning, not Switches. WidthMax must not count as Width.
    const Row rows[] = {
        {"PixelFormat", GCFeatureTypeEnum, false, S::FormatAndBinning},
        {"BinningHorizontal", GCFeatureTypeInteger, false, S::FormatAndBinning},
        {"BinningVertical", GCFeatureTypeInteger, false, S::FormatAndBinning},
        {"BinningHorizontalMode", GCFeatureTypeEnum, false, S::FormatAndBinning},
        {"BinningVerticalMode", GCFeatureTypeEnum, false, S::FormatAndBinning},
        {"DecimationHorizontal", GCFeatureTypeInteger, false, S::FormatAndBinning},
        {"DecimationVertical", GCFeatureTypeInteger, false, S::FormatAndBinning},
        {"Width", GCFeatureTypeInteger, false, S::Size},
        {"Height", GCFeatureTypeInteger, false, S::Size},
        {"OffsetX", GCFeatureTypeInteger, false, S::Offsets},
        {"OffsetY", GCFeatureTypeInteger, false, S::Offsets},
        // A selector by the camera's word, whatever its name or kind.
        {"TriggerSelector", GCFeatureTypeEnum, true, S::Selectors},
        {"LUTIndex", GCFeatureTypeInteger, true, S::Selectors},
        {"VendorChannel", GCFeatureTypeEnum, true, S::Selectors},
        // Switches by kind and by name.
        {"AcquisitionFrameRateEnable", GCFeatureTypeBoolean, false, S::Switches},
        {"AcquisitionFrameRateEnabled", GCFeatureTypeInteger, false, S::Switches},
        {"ExposureAuto", GCFeatureTypeEnum, false, S::Switches},
        {"TriggerMode", GCFeatureTypeEnum, false, S::Switches},
        {"ExposureMode", GCFeatureTypeEnum, false, S::Switches},
        {"TriggerSource", GCFeatureTypeEnum, false, S::Switches},
        {"ReverseX", GCFeatureTypeBoolean, false, S::Switches},
        // Everything else, and names that only contain a stage's words.
        {"ExposureTime", GCFeatureTypeDouble, false, S::Rest},
        {"AcquisitionFrameRate", GCFeatureTypeDouble, false, S::Rest},
        {"GainRaw", GCFeatureTypeInteger, false, S::Rest},
        {"DeviceUserID", GCFeatureTypeString, false, S::Rest},
        {"WidthMax", GCFeatureTypeInteger, false, S::Rest},
        {"ModeCount", GCFeatureTypeInteger, false, S::Rest},
        {"SelectorValue", GCFeatureTypeInteger, false, S::Rest},
        {"TriggerSoftware", GCFeatureTypeCmd, false, S::Rest},
    };
    // A mismatch does not end the loop, so one run reports every wrong row. Stages are compared by
    // their names as text, which makes failures readable but means two stages sharing a name would
    // pass as equal.
    for (const Row &r : rows)
        EXPECT_EQ(gcWriteStageName(gcWriteStage(r.name, r.type, r.isSelector)), std::string(gcWriteStageName(r.stage)))
            << r.name << (r.isSelector ? " (selector)" : "");
}

} // namespace
