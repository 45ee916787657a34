/*
 * Turns GenICam nodes into text and back, so that browsing, saving and loading share one notion of
 * a feature's kind, access and value. A name becomes a node, interfaceOf picks the interface, and
 * that choice drives both readValue and writeValue. Text from outside goes through canonical
 * first: the write relies on valid text, and comparing with a value read needs the same spelling.
 * A tree walk from the root category records the features and both directions of the selector
 * links. No state is kept between calls; nodes are looked up by name inside the driver's
 * withGenICam.
 */
#include "KxAravisFeatureValues.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asynPortDriver.h"

namespace kxaravis {

// The switch has no default, so a compiler can warn when a new interface is not handled. The
// return after it serves values outside the enumeration.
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

// One letter for each interface. Float is D, which leaves the letters distinct and in line with
// the double it holds.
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

// Gives the shortest of the tried texts that strtod reads back to the same double, so that equal
// values give equal text and settings can be compared as strings.
std::string formatDouble(double value)
{
    char text[40];
    // Whole numbers as such (an exposure of 10000 us, not 1e+04).
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        snprintf(text, sizeof(text), "%.0f", value);
        return text;
    }
    // 2.5 prints as "2" with one digit, which reads back different, and as "2.5" with two, which
    // ends the loop. 17 digits are enough for any finite double. NaN equals nothing, so it runs
    // through all precisions and ends as its text.
    for (int precision = 1; precision <= 17; ++precision) {
        snprintf(text, sizeof(text), "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

namespace detail {

const char *const kNotConnected = "the camera is not connected";

std::string gerrorText(const GErrorHelper &err)
{
    return err ? std::string(err.message()) : std::string();
}

// Finds the port among the asyn drivers, then checks its type: another kind of driver under that
// name gives null as well, with its own message. error is untouched on success.
KxAravis *driverOf(const std::string &port, std::string *error)
{
    asynPortDriver *driver = findAsynPortDriver(port.c_str());
    if (!driver) {
        *error = "unknown port \"" + port + "\"";
        return nullptr;
    }
    KxAravis *aravis = dynamic_cast<KxAravis *>(driver);
    if (!aravis)
        *error = "port \"" + port + "\" is not an aravis camera driver";
    return aravis;
}


// Null for an unknown name and for nodes that are no features. interfaceOf accepts that null, so
// callers can chain the two and test once.
ArvGcFeatureNode *featureNode(ArvGc *genicam, const std::string &name)
{
    ArvGcNode *node = arv_gc_get_node(genicam, name.c_str());
    return node && ARV_IS_GC_FEATURE_NODE(node) ? ARV_GC_FEATURE_NODE(node) : nullptr;
}

std::optional<FeatureInterface> interfaceOf(ArvGcFeatureNode *node)
{
    // Categories and enumeration entries are feature nodes too, so they have to be turned away
    // before the interface tests.
    if (!node || ARV_IS_GC_CATEGORY(node) || ARV_IS_GC_ENUM_ENTRY(node))
        return std::nullopt;
    if (ARV_IS_GC_COMMAND(node))
        return FeatureInterface::Command;
    // The first match decides. A node that answers as both an enumeration and an integer is
    // handled as an enumeration, by entry name and not by number.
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

const char *accessText(ArvGcFeatureNode *node)
{
    switch (arv_gc_feature_node_get_actual_access_mode(node)) {
    case ARV_GC_ACCESS_MODE_RO: return "RO";
    case ARV_GC_ACCESS_MODE_WO: return "WO";
    case ARV_GC_ACCESS_MODE_RW: return "RW";
    // An access mode outside the three counts as read-only, which keeps saving and loading away
    // from the node.
    default: return "RO";
    }
}

// Wraps the GError handling of the is_implemented, is_available and is_locked queries. An error
// gives false, so a failed availability query reads as not available.
bool flag(gboolean (*query)(ArvGcFeatureNode *, GError **), ArvGcFeatureNode *node)
{
    GErrorHelper err;
    return query(node, err.get()) && !err;
}

// Accepts decimal and 0x numbers with an optional sign: "-0x10" gives -16. *value is written only
// on success.
bool parseInteger(const std::string &text, std::int64_t *value)
{
    if (text.empty())
        return false;
    const char *begin = text.c_str();
    const char *digits = begin + ((begin[0] == '-' || begin[0] == '+') ? 1 : 0);
    // The base is chosen here instead of passing 0 to strtoll, which would read a leading zero as
    // octal. "010" is 10, not 8.
    int base = (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) ? 16 : 10;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    long long v = std::strtoll(begin, &end, base);
    // The whole text has to be used up: "12a" and "0x" fail, as does a number beyond 64 bits.
    if (errno != 0 || *end != '\0' || end == begin)
        return false;
    *value = v;
    return true;
}

// Takes finite numbers only. "nan" and "inf" are parsed by strtod but turned away by isfinite, and
// "1e999" by the range error. *value is untouched on failure.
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

// Takes true/1/on and false/0/off in any case; other text, the empty one included, is no boolean.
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

// Unifies spellings so that a string comparison with readValue is a comparison of values: "0x10"
// becomes "16", "1e4" becomes "10000" and "On" becomes "true".
std::optional<std::string> canonical(FeatureInterface interface, const std::string &text)
{
    switch (interface) {
    case FeatureInterface::Integer: {
        std::int64_t v = 0;
        if (!parseInteger(text, &v))
            return std::nullopt;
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
        // Only the empty name is refused here. Whether the entry exists depends on the camera and
        // is left to writeValue.
        if (text.empty())
            return std::nullopt;
        return text;
    // Any text is valid for a string feature, the empty one too.
    case FeatureInterface::String: return text;
    case FeatureInterface::Command: return std::nullopt;
    }
    return std::nullopt;
}

// The cases store their text before the error is looked at; the check after the switch then
// replaces it by the reason. Callers may use *text as a value only when the result is true.
bool readValue(ArvGcFeatureNode *node, FeatureInterface interface, std::string *text)
{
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
        // No name and no error means the register holds a number without an entry. It needs its
        // own message, as there is no GError to quote.
        if (!v && !err) {
            *text = "the value matches no entry";
            return false;
        }
        break;
    }
    case FeatureInterface::String: {
        const char *v = arv_gc_string_get_value(ARV_GC_STRING(node), err.get());
        *text = v ? v : "";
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

// Names of the entries that can be chosen now. An error gives an empty list, which callers cannot
// tell from an enumeration without available entries.
std::vector<std::string> availableEntries(ArvGcEnumeration *enumeration)
{
    std::vector<std::string> entries;
    guint n = 0;
    GErrorHelper err;
    // GFreeArray owns the array; the names are copied into strings so that the result does not
    // depend on it.
    GFreeArray<const char *> names(arv_gc_enumeration_dup_available_string_values(enumeration, &n, err.get()));
    for (guint i = 0; names && i < n; ++i)
        entries.emplace_back(names[i] ? names[i] : "");
    return entries;
}

// Looks through the declared entries, available or not. writeValue uses the difference from
// availableEntries to tell a choice that may come later from one that does not exist.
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

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const auto &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// First the state of the node, then the value against its limits, then the write. The result
// starts as Refused, so the early returns that do not set an outcome are final, while RetryLater
// marks those that other writes may lift.
WriteResult writeValue(ArvGcFeatureNode *node, FeatureInterface interface, const std::string &text)
{
    WriteResult result;
    if (!flag(arv_gc_feature_node_is_implemented, node)) {
        result.reason = "not implemented";
        return result;
    }
    if (!flag(arv_gc_feature_node_is_available, node)) {
        result.reason = "not available";
        result.outcome = WriteOutcome::RetryLater;
        return result;
    }
    if (flag(arv_gc_feature_node_is_locked, node)) {
        result.reason = "locked";
        result.outcome = WriteOutcome::RetryLater;
        return result;
    }
    GErrorHelper err;
    switch (interface) {
    case FeatureInterface::Integer: {
        std::int64_t v = 0;
        // The result is not checked because the caller passes canonical text; a text that does not
        // parse would be written as 0. The same holds for float and boolean below.
        parseInteger(text, &v);
        ArvGcInteger *integer = ARV_GC_INTEGER(node);
        // Kept apart from err: failing to read the limits is no failed write. The checks are
        // skipped then and the write is left to decide.
        GErrorHelper rangeErr;
        gint64 min = arv_gc_integer_get_min(integer, rangeErr.get());
        gint64 max = rangeErr ? G_MAXINT64 : arv_gc_integer_get_max(integer, rangeErr.get());
        gint64 inc = rangeErr ? 1 : arv_gc_integer_get_inc(integer, rangeErr.get());
        if (!rangeErr) {
            if (v < min || v > max) {
                result.reason = "out of range " + std::to_string(static_cast<long long>(min)) + ".." +
                                std::to_string(static_cast<long long>(max));
                result.outcome = WriteOutcome::RetryLater;
                return result;
            }
            // With a minimum of 16 and a step of 8, 100 is refused because 84 % 8 is 4, while 104
            // passes. Steps count from the minimum, not from zero.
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
        // Float limits are not checked beforehand; a refusal by aravis arrives through err and is
        // marked for another try below.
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
        // An entry missing from the available ones is retried when the enumeration declares it,
        // and refused for good with the list of choices when it does not.
        if (std::find(entries.begin(), entries.end(), text) == entries.end()) {
            if (hasEntry(enumeration, text)) {
                result.reason = "entry \"" + text + "\" is not available now";
                result.outcome = WriteOutcome::RetryLater;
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
        result.outcome = WriteOutcome::RetryLater;
        return result;
    }
    result.outcome = WriteOutcome::Written;
    return result;
}

// Brings the value into canonical form, compares it with the current one and writes only on a
// difference. A failed read counts as a difference, so the write is still tried.
WriteResult setSelector(ArvGc *genicam, const std::string &name, const std::string &value)
{
    WriteResult result;
    ArvGcFeatureNode *node = featureNode(genicam, name);
    std::optional<FeatureInterface> interface = interfaceOf(node);
    if (!interface) {
        result.reason = "selector " + name + " is unknown";
        return result;
    }
    std::optional<std::string> wanted = canonical(*interface, value);
    if (!wanted) {
        result.reason = "selector " + name + ": \"" + value + "\" is not a valid " + interfaceName(*interface) + " value";
        return result;
    }
    std::string current;
    if (readValue(node, *interface, &current) && current == *wanted) {
        result.outcome = WriteOutcome::Unchanged;
        return result;
    }
    result = writeValue(node, *interface, *wanted);
    // Only the reason gets the selector's name in front; the outcome stays, so a locked selector
    // still asks for another try.
    if (!result.ok())
        result.reason = "selector " + name + " = " + value + ": " + result.reason;
    return result;
}

namespace {

// Depth-first walk that records a feature under the first category that reaches it. path holds the
// categories above, joined by slashes: a category B inside A gives "A/B".
void walk(ArvGc *genicam, const char *name, const std::string &path, std::set<std::string> &seen,
          Tree &tree)
{
    ArvGcNode *node = arv_gc_get_node(genicam, name);
    // seen ends loops between categories and keeps a feature listed in two of them from appearing
    // twice. The insert stands last so that only feature nodes are noted.
    if (!node || !ARV_IS_GC_FEATURE_NODE(node) || !seen.insert(name).second)
        return;
    if (ARV_IS_GC_CATEGORY(node)) {
        // The root is where every path starts; it is left out of them.
        std::string sub = std::strcmp(name, "Root") == 0 ? path : path.empty() ? name : path + "/" + name;
        for (const GSList *it = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); it; it = it->next)
            walk(genicam, static_cast<const char *>(it->data), sub, seen, tree);
        return;
    }
    if (!interfaceOf(ARV_GC_FEATURE_NODE(node)))
        return;
    tree.features.push_back({path, name});
    // Being a selector type is not enough: a node counts when it selects something. The links are
    // kept even for a selected feature that no category lists.
    if (ARV_IS_GC_SELECTOR(node) && arv_gc_selector_is_selector(ARV_GC_SELECTOR(node))) {
        for (const GSList *it = arv_gc_selector_get_selected_features(ARV_GC_SELECTOR(node)); it; it = it->next) {
            auto *selected = static_cast<ArvGcFeatureNode *>(it->data);
            const char *selectedName = selected ? arv_gc_feature_node_get_name(selected) : nullptr;
            // A selector that names itself is skipped; otherwise saving it would step through its
            // own values.
            if (!selectedName || std::strcmp(selectedName, name) == 0)
                continue;
            tree.selectorsOf[name].push_back(selectedName);
            // The selectors of a feature are listed in the order the walk meets them, which is the
            // order saving nests them in.
            tree.selectedBy[selectedName].push_back(name);
        }
    }
}

} // namespace

// Adds to *tree without clearing it, so the caller passes an empty one. The strings are copies and
// stay usable after the call.
bool readTree(KxAravis *driver, Tree *tree)
{
    return driver->withGenICam([&](ArvGc *genicam) {
        std::set<std::string> seen;
        walk(genicam, "Root", "", seen, *tree);
    });
}

// The && keeps readTree from a null driver, whose reason driverOf has already stored in error.
KxAravis *driverWithTree(const std::string &port, Tree *tree, std::string *error)
{
    KxAravis *driver = driverOf(port, error);
    if (driver && !readTree(driver, tree)) {
        *error = kNotConnected;
        return nullptr;
    }
    return driver;
}

} // namespace detail
} // namespace kxaravis
