// Browsing: the features of the camera's category tree, described one by one.
#include <fnmatch.h>

#include "KxAravisFeatureValues.h"

namespace kxaravis {

using namespace detail;

namespace {

// Fills d from the node as it stands under the current selection. Category, name and selector
// links are the caller's part.
void describe(ArvGcFeatureNode *node, FeatureInterface interface, FeatureDescription &d)
{
    d.interface = interface;
    d.access = accessText(node);
    d.implemented = flag(arv_gc_feature_node_is_implemented, node);
    // An unimplemented node counts as neither available nor locked, without being asked.
    d.available = d.implemented && flag(arv_gc_feature_node_is_available, node);
    d.locked = d.implemented && flag(arv_gc_feature_node_is_locked, node);
    const char *toolTip = arv_gc_feature_node_get_tooltip(node);
    const char *description = arv_gc_feature_node_get_description(node);
    d.toolTip = toolTip ? toolTip : "";
    d.description = description ? description : "";
    // For an unavailable node the value, range, entries and length keep the defaults of
    // FeatureDescription, since its registers may not be readable now.
    if (!d.available)
        return;
    if (interface != FeatureInterface::Command && d.access != "WO") {
        d.hasValue = true;
        // When valueOk is false, d.value holds the reason of the failure and not a value.
        d.valueOk = readValue(node, interface, &d.value);
    }
    GErrorHelper err;
    switch (interface) {
    case FeatureInterface::Integer: {
        ArvGcInteger *integer = ARV_GC_INTEGER(node);
        const char *unit = arv_gc_integer_get_unit(integer);
        d.unit = unit ? unit : "";
        d.intMinimum = arv_gc_integer_get_min(integer, err.get());
        // The queries share one error and stop at the first failure, so hasRange is true only when
        // minimum, maximum and increment were all read.
        if (!err)
            d.intMaximum = arv_gc_integer_get_max(integer, err.get());
        if (!err)
            d.increment = arv_gc_integer_get_inc(integer, err.get());
        d.hasRange = !err;
        // A double holds integers exactly up to 2^53 only. For larger limits intMinimum and
        // intMaximum are the exact ones.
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
        // An error while reading the length is reported as 0.
        d.maxLength = arv_gc_string_get_max_length(ARV_GC_STRING(node), err.get());
        if (err)
            d.maxLength = 0;
        break;
    default: break;
    }
}

} // namespace

// Walks the tree in category order and appends one description for each feature whose name fits
// pattern. On a lost connection it returns false, with the features described so far left in the
// list.
bool describeFeatures(const std::string &port, const std::string &pattern,
                      std::vector<FeatureDescription> *features, std::string *error)
{
    Tree tree;
    KxAravis *driver = driverWithTree(port, &tree, error);
    if (!driver)
        return false;
    for (const TreeEntry &entry : tree.features) {
        // An empty pattern takes every feature; otherwise it is a shell pattern on the whole name,
        // with case counting. "Gain*" takes GainRaw but not AnalogGain.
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
        bool found = false;
        // Each feature gets its own withGenICam call, so the port lock is free between features
        // during a long listing. The node is therefore looked up by name again instead of being
        // kept from the tree.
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

// Checks names without reading values. *missing is replaced only when the result is Checked;
// otherwise it is untouched and error holds the reason.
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
            // An unavailable or locked feature is still present; only an unknown, unusable or
            // unimplemented one is lacking. interfaceOf comes first because it also turns away the
            // null node of an unknown name.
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

} // namespace kxaravis
