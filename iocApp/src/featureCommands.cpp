/*
 * Implements three shell commands on top of the kxaravis feature calls: one lists features, one
 * writes the camera's settings to a file and one applies such a file. Saving runs from
 * readSettings through featurefile::format to replaceFile; loading runs from readRegularFile
 * through featurefile::parse to applySettings, with lists of FeatureSetting in between. An error
 * that stops a command goes through fail, whereas single bad lines or refused values are reported
 * and counted while the rest proceeds. The wrappers at the end pass each result to the shell as
 * its error state.
 */
#include "featureCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KxAravisFeatures.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "featureSettingsFile.h"
#include "iocsh.h"
#include "toolFiles.h"
#include "kxConsole.h"

using kxaravis::FeatureDescription;
using kxaravis::FeatureInterface;
using kxaravis::FeatureSetting;

namespace {

bool fail(const char *command, const std::string &message)
{
    kxConsoleError(command, nullptr, "%s", message.c_str());
    return false;
}

// The shell passes null for an argument that was left out, so null and empty text are treated
// alike.
bool given(const char *text) { return text != nullptr && *text != '\0'; }

std::string withUnit(const std::string &value, const std::string &unit)
{
    return unit.empty() ? value : value + " " + unit;
}

std::string intText(std::int64_t v) { return std::to_string(static_cast<long long>(v)); }

// path/name  Interface  access  value  range  GC name
std::string featureLine(const FeatureDescription &d)
{
    // A feature without a category is listed by its bare name, without a leading slash.
    std::string line = d.category.empty() ? d.name : d.category + "/" + d.name;
    line += "  ";
    line += kxaravis::interfaceName(d.interface);
    line += "  ";
    // Only the most basic obstacle is shown: a feature that is not implemented gets no access
    // text, and one that is not available is not also called locked.
    if (!d.implemented) {
        line += "not implemented";
    } else {
        line += d.access;
        if (!d.available)
            line += ", not available";
        else if (d.locked)
            line += ", locked";
    }
    if (d.hasValue) {
        // After a failed read `value` holds the reason, which is put in parentheses and gets no
        // unit. Texts are quoted with escapes, so a line break inside one cannot split the
        // feature's output line.
        std::string value = !d.valueOk ? "(read failed: " + d.value + ")"
                            : d.interface == FeatureInterface::String ? featurefile::quote(d.value)
                                                                      : d.value;
        line += "  " + (d.valueOk ? withUnit(value, d.unit) : value);
    }
    // At most one of these branches applies, chosen by interface. An integer from 16 to 640 in
    // steps of 16 gives "range 16..640 step 16"; a step of 1 is left out as the normal case.
    if (d.hasRange && d.interface == FeatureInterface::Integer) {
        line += "  range " + intText(d.intMinimum) + ".." + intText(d.intMaximum);
        if (d.increment != 1)
            line += " step " + intText(d.increment);
    } else if (d.hasRange && d.interface == FeatureInterface::Float) {
        line += "  range " + kxaravis::formatDouble(d.minimum) + ".." + kxaravis::formatDouble(d.maximum);
    } else if (d.interface == FeatureInterface::Enumeration && d.available) {
        // Enumeration entries are listed only for an available feature, and an empty list is
        // spelled out so that it does not look like a formatting gap.
        std::string entries;
        for (const auto &e : d.entries)
            entries += (entries.empty() ? "" : ", ") + e;
        line += "  entries " + (entries.empty() ? std::string("(none available)") : entries);
    } else if (d.interface == FeatureInterface::String && d.maxLength > 0) {
        line += "  max " + intText(d.maxLength) + " chars";
    }
    if (!d.selects.empty()) {
        std::string names;
        for (const auto &n : d.selects)
            names += (names.empty() ? "" : ", ") + n;
        line += "  selects " + names;
    }
    if (!d.selectedBy.empty()) {
        std::string names;
        for (const auto &n : d.selectedBy)
            names += (names.empty() ? "" : ", ") + n;
        line += "  selected by " + names;
    }
    line += std::string("  GC_") + kxaravis::typeLetter(d.interface) + "_" + d.name;
    return line;
}

// Vendor, model and serial number (or id), as far as the camera names them.
std::string cameraIdentity(const char *port)
{
    // A camera that cannot be described is no error here: the caller only wants a name for the
    // file's header, so saving goes on with "unknown camera".
    std::vector<FeatureDescription> device;
    std::string error;
    if (!kxaravis::describeFeatures(port, "Device*", &device, &error))
        return "unknown camera";
    std::string vendor, model, serial, id;
    for (const auto &d : device) {
        // Features without a readable value are passed over, because the value text of a failed
        // read is an error message and would end up in the identity.
        if (!d.hasValue || !d.valueOk)
            continue;
        if (d.name == "DeviceVendorName")
            vendor = d.value;
        else if (d.name == "DeviceModelName")
            model = d.value;
        else if (d.name == "DeviceSerialNumber")
            serial = d.value;
        else if (d.name == "DeviceID")
            id = d.value;
    }
    // The space is added only when both parts exist. Vendor "V", model "M1" and serial "42" give
    // "V M1 serial 42"; without a serial number the device id takes its place.
    std::string text = vendor + (vendor.empty() || model.empty() ? "" : " ") + model;
    std::string number = serial.empty() ? id : serial;
    if (!number.empty())
        text += (text.empty() ? "" : " ") + std::string("serial ") + number;
    return text.empty() ? "unknown camera" : text;
}

} // namespace

bool aravisFeaturesRun(const char *portName, const char *pattern)
{
    const char *command = "aravisFeatures";
    if (!given(portName))
        return fail(command, "usage: aravisFeatures PORT [PATTERN]");
    std::vector<FeatureDescription> features;
    std::string error;
    if (!kxaravis::describeFeatures(portName, given(pattern) ? pattern : "", &features, &error))
        return fail(command, std::string(portName) + ": " + error);
    // The line is passed as an argument to "%s", so a percent sign in a camera's text is not taken
    // for a format directive.
    for (const auto &d : features)
        kxConsoleInfo(nullptr, nullptr, "%s", featureLine(d).c_str());
    kxConsoleInfo(command, portName, "%zu feature%s%s%s", features.size(), features.size() == 1 ? "" : "s",
                  given(pattern) ? " matching " : "", given(pattern) ? pattern : "");
    return true;
}

bool aravisSaveFeaturesRun(const char *portName, const char *path)
{
    const char *command = "aravisSaveFeatures";
    if (!given(portName) || !given(path))
        return fail(command, "usage: aravisSaveFeatures PORT FILE");
    const std::string port = portName;
    std::vector<FeatureSetting> settings;
    std::string error;
    if (!kxaravis::readSettings(port, &settings, &error))
        return fail(command, port + ": " + error);

    // A setting with a comment is one whose value could not be saved: format writes it as a
    // comment line, and here it counts as left out. The conditional selects which of the two
    // counters is incremented.
    int saved = 0, left = 0;
    for (const auto &s : settings)
        (s.comment.empty() ? saved : left)++;
    // format puts "# " before each of these lines, so parse skips them when the file is loaded.
    const std::vector<std::string> header = {
        "KxAravis camera settings of " + cameraIdentity(portName) + ", port " + port + ", " + utcNow(),
        "Written by aravisSaveFeatures; aravisLoadFeatures PORT FILE writes them back.",
        "One feature a line: NAME = VALUE, or NAME[SELECTOR=VALUE] = VALUE for a feature",
        "that a selector selects. Texts in double quotes; any order; # begins a comment."};
    const std::string text = featurefile::format(settings, header);

    std::string writeError;
    // Reached only once the complete text has been built, so a failed camera read returns before
    // the file is touched.
    if (!replaceFile(path, text, &writeError))
        return fail(command, port + ": " + writeError);
    const std::string leftOut =
        left > 0 ? " (" + std::to_string(left) + " left out, see the comments there)" : "";
    kxConsoleInfo(command, portName, "%d feature values saved to %s%s", saved, path, leftOut.c_str());
    return true;
}

bool aravisLoadFeaturesRun(const char *portName, const char *path)
{
    const char *command = "aravisLoadFeatures";
    if (!given(portName) || !given(path))
        return fail(command, "usage: aravisLoadFeatures PORT FILE");
    const std::string port = portName;
    std::string content, readError;
    // The size bound refuses a file far too large to hold settings before any of it is parsed.
    if (!readRegularFile(path, featurefile::kMaxFileBytes, &content, &readError))
        return fail(command, port + ": " + readError);

    std::vector<FeatureSetting> settings;
    std::vector<featurefile::SyntaxError> syntax;
    featurefile::parse(content, &settings, &syntax);
    // Syntax errors do not stop the load: the lines that parsed are still applied, and the bad
    // ones are added to the failures below.
    for (const auto &e : syntax)
        kxConsoleError(command, portName, "%s: line %d: %s, skipped", path, e.line, e.reason.c_str());

    kxaravis::LoadReport report;
    std::string error;
    // A false result means that the load as a whole failed, so there is no summary. Trouble with
    // single settings arrives in `report` instead.
    if (!kxaravis::applySettings(port, settings, &report, &error))
        return fail(command, port + ": " + error);
    for (const auto &w : report.warnings)
        kxConsoleInfo(command, portName, "%s: %s", path, w.c_str());
    for (const auto &p : report.problems)
        kxConsoleError(command, portName, "%s: %s", path, p.c_str());

    // Lines that did not parse count like values that were refused: one refused value and two bad
    // lines make "3 failed".
    const int failed = report.failed + static_cast<int>(syntax.size());
    // The temporary string behind c_str() lives until the end of this full statement, so the
    // pointer stays valid throughout the call.
    kxConsoleInfo(command, portName,
                  "%s: %d written, %d unchanged, %d failed, %d unknown skipped; read back: %s%s", path,
                  report.written, report.unchanged, failed, report.unknown,
                  report.readBackDiffers == 0 ? "all as loaded"
                                              : (std::to_string(report.readBackDiffers) + " differ").c_str(),
                  report.restartedAcquisition ? "; acquisition restarted" : "");
    // Unknown names are not part of this test, so a file with features this camera lacks can still
    // load successfully. A value that reads back differently fails the command even if each write
    // was accepted.
    return failed == 0 && report.readBackDiffers == 0;
}

namespace {

// iocsh keeps pointers to the definitions it is given, so these descriptors have static lifetime.
// The count in each definition must match the length of its argument array.
const iocshArg portArg = {"port", iocshArgString};
const iocshArg patternArg = {"pattern", iocshArgString};
const iocshArg fileArg = {"file", iocshArgString};
const iocshArg *const featuresArgs[] = {&portArg, &patternArg};
const iocshArg *const fileArgs[] = {&portArg, &fileArg};
const iocshFuncDef featuresDef = {
    "aravisFeatures", 2, featuresArgs};
const iocshFuncDef saveDef = {
    "aravisSaveFeatures", 2, fileArgs};
const iocshFuncDef loadDef = {
    "aravisLoadFeatures", 2, fileArgs};

void featuresCall(const iocshArgBuf *args) { iocshSetError(aravisFeaturesRun(args[0].sval, args[1].sval) ? 0 : 1); }
void saveCall(const iocshArgBuf *args) { iocshSetError(aravisSaveFeaturesRun(args[0].sval, args[1].sval) ? 0 : 1); }
void loadCall(const iocshArgBuf *args) { iocshSetError(aravisLoadFeaturesRun(args[0].sval, args[1].sval) ? 0 : 1); }

void featureCommandsRegister()
{
    iocshRegister(&featuresDef, featuresCall);
    iocshRegister(&saveDef, saveCall);
    iocshRegister(&loadDef, loadCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(featureCommandsRegister);
}
