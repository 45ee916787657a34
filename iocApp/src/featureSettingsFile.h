// The text file of a camera's saved settings (aravisSaveFeatures and
// aravisLoadFeatures). One feature a line:
//
//   # comment (only as the first thing on a line)
//   Width = 640
//   ExposureTimeAbs = 20000.5
//   PixelFormat = Mono8
//   TestBoolean = true
//   DeviceUserID = "lab camera \"A\""
//   TriggerMode[TriggerSelector=FrameStart] = On
//
// NAME is the GenICam feature name. A feature that a selector selects carries
// one [SELECTOR=VALUE] per selector, outermost first; the loader sets those
// selectors before it writes the value. Values: integers in decimal (0x for
// hexadecimal), floats as C writes them, booleans true/false (1/0 and on/off are
// read too), enumerations by entry name, texts in double quotes with the escapes
// \" \\ \n \t inside. Spaces around '=' and at the ends of a line do not count.
// The order of the lines does not matter: the loader chooses its own.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "KxAravisFeatures.h"

namespace featurefile {

// A camera's settings take some tens of kilobytes, a long text feature some
// hundred characters: the bounds leave room for any camera and refuse what is
// no settings file at all.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr size_t kMaxLineLength = 8192;

// A line that is neither blank, a comment nor a setting, or is longer than
// kMaxLineLength.
struct SyntaxError {
    int line = 0;
    std::string reason;
};

// Parses a whole file's text.
void parse(const std::string &text, std::vector<kxaravis::FeatureSetting> *settings,
           std::vector<SyntaxError> *errors);

// The file's text: the header comment lines, then a comment line for each new
// category and a line for each setting (a comment line for one without a value).
std::string format(const std::vector<kxaravis::FeatureSetting> &settings,
                   const std::vector<std::string> &header);

// A value as the file writes it: quoted with escapes when quote is set.
std::string quote(const std::string &value);

} // namespace featurefile
