// Loading a settings file into a port's camera.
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
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "GCWriteOrder.h"
#include "KxAravisFeatureValues.h"

namespace kxaravis {

using namespace detail;

namespace {

// Rounds of retries for writes that wait for other writes.
constexpr int kMaxRounds = 4;

// One setting on its way to the camera.
struct Item {
    const FeatureSetting *setting = nullptr;
    FeatureInterface interface = FeatureInterface::Integer;
    std::string value; // canonical
    GCWriteStage stage = GCWriteStage::Rest;
    bool writeOnly = false;
    bool done = false;
    WriteResult last;
};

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

// One load, phase by phase as the top of this file lists them. Each phase
// takes the port lock only around its own camera accesses.
class SettingsLoad {
public:
    SettingsLoad(KxAravis &driver, LoadReport &report) : mDriver(driver), mReport(report) {}

    // What each setting is, before anything is written; sorted into the write
    // order. False when the camera is not connected.
    bool classify(const std::vector<FeatureSetting> &settings);
    // Phase 1. False when the camera is not connected.
    bool stopCapture();
    // Phases 2-4: every setting in order, the ones that may succeed later again
    // while a round makes progress.
    void write();
    // Phase 5: the selectors back, every value read back, capture resumed.
    void readBackAndResume();

private:
    // A setting's selectors, then its value; false while the camera cannot
    // take it (the reason in the item).
    bool attempt(Item &item);
    void restoreSelectors(ArvGc *genicam);
    // One setting of the file, or a reason for leaving it out.
    void classifyOne(ArvGc *genicam, const FeatureSetting &setting);

    KxAravis &mDriver;
    LoadReport &mReport;
    std::vector<Item> mItems;
    std::map<std::string, std::string> mSelectorStart; // selectors the file moves, as found
    std::map<std::string, std::string> mSelectorFinal; // their values in the file
    bool mRestart = false;
};

void SettingsLoad::classifyOne(ArvGc *genicam, const FeatureSetting &setting)
{
    ArvGcFeatureNode *node = featureNode(genicam, setting.name);
    std::optional<FeatureInterface> interface = interfaceOf(node);
    if (!interface) {
        mReport.warnings.push_back(where(setting) + ": unknown feature, skipped");
        mReport.unknown++;
        return;
    }
    for (const auto &s : setting.selectors) {
        if (!interfaceOf(featureNode(genicam, s.first))) {
            mReport.warnings.push_back(where(setting) + ": unknown selector " + s.first + ", skipped");
            mReport.unknown++;
            return;
        }
    }
    const char *access = accessText(node);
    if (*interface == FeatureInterface::Command) {
        mReport.problems.push_back(where(setting) + ": a command, not written (commands are no settings)");
        mReport.failed++;
        return;
    }
    if (std::strcmp(access, "RO") == 0) {
        mReport.problems.push_back(where(setting) + ": read-only, not written");
        mReport.failed++;
        return;
    }
    std::optional<std::string> value = canonical(*interface, setting.value);
    if (!value) {
        mReport.problems.push_back(where(setting) + ": \"" + setting.value + "\" is not a valid " +
                                   interfaceName(*interface) + " value");
        mReport.failed++;
        return;
    }
    // A selector given with selectors of its own is an ordinary selected value.
    const bool isSelector = ARV_IS_GC_SELECTOR(node) && arv_gc_selector_is_selector(ARV_GC_SELECTOR(node)) &&
                            setting.selectors.empty();
    Item item;
    item.setting = &setting;
    item.interface = *interface;
    item.value = *value;
    item.stage = gcWriteStage(setting.name, featureTypeOf(*interface), isSelector);
    item.writeOnly = std::strcmp(access, "WO") == 0;
    mItems.push_back(item);
    if (isSelector)
        mSelectorFinal[setting.name] = *value;
    for (const auto &s : setting.selectors) {
        if (mSelectorStart.count(s.first))
            continue;
        ArvGcFeatureNode *selector = featureNode(genicam, s.first);
        std::string current;
        if (readValue(selector, *interfaceOf(selector), &current))
            mSelectorStart[s.first] = current;
    }
}

bool SettingsLoad::classify(const std::vector<FeatureSetting> &settings)
{
    if (!mDriver.withGenICam([&](ArvGc *genicam) {
            for (const FeatureSetting &setting : settings)
                classifyOne(genicam, setting);
        }))
        return false;
    std::stable_sort(mItems.begin(), mItems.end(), [](const Item &a, const Item &b) {
        if (a.stage != b.stage)
            return a.stage < b.stage;
        return a.setting->line < b.setting->line;
    });
    for (const auto &start : mSelectorStart)
        mSelectorFinal.emplace(start.first, start.second);
    return true;
}

bool SettingsLoad::stopCapture()
{
    if (!mDriver.withGenICam([&](ArvGc *) { mRestart = mDriver.stopCaptureForSettings(); }))
        return false;
    mReport.restartedAcquisition = mRestart;
    return true;
}

bool SettingsLoad::attempt(Item &item)
{
    if (!mDriver.withGenICam([&](ArvGc *genicam) {
            for (const auto &s : item.setting->selectors) {
                WriteResult r = setSelector(genicam, s.first, s.second);
                if (!r.ok()) {
                    item.last = r;
                    return;
                }
            }
            ArvGcFeatureNode *node = featureNode(genicam, item.setting->name);
            std::string current;
            if (!item.writeOnly && readValue(node, item.interface, &current) && current == item.value) {
                item.last = WriteResult{WriteOutcome::Unchanged, ""};
                return;
            }
            item.last = writeValue(node, item.interface, item.value);
        })) {
        item.last = WriteResult{WriteOutcome::Refused, kNotConnected};
    }
    return item.last.ok();
}

void SettingsLoad::write()
{
    std::vector<Item *> pending;
    for (Item &item : mItems)
        pending.push_back(&item);
    for (int round = 0; round < kMaxRounds && !pending.empty(); ++round) {
        std::vector<Item *> again;
        bool progress = false;
        for (Item *item : pending) {
            if (attempt(*item)) {
                item->done = true;
                progress = true;
                if (item->last.outcome == WriteOutcome::Unchanged)
                    mReport.unchanged++;
                else
                    mReport.written++;
            } else if (item->last.outcome == WriteOutcome::RetryLater) {
                again.push_back(item);
            }
        }
        pending.swap(again);
        if (!progress)
            break;
    }
    for (Item &item : mItems) {
        if (!item.done) {
            mReport.problems.push_back(where(*item.setting) + " = " + item.setting->value + ": " + item.last.reason);
            mReport.failed++;
        }
    }
}

void SettingsLoad::restoreSelectors(ArvGc *genicam)
{
    // A selector that cannot be set back was reported with its items.
    for (const auto &s : mSelectorFinal)
        setSelector(genicam, s.first, s.second);
}

void SettingsLoad::readBackAndResume()
{
    mDriver.withGenICam([&](ArvGc *genicam) { restoreSelectors(genicam); });
    // What the camera holds now, for every value that was taken.
    for (Item &item : mItems) {
        if (!item.done || item.writeOnly)
            continue;
        std::string now;
        bool read = false;
        mDriver.withGenICam([&](ArvGc *genicam) {
            for (const auto &s : item.setting->selectors)
                if (!setSelector(genicam, s.first, s.second).ok())
                    return;
            read = readValue(featureNode(genicam, item.setting->name), item.interface, &now);
        });
        if (!read || now != item.value) {
            mReport.problems.push_back(where(*item.setting) + " = " + item.setting->value + ": reads back " +
                                       (read ? now : "nothing (" + now + ")"));
            mReport.readBackDiffers++;
        }
    }
    mDriver.withGenICam([&](ArvGc *genicam) {
        restoreSelectors(genicam);
        mDriver.resumeAfterSettings(mRestart);
    });
}

} // namespace

bool applySettings(const std::string &port, const std::vector<FeatureSetting> &settings, LoadReport *report,
                   std::string *error)
{
    KxAravis *driver = driverOf(port, error);
    if (!driver)
        return false;
    SettingsLoad load(*driver, *report);
    if (!load.classify(settings) || !load.stopCapture()) {
        *error = kNotConnected;
        return false;
    }
    load.write();
    load.readBackAndResume();
    return true;
}

} // namespace kxaravis
