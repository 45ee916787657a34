#include "arvFeature.h"

#include <stdexcept>

#include "GLibHolders.h"
#include "KxAravisHealth.h"
#include "asynDriver.h"

namespace {

// Whether a node of this kind serves the accesses a feature type makes: the
// value calls go by name through the device, and aravis answers a call the
// node's interface lacks with an error and a zero.
bool nodeFits(ArvGcNode *node, GCFeatureType_t type)
{
    switch (type) {
    case GCFeatureTypeInteger:
        return ARV_IS_GC_INTEGER(node);
    case GCFeatureTypeBoolean:
        return ARV_IS_GC_BOOLEAN(node);
    case GCFeatureTypeEnum:
        return ARV_IS_GC_ENUMERATION(node);
    case GCFeatureTypeDouble:
    case GCFeatureTypeDoubleMin:
    case GCFeatureTypeDoubleMax:
        return ARV_IS_GC_FLOAT(node);
    case GCFeatureTypeString:
        return ARV_IS_GC_STRING(node);
    case GCFeatureTypeCmd:
        return ARV_IS_GC_COMMAND(node);
    case GCFeatureTypeUnknown:
        return true;
    }
    return true;
}

const char *typeText(GCFeatureType_t type)
{
    switch (type) {
    case GCFeatureTypeInteger: return "an integer";
    case GCFeatureTypeBoolean: return "a boolean";
    case GCFeatureTypeEnum: return "an enumeration";
    case GCFeatureTypeDouble:
    case GCFeatureTypeDoubleMin:
    case GCFeatureTypeDoubleMax: return "a float";
    case GCFeatureTypeString: return "a string";
    case GCFeatureTypeCmd: return "a command";
    case GCFeatureTypeUnknown: break;
    }
    return "any";
}

} // namespace

arvFeature::arvFeature(GenICamFeatureSet *set, const std::string &asynName, asynParamType asynType,
                       int asynIndex, const std::string &featureName, GCFeatureType_t featureType,
                       ArvDevice *device)
    : GenICamFeature(set, asynName, asynType, asynIndex, featureName, featureType)
{
    initialize(device);
    // Said once, when a record names the node with a letter that does not fit:
    // the parameter then stays unbound instead of reading zeros. The standard
    // bindings try alternatives of their own and stay quiet.
    if (asynIndex == -1 && !mMismatch.empty())
        asynPrint(set->getUser(), ASYN_TRACE_ERROR, "Param[%s] arvFeature: node %s %s; the parameter stays unbound\n",
                  asynName.c_str(), featureName.c_str(), mMismatch.c_str());
}

void arvFeature::initialize(ArvDevice *device)
{
    mDevice = device;
    mNode = device ? arv_device_get_feature(device, getFeatureName().c_str()) : nullptr;
    mMismatch.clear();
    ArvGcFeatureNode *node = featureNode();
    mIsImplemented = node && arv_gc_feature_node_is_implemented(node, mError.get()) && !mError;
    if (mIsImplemented && !nodeFits(mNode, getFeatureType())) {
        mMismatch = std::string("is of kind ") + G_OBJECT_TYPE_NAME(mNode) + ", not " +
                    typeText(getFeatureType()) + " node as the parameter's type letter asks";
        mIsImplemented = false;
    }
}

// A name may also find a node that is not a feature (a port, a register
// description); asking it feature questions would only raise GLib criticals.
ArvGcFeatureNode *arvFeature::featureNode() const
{
    return mNode && ARV_IS_GC_FEATURE_NODE(mNode) ? ARV_GC_FEATURE_NODE(mNode) : nullptr;
}

// Every node call asks for its error location first, so this is where a call
// to a camera that does not answer is refused before it is made: it would only
// wait out the same time-out again with the port lock held.
GError **arvFeature::error()
{
    const kxaravis::CameraHealth *health = kxaravis::CameraHealth::of(mDevice);
    if (health && health->unresponsive())
        throw std::runtime_error(health->reason());
    return mError.get();
}

void arvFeature::check(const char *operation)
{
    if (!mError)
        return;
    if (kxaravis::CameraHealth *health = kxaravis::CameraHealth::of(mDevice))
        health->note(mError);
    throw std::runtime_error(std::string(operation) + ": " + mError.message());
}

bool arvFeature::isImplemented() { return mIsImplemented; }

std::string arvFeature::unimplementedReason()
{
    return mMismatch.empty() ? GenICamFeature::unimplementedReason() : mMismatch;
}

// By the node's kind: a selector whose name does not end in "Selector" (a
// vendor's own) is one all the same.
bool arvFeature::isSelector()
{
    return mNode && ARV_IS_GC_SELECTOR(mNode) && arv_gc_selector_is_selector(ARV_GC_SELECTOR(mNode));
}

bool arvFeature::isAvailable()
{
    ArvGcFeatureNode *node = featureNode();
    if (!node)
        return false;
    const bool available = arv_gc_feature_node_is_available(node, error());
    check("is_available");
    return available;
}

bool arvFeature::isReadable() { return mIsImplemented; }

// Locked, or read-only by its access mode (a register the camera only reports):
// the camera would refuse the value or ignore it.
bool arvFeature::isWritable()
{
    if (!mIsImplemented)
        return false;
    ArvGcFeatureNode *node = featureNode();
    const bool locked = arv_gc_feature_node_is_locked(node, error());
    check("is_locked");
    return !locked && arv_gc_feature_node_get_actual_access_mode(node) != ARV_GC_ACCESS_MODE_RO;
}

epicsInt64 arvFeature::readInteger()
{
    gint64 value = arv_device_get_integer_feature_value(mDevice, getFeatureName().c_str(), error());
    check("get_integer_feature_value");
    return value;
}

epicsInt64 arvFeature::readIntegerMin()
{
    gint64 min = 0, max = 0;
    arv_device_get_integer_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, error());
    check("get_integer_feature_bounds");
    return min;
}

epicsInt64 arvFeature::readIntegerMax()
{
    gint64 min = 0, max = 0;
    arv_device_get_integer_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, error());
    check("get_integer_feature_bounds");
    return max;
}

// Cameras' increments are not applied: the write path then never rounds a value
// to a step the record did not ask for.
epicsInt64 arvFeature::readIncrement() { return 1; }

void arvFeature::writeInteger(epicsInt64 value)
{
    arv_device_set_integer_feature_value(mDevice, getFeatureName().c_str(), value, error());
    check("set_integer_feature_value");
}

bool arvFeature::readBoolean()
{
    const gboolean value = arv_device_get_boolean_feature_value(mDevice, getFeatureName().c_str(), error());
    check("get_boolean_feature_value");
    return value != 0;
}

void arvFeature::writeBoolean(bool value)
{
    arv_device_set_boolean_feature_value(mDevice, getFeatureName().c_str(), value ? 1 : 0, error());
    check("set_boolean_feature_value");
}

double arvFeature::readDouble()
{
    const double value = arv_device_get_float_feature_value(mDevice, getFeatureName().c_str(), error());
    check("get_float_feature_value");
    return value;
}

double arvFeature::readDoubleMin()
{
    double min = 0.0, max = 0.0;
    arv_device_get_float_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, error());
    check("get_float_feature_bounds");
    return min;
}

double arvFeature::readDoubleMax()
{
    double min = 0.0, max = 0.0;
    arv_device_get_float_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, error());
    check("get_float_feature_bounds");
    return max;
}

void arvFeature::writeDouble(double value)
{
    arv_device_set_float_feature_value(mDevice, getFeatureName().c_str(), value, error());
    check("set_float_feature_value");
}

// Enumeration values travel as int on the parameter side: the low 32 bits.
int arvFeature::readEnumIndex()
{
    gint64 value = arv_device_get_integer_feature_value(mDevice, getFeatureName().c_str(), error());
    check("get_integer_feature_value");
    return static_cast<int>(static_cast<guint32>(value));
}

void arvFeature::writeEnumIndex(int value)
{
    arv_device_set_integer_feature_value(mDevice, getFeatureName().c_str(), static_cast<gint64>(value),
                                         error());
    check("set_integer_feature_value");
}

std::string arvFeature::readEnumString()
{
    ArvGcFeatureNode *node = featureNode();
    const char *text = node ? arv_gc_feature_node_get_value_as_string(node, error()) : nullptr;
    check("get_value_as_string");
    return text ? std::string(text) : std::string();
}

// Enumerations are written by value (writeEnumIndex); the entry name never goes
// to the camera.
void arvFeature::writeEnumString(const std::string &value) {}

void arvFeature::readEnumChoices(std::vector<std::string> &enumStrings, std::vector<int> &enumValues)
{
    if (!mNode || !ARV_IS_GC_ENUMERATION(mNode))
        return;
    ArvGcEnumeration *enumeration = ARV_GC_ENUMERATION(mNode);
    guint nValues = 0;
    GFreeArray<gint64> values(arv_gc_enumeration_dup_available_int_values(enumeration, &nValues, error()));
    check("dup_available_int_values");
    guint nValueCount = values ? nValues : 0;
    nValues = 0;
    GFreeArray<const char *> names(arv_gc_enumeration_dup_available_string_values(enumeration, &nValues, error()));
    check("dup_available_string_values");
    guint count = names ? nValues : 0;
    // Both lists come from one entry set; should availability change between the
    // two calls, only the entries both lists hold are paired.
    if (count > nValueCount)
        count = nValueCount;
    for (guint i = 0; i < count; i++) {
        enumStrings.emplace_back(names[i] ? names[i] : "");
        enumValues.push_back(static_cast<int>(static_cast<guint32>(values[i])));
    }
}

std::string arvFeature::readString()
{
    const char *text = arv_device_get_string_feature_value(mDevice, getFeatureName().c_str(), error());
    check("get_string_feature_value");
    return text ? std::string(text) : std::string();
}

void arvFeature::writeString(const std::string &value)
{
    arv_device_set_string_feature_value(mDevice, getFeatureName().c_str(), value.c_str(), error());
    check("set_string_feature_value");
}

void arvFeature::writeCommand()
{
    arv_device_execute_command(mDevice, getFeatureName().c_str(), error());
    check("execute_command");
}
