/*
 * Sorts camera settings into the stages in which they must be written. The fixed lists of geometry
 * names are tested first, then the selector flag, then the node's kind and the ending of its name;
 * the first match decides, and whatever matches nothing is written last.
 */
#include "GCWriteOrder.h"

#include <cstring>

namespace {

// The length test must come first: for a name shorter than suffix the unsigned subtraction would
// wrap to a huge position and compare() would throw.
bool endsWith(const std::string &name, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

bool isOneOf(const std::string &name, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

} // namespace

GCWriteStage gcWriteStage(const std::string &name, GCFeatureType_t featureType, bool isSelector)
{
    // These names precede the general tests because some would match those too:
    // BinningHorizontalMode ends in "Mode" and would otherwise become a switch, written after the
    // sizes it bounds.
    if (isOneOf(name, {"PixelFormat", "BinningHorizontal", "BinningVertical", "BinningHorizontalMode",
                       "BinningVerticalMode", "DecimationHorizontal", "DecimationVertical"}))
        return GCWriteStage::FormatAndBinning;
    if (isOneOf(name, {"Width", "Height"}))
        return GCWriteStage::Size;
    if (isOneOf(name, {"OffsetX", "OffsetY"}))
        return GCWriteStage::Offsets;
    // Ahead of the switches, since a selector that is an enumeration would match there as well.
    if (isSelector)
        return GCWriteStage::Selectors;
    // By kind and by name: a switch may be an integer node on some cameras
    // (a frame-rate enable as 0/1), and every enumeration or boolean can govern
    // what others may take.
    if (featureType == GCFeatureTypeEnum || featureType == GCFeatureTypeBoolean || endsWith(name, "Enable") ||
        endsWith(name, "Enabled") || endsWith(name, "Auto") || endsWith(name, "Mode"))
        return GCWriteStage::Switches;
    return GCWriteStage::Rest;
}

const char *gcWriteStageName(GCWriteStage stage)
{
    switch (stage) {
    case GCWriteStage::FormatAndBinning: return "format and binning";
    case GCWriteStage::Size: return "size";
    case GCWriteStage::Offsets: return "offsets";
    case GCWriteStage::Selectors: return "selectors";
    case GCWriteStage::Switches: return "switches";
    case GCWriteStage::Rest: return "rest";
    }
    return "rest";
}
