// The features of a port's camera as its GenICam tree describes them: what the
// feature commands of the IOC shell browse, save, load and turn into records.
//
// Threads and locks: every function runs on a thread other than the port's own
// (the IOC shell), without the port lock. Each takes the port lock around every
// access to the camera, a feature (or a selector group) at a time, so the IOC
// keeps the camera and its frames while a command walks a large tree.
//
// This header is free of aravis: the shell commands use it without <arv.h>.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kxaravis {

// The six GenICam interfaces a feature can be reached through.
enum class FeatureInterface { Integer, Float, Enumeration, Boolean, String, Command };

// "Integer", "Float", "Enumeration", "Boolean", "String" or "Command".
const char *interfaceName(FeatureInterface interface);
// The type letter of a "GC_<letter>_<node>" parameter name: I, D, E, B, S, C.
char typeLetter(FeatureInterface interface);

struct FeatureDescription {
    std::string category; // categories from the root down, '/' between, the root left out
    std::string name;
    FeatureInterface interface = FeatureInterface::Integer;
    std::string access; // "RO", "RW", "WO" (the access the node has now)
    bool implemented = true;
    bool available = true;
    bool locked = false;
    bool hasValue = false; // false for commands, write-only and unavailable features
    std::string value;     // as a settings file holds it (formatValue); an error text when !valueOk
    bool valueOk = true;
    std::string unit;
    bool hasRange = false; // Integer and Float
    double minimum = 0, maximum = 0;
    std::int64_t intMinimum = 0, intMaximum = 0, increment = 1; // Integer
    std::vector<std::string> entries; // Enumeration: the entries available now
    std::int64_t maxLength = 0;       // String
    std::string toolTip;
    std::string description;
    std::vector<std::string> selects;    // the features this selector selects
    std::vector<std::string> selectedBy; // the selectors that select this feature
};

// Every feature reachable from the root category, in the tree's order (each
// once, at its first place), whose name matches the glob pattern (empty: all).
// False with the reason in error when the port is no aravis driver or has no
// connected camera.
bool describeFeatures(const std::string &port, const std::string &pattern,
                      std::vector<FeatureDescription> *features, std::string *error);

// Whether a port's camera has the features `names` (feature nodes it implements,
// inside the categories or not).
enum class FeatureCheck {
    Checked,      // *missing holds the names it lacks, in the order given
    NotConnected, // the port has no connected camera to ask
    NoDriver,     // the port is unknown or no aravis driver; *error says which
};
FeatureCheck missingFeatures(const std::string &port, const std::vector<std::string> &names,
                             std::vector<std::string> *missing, std::string *error);

// One value of a settings file: name = value, written after the selectors are
// set to the values given with it.
struct FeatureSetting {
    std::string name;
    std::vector<std::pair<std::string, std::string>> selectors;
    std::string value;
    int line = 0;         // in the file it came from; 0 when it came from the camera
    std::string category; // for a saved setting: its category path
    bool isText = false;  // a String feature's value (a file quotes it)
    std::string comment; // for a saved setting: why it was left out, when it was
};

// The value of every readable and writable feature reachable from the root
// category; a feature that a selector selects once for each value of the
// selector, with it. Features that are not available now come back as entries
// with an empty value and a comment saying so. The selectors are left as found.
bool readSettings(const std::string &port, std::vector<FeatureSetting> *settings,
                  std::string *error);

// What a load did: one line per problem, the counts, and the read-back.
struct LoadReport {
    std::vector<std::string> problems; // "line N: Name: reason"
    std::vector<std::string> warnings; // unknown names, skipped
    int written = 0;
    int unchanged = 0;
    int failed = 0;
    int unknown = 0;
    int readBackDiffers = 0;
    bool restartedAcquisition = false;
};

// Writes the settings in the dependency-safe order (KxAravisFeatureLoad.cpp), stopping
// capture meanwhile when it runs, retries the ones that failed while others
// still make progress, reads every one back and has the driver read all its
// parameters again. False with the reason in error only when the port cannot be
// reached at all; every other failure is in the report.
bool applySettings(const std::string &port, const std::vector<FeatureSetting> &settings,
                   LoadReport *report, std::string *error);

// Text of a value as a settings file holds it: integers in decimal, floats with
// the fewest digits that read back to the same double, booleans true/false,
// enumerations by entry name, strings as they are.
std::string formatDouble(double value);

} // namespace kxaravis
