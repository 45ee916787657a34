// Browsing, saving and loading the features of a port's camera through aravis's
// GenICam tree (ArvGc), beside the driver that keeps using the camera.
//
// Load order. A settings file is a set of values, not a script: the loader
// puts them in an order that lets each write succeed on a camera whose
// features depend on one another.
//  1. Capture is stopped when it runs (streams lock geometry and pixel format).
//  2-4. The settings in the write order of the GenICam layer (GCWriteOrder.h):
//     pixel format and binning, size, offsets, then each selector's own value
//     (features given without a selector after it apply to the selection the
//     file names), switches, the rest; the file's order among equals.
//  A value given with selectors is written right after its selectors are set
//  to the values given with it. A write that fails because the feature is not
//  available, locked or out of its limits now is tried again after the others,
//  as long as a round makes progress (a smaller offset lets a wider width in).
//  5. The selectors get the file's own values again (or the ones they had when
//     the file names none), every value is read back and compared, capture is
//     restarted and the driver reads all its parameters again.
#include "KxAravisFeatures.h"

#include <arv.h>
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "GCWriteOrder.h"
#include "GLibHolders.h"
#include "KxAravis.h"
#include "asynPortDriver.h"

namespace kxaravis {

// The long name for messages, such as "is not a valid Integer value". The fallback after the
// switch serves values outside the enumeration.
const char *interfaceName(FeatureInterface interface)
{
    switch (interface) {
    case FeatureInterface::Integer: return "Integer";
    case FeatureInterface::Float: return "Float";
    case FeatureInterface::Enumeration: return "Enumeration";
    case FeatureInterface::Boolean: return "Boolean";
    case FeatureInterface::String: return "String";
    case FeatureInterface::Command: return "Command";
    }
    return "Unknown";
}

// The one-letter form of the interface, with D for Float and a question mark for a value outside
// the enumeration.
char typeLetter(FeatureInterface interface)
{
    switch (interface) {
    case FeatureInterface::Integer: return 'I';
    case FeatureInterface::Float: return 'D';
    case FeatureInterface::Enumeration: return 'E';
    case FeatureInterface::Boolean: return 'B';
    case FeatureInterface::String: return 'S';
    case FeatureInterface::Command: return 'C';
    }
    return '?';
}

// Two doubles that are equal and not zero give the same text, which the load relies on: it
// compares the file's value with the camera's as strings.
std::string formatDouble(double value)
{
    char text[40];
    // Whole numbers as such (an exposure of 10000 us, not 1e+04).
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        snprintf(text, sizeof(text), "%.0f", value);
        return text;
    }
    // Digits are added until the text reads back as the same double: 0.1 stops at one digit, 0.25
    // at two. With 17 digits any finite double comes back exactly, so the buffer of 40 holds the
    // longest result.
    for (int precision = 1; precision <= 17; ++precision) {
        snprintf(text, sizeof(text), "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

namespace {

// Integer selectors with more values than this are saved at their current value
// only: a look-up table index over thousands of entries is no setting.
constexpr std::int64_t kMaxSelectorValues = 64;
// Rounds of retries for writes that wait for other writes.
constexpr int kMaxRounds = 4;

// Empty when no error is set, so the message is never asked for without one.
std::string gerrorText(const GErrorHelper &err)
{
    return err ? std::string(err.message()) : std::string();
}

// Null means error holds the reason, either no such port or a port of another driver type.
KxAravis *driverOf(const std::string &port, std::string *error)
{
    asynPortDriver *driver = findAsynPortDriver(port.c_str());
    if (!driver) {
        *error = "unknown port \"" + port + "\"";
        return nullptr;
    }
    // findAsynPortDriver hands out the common base class; the cast proves that the port really is
    // a KxAravis before its methods are used.
    KxAravis *aravis = dynamic_cast<KxAravis *>(driver);
    if (!aravis)
        *error = "port \"" + port + "\" is not an aravis camera driver";
    return aravis;
}

const char *kNotConnected = "the camera is not connected";
// The category heading of saved features that no category of the camera holds.
const char *kOutsideCategories = "outside the camera's categories, written by the driver's parameters";

// The type test comes before the cast because the GenICam tree also holds nodes that are no
// features. A null result can be passed straight to interfaceOf.
ArvGcFeatureNode *featureNode(ArvGc *genicam, const std::string &name)
{
    ArvGcNode *node = arv_gc_get_node(genicam, name.c_str());
    return node && ARV_IS_GC_FEATURE_NODE(node) ? ARV_GC_FEATURE_NODE(node) : nullptr;
}

// The interface a feature is used through; none for categories, enumeration
// entries and the register-level nodes that only serve other nodes.
std::optional<FeatureInterface> interfaceOf(ArvGcFeatureNode *node)
{
    // These are feature nodes without a value of their own to set, so they leave before the tests
    // for an interface.
    if (!node || ARV_IS_GC_CATEGORY(node) || ARV_IS_GC_ENUM_ENTRY(node))
        return std::nullopt;
    if (ARV_IS_GC_COMMAND(node))
        return FeatureInterface::Command;
    // Tested ahead of string and integer, so that a node answering several of these is read and
    // written by entry name.
    if (ARV_IS_GC_ENUMERATION(node))
        return FeatureInterface::Enumeration;
    if (ARV_IS_GC_BOOLEAN(node))
        return FeatureInterface::Boolean;
    if (ARV_IS_GC_STRING(node))
        return FeatureInterface::String;
    if (ARV_IS_GC_FLOAT(node))
        return FeatureInterface::Float;
    if (ARV_IS_GC_INTEGER(node))
        return FeatureInterface::Integer;
    return std::nullopt;
}

// Uses the actual access mode, so the answer can change while the camera runs. An unlisted mode
// counts as "RO", and such a setting is reported by the load instead of being written.
const char *accessText(ArvGcFeatureNode *node)
{
    switch (arv_gc_feature_node_get_actual_access_mode(node)) {
    case ARV_GC_ACCESS_MODE_RO: return "RO";
    case ARV_GC_ACCESS_MODE_WO: return "WO";
    case ARV_GC_ACCESS_MODE_RW: return "RW";
    default: return "RO";
    }
}

// Folds a query and its error into one answer. The query has to run before err is tested, which
// the order of && gives.
bool flag(gboolean (*query)(ArvGcFeatureNode *, GError **), ArvGcFeatureNode *node)
{
    GErrorHelper err;
    return query(node, err.get()) && !err;
}

// Octal is not known here: "0100" is 100. Hexadecimal needs its 0x, and "0x1F" gives 31. *value
// keeps its content when the text is no integer.
bool parseInteger(const std::string &text, std::int64_t *value)
{
    if (text.empty())
        return false;
    const char *begin = text.c_str();
    // The sign is skipped only to find the prefix; strtoll still starts at begin and handles the
    // sign itself.
    const char *digits = begin + ((begin[0] == '-' || begin[0] == '+') ? 1 : 0);
    int base = (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) ? 16 : 10;
    char *end = nullptr;
    // Cleared because strtoll reports overflow through errno and leaves it alone on success.
    errno = 0;
    long long v = std::strtoll(begin, &end, base);
    if (errno != 0 || *end != '\0' || end == begin)
        return false;
    *value = v;
    return true;
}

// Refuses text left over after the number, values outside the range of a double, and the
// not-finite values that strtod would accept.
bool parseFloat(const std::string &text, double *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || *end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Compares a lower-case copy, so "TRUE", "On" and "1" mean the same. Other numbers, such as "2",
// are refused and not taken as true.
bool parseBoolean(const std::string &text, bool *value)
{
    std::string t;
    for (char c : text)
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "true" || t == "1" || t == "on") {
        *value = true;
        return true;
    }
    if (t == "false" || t == "0" || t == "off") {
        *value = false;
        return true;
    }
    return false;
}

// The file's text of a value in the form readValue gives, or none when it is
// no value of that interface.
std::optional<std::string> canonical(FeatureInterface interface, const std::string &text)
{
    switch (interface) {
    case FeatureInterface::Integer: {
        std::int64_t v = 0;
        if (!parseInteger(text, &v))
            return std::nullopt;
        // Printing the parsed number drops prefix, plus sign and leading zeros: "+007" becomes
        // "7", which is what readValue gives for 7.
        return std::to_string(v);
    }
    case FeatureInterface::Float: {
        double v = 0;
        if (!parseFloat(text, &v))
            return std::nullopt;
        return formatDouble(v);
    }
    case FeatureInterface::Boolean: {
        bool v = false;
        if (!parseBoolean(text, &v))
            return std::nullopt;
        return std::string(v ? "true" : "false");
    }
    case FeatureInterface::Enumeration:
        // The name is passed on as it is, with case kept; writeValue checks it against the entries
        // of the camera.
        if (text.empty())
            return std::nullopt;
        return text;
    case FeatureInterface::String: return text;
    // A command has no value, so no text is valid for one.
    case FeatureInterface::Command: return std::nullopt;
    }
    return std::nullopt;
}

// Reads the current value; false with aravis's reason in *text.
bool readValue(ArvGcFeatureNode *node, FeatureInterface interface, std::string *text)
{
    // One error for the whole switch. A case that breaks out of it is judged by the check at the
    // end, which puts the message over whatever text was stored.
    GErrorHelper err;
    switch (interface) {
    case FeatureInterface::Integer: {
        gint64 v = arv_gc_integer_get_value(ARV_GC_INTEGER(node), err.get());
        *text = std::to_string(static_cast<long long>(v));
        break;
    }
    case FeatureInterface::Float: {
        double v = arv_gc_float_get_value(ARV_GC_FLOAT(node), err.get());
        *text = formatDouble(v);
        break;
    }
    case FeatureInterface::Boolean: {
        gboolean v = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(node), err.get());
        *text = v ? "true" : "false";
        break;
    }
    case FeatureInterface::Enumeration: {
        const char *v = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(node), err.get());
        *text = v ? v : "";
        // aravis gave neither a name nor an error, so the number in the register belongs to no
        // entry. The empty text must not pass for a value.
        if (!v && !err) {
            *text = "the value matches no entry";
            return false;
        }
        break;
    }
    case FeatureInterface::String: {
        const char *v = arv_gc_string_get_value(ARV_GC_STRING(node), err.get());
        *text = v ? v : "";
        // A missing string without an error ends here as an empty value and counts as read.
        break;
    }
    case FeatureInterface::Command:
        *text = "a command has no value";
        return false;
    }
    if (err) {
        *text = gerrorText(err);
        return false;
    }
    return true;
}

// The choices open at this moment, which other features may change. It is empty after an error.
std::vector<std::string> availableEntries(ArvGcEnumeration *enumeration)
{
    std::vector<std::string> entries;
    guint n = 0;
    GErrorHelper err;
    GFreeArray<const char *> names(arv_gc_enumeration_dup_available_string_values(enumeration, &n, err.get()));
    // Testing names covers the failed call, and a missing name keeps its place as an empty string.
    for (guint i = 0; names && i < n; ++i)
        entries.emplace_back(names[i] ? names[i] : "");
    return entries;
}

// Asks the declared entries, whatever their availability, and so tells "not now" from "not at all"
// for writeValue.
bool hasEntry(ArvGcEnumeration *enumeration, const std::string &name)
{
    for (const GSList *it = arv_gc_enumeration_get_entries(enumeration); it; it = it->next) {
        auto *entry = static_cast<ArvGcFeatureNode *>(it->data);
        const char *entryName = entry ? arv_gc_feature_node_get_name(entry) : nullptr;
        if (entryName && name == entryName)
            return true;
    }
    return false;
}

// Lists items with ", " between them: Mono8 and Mono16 give "Mono8, Mono16". No items give an
// empty text.
std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const auto &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Why a write did not happen, and whether another round may change that.
struct WriteResult {
    // Both flags start false, which means a final refusal. The load puts a write back in its queue
    // only when retry is set.
    bool ok = false;
    bool retry = false;
    std::string reason;
};

// Writes text (already valid for the interface) to a writable feature. The
// checks before the write are the driver's own: aravis enforces neither lock nor
// availability nor increment.
WriteResult writeValue(ArvGcFeatureNode *node, FeatureInterface interface, const std::string &text)
{
    WriteResult result;
    // No retry: other settings do not make a feature appear that the camera does not implement.
    if (!flag(arv_gc_feature_node_is_implemented, node)) {
        result.reason = "not implemented";
        return result;
    }
    // Availability and lock often hang on other features, so both refusals ask for another round.
    if (!flag(arv_gc_feature_node_is_available, node)) {
        result.reason = "not available";
        result.retry = true;
        return result;
    }
    if (flag(arv_gc_feature_node_is_locked, node)) {
        result.reason = "locked";
        result.retry = true;
        return result;
    }
    GErrorHelper err;
    switch (interface) {
    case FeatureInterface::Integer: {
        std::int64_t v = 0;
        // Relies on text from canonical, hence no check. v would stay 0 for anything else.
        parseInteger(text, &v);
        ArvGcInteger *integer = ARV_GC_INTEGER(node);
        // A separate error, so that limits which cannot be read do not make the write count as
        // failed. The values given to max and inc after an error are then not used, since the
        // checks are skipped.
        GErrorHelper rangeErr;
        gint64 min = arv_gc_integer_get_min(integer, rangeErr.get());
        gint64 max = rangeErr ? G_MAXINT64 : arv_gc_integer_get_max(integer, rangeErr.get());
        gint64 inc = rangeErr ? 1 : arv_gc_integer_get_inc(integer, rangeErr.get());
        if (!rangeErr) {
            // Limits move with other features: a width refused now may fit once the offset has
            // been written, so this asks for a retry.
            if (v < min || v > max) {
                result.reason = "out of range " + std::to_string(static_cast<long long>(min)) + ".." +
                                std::to_string(static_cast<long long>(max));
                result.retry = true;
                return result;
            }
            // The offset from min has to be a multiple of inc. With min 4 and inc 4, the value 10
            // leaves 6 % 4 = 2 and is refused without a retry; 12 leaves 0 and is written.
            if (inc > 1 && (v - min) % inc != 0) {
                result.reason = "not a step of " + std::to_string(static_cast<long long>(inc)) + " from " +
                                std::to_string(static_cast<long long>(min));
                return result;
            }
        }
        arv_gc_integer_set_value(integer, v, err.get());
        break;
    }
    case FeatureInterface::Float: {
        double v = 0;
        parseFloat(text, &v);
        // No limits are read here. aravis may refuse the number, and the check after the switch
        // turns that into a retry.
        arv_gc_float_set_value(ARV_GC_FLOAT(node), v, err.get());
        break;
    }
    case FeatureInterface::Boolean: {
        bool v = false;
        parseBoolean(text, &v);
        arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), v ? TRUE : FALSE, err.get());
        break;
    }
    case FeatureInterface::Enumeration: {
        ArvGcEnumeration *enumeration = ARV_GC_ENUMERATION(node);
        std::vector<std::string> entries = availableEntries(enumeration);
        if (std::find(entries.begin(), entries.end(), text) == entries.end()) {
            // An entry that is declared but not offered now may be opened by a later write. An
            // unknown name is final, and the message lists the choices to help correct the file.
            if (hasEntry(enumeration, text)) {
                result.reason = "entry \"" + text + "\" is not available now";
                result.retry = true;
            } else {
                result.reason = "no entry \"" + text + "\" (entries: " + joined(entries) + ")";
            }
            return result;
        }
        arv_gc_enumeration_set_string_value(enumeration, text.c_str(), err.get());
        break;
    }
    case FeatureInterface::String:
        arv_gc_string_set_value(ARV_GC_STRING(node), text.c_str(), err.get());
        break;
    case FeatureInterface::Command:
        result.reason = "a command is no setting";
        return result;
    }
    if (err) {
        // aravis refuses values beyond the limits it knows; those may move
        // with other features.
        result.reason = gerrorText(err);
        result.retry = true;
        return result;
    }
    // reason stays empty after a real write. The load depends on that to tell written values from
    // unchanged ones.
    result.ok = true;
    return result;
}

// A feature by name with its category path; no node pointer is held, so an entry stays usable
// between withGenICam calls.
struct TreeEntry {
    std::string category;
    std::string name;
};

// The tree from the root category, and for each selected feature its selectors.
// Structure only: no register is read.
struct Tree {
    std::vector<TreeEntry> features;
    // From a selector to the features it selects; selectedBy is the same relation the other way
    // round. walk fills both together, so they agree.
    std::map<std::string, std::vector<std::string>> selectorsOf;
    std::map<std::string, std::vector<std::string>> selectedBy;
};

// Categories are followed at once where they stand, which keeps the camera's own order in
// tree.features. A category below the root gives its features the path "A", one nested in it
// "A/B".
void walk(ArvGc *genicam, const char *name, const std::string &path, std::set<std::string> &seen,
          Tree &tree)
{
    ArvGcNode *node = arv_gc_get_node(genicam, name);
    // A name already in seen ends the branch: a category that leads back to itself cannot recurse
    // forever, and a feature in two categories stays under the first.
    if (!node || !ARV_IS_GC_FEATURE_NODE(node) || !seen.insert(name).second)
        return;
    if (ARV_IS_GC_CATEGORY(node)) {
        // The root is where every path starts; it is left out of them.
        std::string sub = std::strcmp(name, "Root") == 0 ? path : path.empty() ? name : path + "/" + name;
        // The list holds names, not nodes; a name without a node is dropped by the lookup at the
        // start of the next call.
        for (const GSList *it = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); it; it = it->next)
            walk(genicam, static_cast<const char *>(it->data), sub, seen, tree);
        return;
    }
    if (!interfaceOf(ARV_GC_FEATURE_NODE(node)))
        return;
    tree.features.push_back({path, name});
    // Some node types can be selectors without selecting anything, so the second test decides.
    if (ARV_IS_GC_SELECTOR(node) && arv_gc_selector_is_selector(ARV_GC_SELECTOR(node))) {
        for (const GSList *it = arv_gc_selector_get_selected_features(ARV_GC_SELECTOR(node)); it; it = it->next) {
            auto *selected = static_cast<ArvGcFeatureNode *>(it->data);
            const char *selectedName = selected ? arv_gc_feature_node_get_name(selected) : nullptr;
            // Without this a feature could be its own selector, and saving would record it once
            // for each of its values.
            if (!selectedName || std::strcmp(selectedName, name) == 0)
                continue;
            tree.selectorsOf[name].push_back(selectedName);
            tree.selectedBy[selectedName].push_back(name);
        }
    }
}

// The set of seen names lives for one walk. The tree is only added to, so it should be empty on
// entry.
bool readTree(KxAravis *driver, Tree *tree)
{
    return driver->withGenICam([&](ArvGc *genicam) {
        std::set<std::string> seen;
        walk(genicam, "Root", "", seen, *tree);
    });
}

// Describes the node under the selection that holds now, without moving a selector.
void describe(ArvGcFeatureNode *node, FeatureInterface interface, FeatureDescription &d)
{
    d.interface = interface;
    d.access = accessText(node);
    d.implemented = flag(arv_gc_feature_node_is_implemented, node);
    d.available = d.implemented && flag(arv_gc_feature_node_is_available, node);
    d.locked = d.implemented && flag(arv_gc_feature_node_is_locked, node);
    const char *toolTip = arv_gc_feature_node_get_tooltip(node);
    const char *description = arv_gc_feature_node_get_description(node);
    d.toolTip = toolTip ? toolTip : "";
    d.description = description ? description : "";
    // Texts and flags are known without the feature being usable; value and limits are not, so
    // they stay at their defaults.
    if (!d.available)
        return;
    // A command has no value and a write-only feature cannot be read. hasValue says that a read
    // was tried, valueOk that it worked.
    if (interface != FeatureInterface::Command && d.access != "WO") {
        d.hasValue = true;
        d.valueOk = readValue(node, interface, &d.value);
    }
    GErrorHelper err;
    switch (interface) {
    case FeatureInterface::Integer: {
        ArvGcInteger *integer = ARV_GC_INTEGER(node);
        const char *unit = arv_gc_integer_get_unit(integer);
        d.unit = unit ? unit : "";
        d.intMinimum = arv_gc_integer_get_min(integer, err.get());
        // After an error the remaining limits are not asked for, so err still tells at the end
        // whether the range is complete.
        if (!err)
            d.intMaximum = arv_gc_integer_get_max(integer, err.get());
        if (!err)
            d.increment = arv_gc_integer_get_inc(integer, err.get());
        d.hasRange = !err;
        // The floating-point copies let a caller treat both numeric kinds alike. Beyond 2^53 they
        // are rounded, and the integer fields are exact.
        d.minimum = static_cast<double>(d.intMinimum);
        d.maximum = static_cast<double>(d.intMaximum);
        break;
    }
    case FeatureInterface::Float: {
        ArvGcFloat *number = ARV_GC_FLOAT(node);
        const char *unit = arv_gc_float_get_unit(number);
        d.unit = unit ? unit : "";
        d.minimum = arv_gc_float_get_min(number, err.get());
        if (!err)
            d.maximum = arv_gc_float_get_max(number, err.get());
        d.hasRange = !err;
        break;
    }
    case FeatureInterface::Enumeration: d.entries = availableEntries(ARV_GC_ENUMERATION(node)); break;
    case FeatureInterface::String:
        d.maxLength = arv_gc_string_get_max_length(ARV_GC_STRING(node), err.get());
        if (err)
            d.maxLength = 0;
        break;
    // Boolean and Command have nothing further to describe.
    default: break;
    }
}

// The values a selector steps through when saving.
std::vector<std::string> selectorValues(ArvGcFeatureNode *node, FeatureInterface interface)
{
    std::vector<std::string> values;
    // Only the entries available now, since the others could not be set.
    if (interface == FeatureInterface::Enumeration)
        return availableEntries(ARV_GC_ENUMERATION(node));
    std::string current;
    if (interface == FeatureInterface::Integer && std::strcmp(accessText(node), "RW") == 0) {
        GErrorHelper err;
        ArvGcInteger *integer = ARV_GC_INTEGER(node);
        gint64 min = arv_gc_integer_get_min(integer, err.get());
        gint64 max = err ? 0 : arv_gc_integer_get_max(integer, err.get());
        gint64 inc = err ? 1 : arv_gc_integer_get_inc(integer, err.get());
        // Guards the division and the loop below against an increment of zero or less.
        if (inc < 1)
            inc = 1;
        // The limit counts steps, not the range: 0..630 in steps of 10 gives 63 and is listed as
        // 64 values, while 0..255 in steps of 1 is over it and only the current value is saved.
        if (!err && max >= min && (max - min) / inc < kMaxSelectorValues) {
            for (gint64 v = min; v <= max; v += inc)
                values.push_back(std::to_string(static_cast<long long>(v)));
            return values;
        }
    }
    // A selector that cannot be read gives no values, and then nothing is saved for the features
    // below it.
    if (readValue(node, interface, &current))
        values.push_back(current);
    return values;
}

// Writes a selector (only when it differs, so that a read-only or locked
// selector standing at the right value is no failure).
WriteResult setSelector(ArvGc *genicam, const std::string &name, const std::string &value)
{
    WriteResult result;
    ArvGcFeatureNode *node = featureNode(genicam, name);
    std::optional<FeatureInterface> interface = interfaceOf(node);
    if (!interface) {
        result.reason = "selector " + name + " is unknown";
        return result;
    }
    // Needed for the comparison: the text "0x2" would never equal the "2" that readValue gives.
    std::optional<std::string> wanted = canonical(*interface, value);
    if (!wanted) {
        result.reason = "selector " + name + ": \"" + value + "\" is not a valid " + interfaceName(*interface) + " value";
        return result;
    }
    std::string current;
    if (readValue(node, *interface, &current) && current == *wanted) {
        result.ok = true;
        return result;
    }
    // Takes over the flags of the write as they are, so a selector that is locked now lets the
    // setting depending on it wait for another round.
    result = writeValue(node, *interface, *wanted);
    if (!result.ok)
        result.reason = "selector " + name + " = " + value + ": " + result.reason;
    return result;
}

// Each level of the recursion owns one selector. The setting is recorded at the bottom, where
// assigned has one pair for each selector in the order they were set, which the load repeats.
void saveFeature(ArvGc *genicam, const TreeEntry &entry, const std::vector<std::string> &selectors,
                 size_t depth, std::vector<std::pair<std::string, std::string>> &assigned,
                 std::vector<FeatureSetting> *settings)
{
    if (depth == selectors.size()) {
        ArvGcFeatureNode *node = featureNode(genicam, entry.name);
        std::optional<FeatureInterface> interface = interfaceOf(node);
        if (!interface)
            return;
        FeatureSetting setting;
        setting.name = entry.name;
        setting.category = entry.category;
        setting.isText = *interface == FeatureInterface::String;
        setting.selectors = assigned;
        // Asked at the bottom because the answer is read with the selectors in place.
        if (!flag(arv_gc_feature_node_is_implemented, node))
            return;
        if (!flag(arv_gc_feature_node_is_available, node)) {
            setting.comment = "not available";
        } else if (!readValue(node, *interface, &setting.value)) {
            // The value string carries readValue's reason here; it is turned into a comment so
            // that it is not loaded as a value later.
            setting.comment = "read failed: " + setting.value;
            setting.value.clear();
        }
        settings->push_back(setting);
        return;
    }
    const std::string &selector = selectors[depth];
    ArvGcFeatureNode *node = featureNode(genicam, selector);
    std::optional<FeatureInterface> interface = interfaceOf(node);
    if (!interface)
        return;
    std::string original;
    bool haveOriginal = readValue(node, *interface, &original);
    for (const std::string &value : selectorValues(node, *interface)) {
        // Skipped, because the camera still stands at another value and the reading would be filed
        // under the wrong one.
        if (!setSelector(genicam, selector, value).ok)
            continue;
        assigned.emplace_back(selector, value);
        saveFeature(genicam, entry, selectors, depth + 1, assigned, settings);
        // Takes back this level's pair, so that the next value starts from the path of the outer
        // selectors alone.
        assigned.pop_back();
    }
    // Inner selectors are put back before the outer one moves on, so each is restored under the
    // selection it was read in.
    if (haveOriginal)
        setSelector(genicam, selector, original);
}

// One setting on its way to the camera.
struct Item {
    // Points into the caller's list of settings, which has to stay unchanged while the load runs.
    const FeatureSetting *setting = nullptr;
    FeatureInterface interface = FeatureInterface::Integer;
    std::string value; // canonical
    GCWriteStage stage = GCWriteStage::Rest;
    // Set for features without read access. They are written without comparing first and are left
    // out of the read-back.
    bool writeOnly = false;
    // True once the value was written or found in place. Items that never get there are reported
    // as failed.
    bool done = false;
    // The outcome of the latest try. Its reason goes into the report when the item is given up.
    WriteResult last;
};

// Translates to the type names of the GenICam layer, which gcWriteStage takes.
GCFeatureType_t featureTypeOf(FeatureInterface interface)
{
    switch (interface) {
    case FeatureInterface::Integer: return GCFeatureTypeInteger;
    case FeatureInterface::Float: return GCFeatureTypeDouble;
    case FeatureInterface::Enumeration: return GCFeatureTypeEnum;
    case FeatureInterface::Boolean: return GCFeatureTypeBoolean;
    case FeatureInterface::String: return GCFeatureTypeString;
    case FeatureInterface::Command: return GCFeatureTypeCmd;
    }
    return GCFeatureTypeUnknown;
}

std::string where(const FeatureSetting &setting)
{
    std::string text = setting.line > 0 ? "line " + std::to_string(setting.line) + ": " : "";
    text += setting.name;
    for (const auto &s : setting.selectors)
        text += "[" + s.first + "=" + s.second + "]";
    return text;
}

} // namespace

bool describeFeatures(const std::string &port, const std::string &pattern,
                      std::vector<FeatureDescription> *features, std::string *error)
{
    KxAravis *driver = driverOf(port, error);
    if (!driver)
        return false;
    Tree tree;
    if (!readTree(driver, &tree)) {
        *error = kNotConnected;
        return false;
    }
    // The tree was read beforehand, and the lock is taken anew for each feature, so the driver can
    // work between two of them.
    for (const TreeEntry &entry : tree.features) {
        // fnmatch returns 0 on a match. The pattern has to cover the whole name, and an empty one
        // switches the filter off.
        if (!pattern.empty() && fnmatch(pattern.c_str(), entry.name.c_str(), 0) != 0)
            continue;
        FeatureDescription d;
        d.category = entry.category;
        d.name = entry.name;
        auto selects = tree.selectorsOf.find(entry.name);
        if (selects != tree.selectorsOf.end())
            d.selects = selects->second;
        auto selectedBy = tree.selectedBy.find(entry.name);
        if (selectedBy != tree.selectedBy.end())
            d.selectedBy = selectedBy->second;
        // Stays false when the node has no usable interface; the feature is then left out without
        // an error.
        bool found = false;
        bool connected = driver->withGenICam([&](ArvGc *genicam) {
            ArvGcFeatureNode *node = featureNode(genicam, entry.name);
            std::optional<FeatureInterface> interface = interfaceOf(node);
            if (!interface)
                return;
            describe(node, *interface, d);
            found = true;
        });
        if (!connected) {
            *error = kNotConnected;
            return false;
        }
        if (found)
            features->push_back(std::move(d));
    }
    return true;
}

// Three outcomes, because a caller may want to treat a wrong port differently from a camera that
// is away for a while.
FeatureCheck missingFeatures(const std::string &port, const std::vector<std::string> &names,
                             std::vector<std::string> *missing, std::string *error)
{
    KxAravis *driver = driverOf(port, error);
    if (!driver)
        return FeatureCheck::NoDriver;
    std::vector<std::string> lacking;
    bool connected = driver->withGenICam([&](ArvGc *genicam) {
        for (const std::string &name : names) {
            ArvGcFeatureNode *node = featureNode(genicam, name);
            // The order of the two tests matters: interfaceOf turns away a null node, which the
            // query must not get.
            if (!interfaceOf(node) || !flag(arv_gc_feature_node_is_implemented, node))
                lacking.push_back(name);
        }
    });
    if (!connected) {
        *error = kNotConnected;
        return FeatureCheck::NotConnected;
    }
    *missing = std::move(lacking);
    return FeatureCheck::Checked;
}

// Gathers the names first and then reads feature by feature. Selectors are moved while reading and
// put back by saveFeature.
bool readSettings(const std::string &port, std::vector<FeatureSetting> *settings, std::string *error)
{
    KxAravis *driver = driverOf(port, error);
    if (!driver)
        return false;
    Tree tree;
    if (!readTree(driver, &tree)) {
        *error = kNotConnected;
        return false;
    }
    // The driver's parameters write nodes the categories need not reach (the
    // simulated camera's GainRaw): saved too, so that a load brings back what
    // the driver set.
    std::vector<TreeEntry> entries = tree.features;
    if (!driver->withGenICam([&](ArvGc *) {
            std::set<std::string> inTree;
            for (const TreeEntry &entry : tree.features)
                inTree.insert(entry.name);
            // Only names the tree lacks are added, at the end and under a heading of their own.
            for (const std::string &name : driver->boundFeatureNames())
                if (!inTree.count(name))
                    entries.push_back({kOutsideCategories, name});
        })) {
        *error = kNotConnected;
        return false;
    }
    for (const TreeEntry &entry : entries) {
        bool connected = driver->withGenICam([&](ArvGc *genicam) {
            ArvGcFeatureNode *node = featureNode(genicam, entry.name);
            std::optional<FeatureInterface> interface = interfaceOf(node);
            // What is left out here could not be loaded again or has no value to save: commands,
            // read-only and write-only features. The access is judged under the selection found,
            // before any selector is moved.
            if (!interface || *interface == FeatureInterface::Command ||
                std::strcmp(accessText(node), "RW") != 0)
                return;
            auto selectors = tree.selectedBy.find(entry.name);
            std::vector<std::pair<std::string, std::string>> assigned;
            saveFeature(genicam, entry,
                        selectors == tree.selectedBy.end() ? std::vector<std::string>() : selectors->second, 0,
                        assigned, settings);
        });
        if (!connected) {
            *error = kNotConnected;
            return false;
        }
    }
    return true;
}

// Works in phases: check and classify the settings, sort them, stop capture, write in rounds, put
// the selectors back, read back, resume. The result is false only without a driver or connection
// before the writing starts. After that it is true even when settings failed, and report tells
// which.
bool applySettings(const std::string &port, const std::vector<FeatureSetting> &settings, LoadReport *report,
                   std::string *error)
{
    KxAravis *driver = driverOf(port, error);
    if (!driver)
        return false;

    // What each setting is, before anything is written.
    std::vector<Item> items;
    std::map<std::string, std::string> selectorStart; // selectors the file moves, as found
    std::map<std::string, std::string> selectorFinal; // their values in the file
    // Nothing is written in this phase, so a return after it leaves camera and capture as they
    // were.
    bool connected = driver->withGenICam([&](ArvGc *genicam) {
        for (const FeatureSetting &setting : settings) {
            ArvGcFeatureNode *node = featureNode(genicam, setting.name);
            std::optional<FeatureInterface> interface = interfaceOf(node);
            // A file from another camera model may name features this one lacks, so this is a
            // warning counted as unknown, not a failure.
            if (!interface) {
                report->warnings.push_back(where(setting) + ": unknown feature, skipped");
                report->unknown++;
                continue;
            }
            bool unknownSelector = false;
            for (const auto &s : setting.selectors) {
                if (!interfaceOf(featureNode(genicam, s.first))) {
                    report->warnings.push_back(where(setting) + ": unknown selector " + s.first + ", skipped");
                    report->unknown++;
                    unknownSelector = true;
                    // One unknown selector is enough: the setting is warned about and counted
                    // once, and the flag carries the skip out of the inner loop.
                    break;
                }
            }
            if (unknownSelector)
                continue;
            const char *access = accessText(node);
            if (*interface == FeatureInterface::Command) {
                report->problems.push_back(where(setting) + ": a command, not written (commands are no settings)");
                report->failed++;
                continue;
            }
            // Access is judged as it is now, before any write. "WO" passes and is remembered in
            // the item.
            if (std::strcmp(access, "RO") == 0) {
                report->problems.push_back(where(setting) + ": read-only, not written");
                report->failed++;
                continue;
            }
            std::optional<std::string> value = canonical(*interface, setting.value);
            if (!value) {
                report->problems.push_back(where(setting) + ": \"" + setting.value + "\" is not a valid " +
                                           interfaceName(*interface) + " value");
                report->failed++;
                continue;
            }
            const bool isSelector = ARV_IS_GC_SELECTOR(node) && arv_gc_selector_is_selector(ARV_GC_SELECTOR(node));
            Item item;
            item.setting = &setting;
            item.interface = *interface;
            item.value = *value;
            // A selector counts as one for the write order only when it is set by itself. Given
            // with selectors of its own, it is ordered like other features.
            item.stage = gcWriteStage(setting.name, featureTypeOf(*interface), isSelector && setting.selectors.empty());
            item.writeOnly = std::strcmp(access, "WO") == 0;
            items.push_back(item);
            // Where to leave the selector after the load. When the file sets it twice, the later
            // setting replaces the earlier here.
            if (isSelector && setting.selectors.empty())
                selectorFinal[setting.name] = *value;
            for (const auto &s : setting.selectors) {
                // The first sighting is enough, as no selector moves in this phase. The
                // dereference below holds because settings with an unknown selector were skipped
                // above.
                if (selectorStart.count(s.first))
                    continue;
                ArvGcFeatureNode *selector = featureNode(genicam, s.first);
                std::string current;
                // A selector that cannot be read has no starting value, and it is set at the end
                // only if the file gives it one.
                if (readValue(selector, *interfaceOf(selector), &current))
                    selectorStart[s.first] = current;
            }
        }
    });
    if (!connected) {
        *error = kNotConnected;
        return false;
    }
    // By stage first, then by line in the file. The sort is stable, so settings without line
    // numbers keep the order of the list.
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.stage != b.stage)
            return a.stage < b.stage;
        return a.setting->line < b.setting->line;
    });
    // emplace does not replace an existing key, so the file's value wins and the starting value
    // only fills the gap. If the camera stood at Blue and the file says Red, Red stays.
    for (const auto &start : selectorStart)
        selectorFinal.emplace(start.first, start.second);

    bool restart = false;
    // Comes after the checks and before the first write. restart keeps the answer of
    // stopCaptureForSettings for resumeAfterSettings at the end, so from here on the function must
    // not return early.
    if (!driver->withGenICam([&](ArvGc *) { restart = driver->stopCaptureForSettings(); })) {
        *error = kNotConnected;
        return false;
    }
    report->restartedAcquisition = restart;

    // One try at one item. Selectors, comparison and write share a single withGenICam call, so no
    // other user of the port lock can move a selector between them.
    auto attempt = [&](Item &item) {
        if (!driver->withGenICam([&](ArvGc *genicam) {
                for (const auto &s : item.setting->selectors) {
                    WriteResult r = setSelector(genicam, s.first, s.second);
                    // The item takes over the selector's result with its retry flag. Writing on
                    // would change the value of a different selection.
                    if (!r.ok) {
                        item.last = r;
                        return;
                    }
                }
                ArvGcFeatureNode *node = featureNode(genicam, item.setting->name);
                std::string current;
                // Equal values are not written again, so a feature that is locked but already
                // right is no failure.
                if (!item.writeOnly && readValue(node, item.interface, &current) && current == item.value) {
                    // The word in reason is the mark the counting below looks for; changing it
                    // here alone would count such items as written.
                    item.last = WriteResult{true, false, "unchanged"};
                    return;
                }
                item.last = writeValue(node, item.interface, item.value);
            })) {
            // No retry without a connection: the item is given up and reported with this reason.
            item.last = WriteResult{false, false, kNotConnected};
        }
        return item.last.ok;
    };

    std::vector<Item *> pending;
    for (Item &item : items)
        pending.push_back(&item);
    // Say Width is limited to 800 while OffsetX is 200, and the file wants 1000 and 0. In the
    // first round the width is out of range and the offset is written; in the second the limit is
    // 1000 and the width goes in.
    for (int round = 0; round < kMaxRounds && !pending.empty(); ++round) {
        std::vector<Item *> again;
        bool progress = false;
        for (Item *item : pending) {
            if (attempt(*item)) {
                item->done = true;
                progress = true;
                if (item->last.reason == "unchanged")
                    report->unchanged++;
                else
                    report->written++;
            } else if (item->last.retry) {
                again.push_back(item);
            }
        }
        // The waiting items keep their order, so the next round still follows the write stages.
        pending.swap(again);
        // A round that changed nothing would only repeat itself, so the remaining items are given
        // up before the limit of rounds.
        if (!progress)
            break;
    }
    // Covers both the final refusals and those still waiting when the rounds ended, with the
    // reason of the last try.
    for (Item &item : items) {
        if (!item.done) {
            report->problems.push_back(where(*item.setting) + " = " + item.setting->value + ": " + item.last.reason);
            report->failed++;
        }
    }

    auto restoreSelectors = [&](ArvGc *genicam) {
        for (const auto &s : selectorFinal) {
            WriteResult r = setSelector(genicam, s.first, s.second);
            (void)r; // a selector that cannot be set back was reported with its items
        }
    };
    // Items written with selectors have moved them. Without this, a selector set in an early stage
    // could read back as the value a later item gave it.
    driver->withGenICam(restoreSelectors);

    // The read-back: what the camera holds now, for every value that was taken.
    for (Item &item : items) {
        // What was not taken is already in the report, and a write-only value cannot be read.
        if (!item.done || item.writeOnly)
            continue;
        std::string now;
        bool read = false;
        driver->withGenICam([&](ArvGc *genicam) {
            // If a selector cannot be set, read stays false and the item is reported as reading
            // back nothing.
            for (const auto &s : item.setting->selectors)
                if (!setSelector(genicam, s.first, s.second).ok)
                    return;
            read = readValue(featureNode(genicam, item.setting->name), item.interface, &now);
        });
        // Both sides are in canonical form. A camera that takes 10.03 but keeps 10 shows up here
        // as "10.03: reads back 10" at the end of its message.
        if (!read || now != item.value) {
            report->problems.push_back(where(*item.setting) + " = " + item.setting->value + ": reads back " +
                                       (read ? now : "nothing (" + now + ")"));
            // Counted apart from failed: the item stays in written or unchanged as well, so the
            // two sums are not exclusive.
            report->readBackDiffers++;
        }
    }
    // The read-back has moved selectors again, so they are put back a second time, and before the
    // driver resumes, so that it finds the final selection. Both happen in one call, with no gap
    // for other users of the port.
    driver->withGenICam([&](ArvGc *genicam) {
        restoreSelectors(genicam);
        driver->resumeAfterSettings(restart);
    });
    return true;
}

} // namespace kxaravis
