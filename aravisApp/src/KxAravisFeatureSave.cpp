// Saving: the value of every readable and writable feature, a selected one for
// each value of its selectors.
#include <cstring>

#include "KxAravisFeatureValues.h"

namespace kxaravis {

using namespace detail;

namespace {

// Integer selectors with more values than this are saved at their current value
// only: a look-up table index over thousands of entries is no setting.
constexpr std::int64_t kMaxSelectorValues = 64;
// The category heading of saved features that no category of the camera holds.
const char *const kOutsideCategories = "outside the camera's categories, written by the driver's parameters";

// The values a selector steps through when saving.
std::vector<std::string> selectorValues(ArvGcFeatureNode *node, FeatureInterface interface)
{
    std::vector<std::string> values;
    if (interface == FeatureInterface::Enumeration)
        return availableEntries(ARV_GC_ENUMERATION(node));
    std::string current;
    // Only a selector that can be written is stepped through its range. A read-only one stands
    // still, so it falls through to its current value.
    if (interface == FeatureInterface::Integer && std::strcmp(accessText(node), "RW") == 0) {
        GErrorHelper err;
        ArvGcInteger *integer = ARV_GC_INTEGER(node);
        gint64 min = arv_gc_integer_get_min(integer, err.get());
        gint64 max = err ? 0 : arv_gc_integer_get_max(integer, err.get());
        gint64 inc = err ? 1 : arv_gc_integer_get_inc(integer, err.get());
        // An increment of at least 1 keeps the division below from dividing by zero and the loop
        // from standing still.
        if (inc < 1)
            inc = 1;
        // The count of values is (max - min) / inc + 1. A range of 0..63 in steps of 1 gives 63
        // here and is listed in full as 64 values, while 0..64 gives 64 and leaves the selector at
        // its current value.
        if (!err && max >= min && (max - min) / inc < kMaxSelectorValues) {
            for (gint64 v = min; v <= max; v += inc)
                values.push_back(std::to_string(static_cast<long long>(v)));
            return values;
        }
    }
    if (readValue(node, interface, &current))
        values.push_back(current);
    return values;
}

// Recursion over the selectors: each depth steps one selector through its values and the deepest
// call records the feature. With A in {x, y} and B in {1, 2} the settings come out as x1, x2, y1,
// y2. assigned holds the path of selector values down to the current depth.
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
        // A feature that is not implemented leaves no trace in the settings, while an unavailable
        // one is kept with a comment in place of a value.
        if (!flag(arv_gc_feature_node_is_implemented, node))
            return;
        if (!flag(arv_gc_feature_node_is_available, node)) {
            setting.comment = "not available";
        } else if (!readValue(node, *interface, &setting.value)) {
            // On failure readValue leaves the reason in the value string, so it moves to the
            // comment and the value is emptied.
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
    // The list of values is made after the outer selectors were set, so it reflects what this
    // selector offers under their selection.
    for (const std::string &value : selectorValues(node, *interface)) {
        // A value the selector does not take is left out. Reading on would file another
        // selection's value under this one.
        if (!setSelector(genicam, selector, value).ok())
            continue;
        assigned.emplace_back(selector, value);
        saveFeature(genicam, entry, selectors, depth + 1, assigned, settings);
        assigned.pop_back();
    }
    // Saving leaves this selector where it was found, which also lets the selector's own entry be
    // saved at its original value.
    if (haveOriginal)
        setSelector(genicam, selector, original);
}

} // namespace

bool readSettings(const std::string &port, std::vector<FeatureSetting> *settings, std::string *error)
{
    Tree tree;
    KxAravis *driver = driverWithTree(port, &tree, error);
    if (!driver)
        return false;
    // The driver's parameters write nodes the categories need not reach (the
    // simulated camera's GainRaw): saved too, so that a load brings back what
    // the driver set.
    std::vector<TreeEntry> entries = tree.features;
    if (!driver->withGenICam([&](ArvGc *) {
            std::set<std::string> inTree;
            for (const TreeEntry &entry : tree.features)
                inTree.insert(entry.name);
            // Names already found in the tree are skipped, so that no feature is saved twice.
            for (const std::string &name : driver->boundFeatureNames())
                if (!inTree.count(name))
                    entries.push_back({kOutsideCategories, name});
        })) {
        *error = kNotConnected;
        return false;
    }
    // One withGenICam call covers a feature with all its selector steps and their restoring, so
    // the lock is not given up while a selector is moved. A lost connection returns false and
    // leaves the settings gathered so far in the list.
    for (const TreeEntry &entry : entries) {
        bool connected = driver->withGenICam([&](ArvGc *genicam) {
            ArvGcFeatureNode *node = featureNode(genicam, entry.name);
            std::optional<FeatureInterface> interface = interfaceOf(node);
            if (!interface || *interface == FeatureInterface::Command ||
                std::strcmp(accessText(node), "RW") != 0)
                return;
            // Without selectors the list is empty, depth 0 equals its size, and saveFeature
            // records the feature at once.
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

} // namespace kxaravis
