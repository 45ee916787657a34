#include "arvFeature.h"

#include "GLibHolders.h"

arvFeature::arvFeature(GenICamFeatureSet *set, const std::string &asynName, asynParamType asynType,
                       int asynIndex, const std::string &featureName, GCFeatureType_t featureType,
                       ArvDevice *device)
    : GenICamFeature(set, asynName, asynType, asynIndex, featureName, featureType)
{
    initialize(device);
}

void arvFeature::initialize(ArvDevice *device)
{
    mDevice = device;
    mNode = device ? arv_device_get_feature(device, getFeatureName().c_str()) : nullptr;
    ArvGcFeatureNode *node = featureNode();
    mIsImplemented = node && arv_gc_feature_node_is_implemented(node, nullptr);
}

// A name may also find a node that is not a feature (a port, a register
// description); asking it feature questions would only raise GLib criticals.
ArvGcFeatureNode *arvFeature::featureNode() const
{
    return mNode && ARV_IS_GC_FEATURE_NODE(mNode) ? ARV_GC_FEATURE_NODE(mNode) : nullptr;
}

bool arvFeature::isImplemented() { return mIsImplemented; }

bool arvFeature::isAvailable()
{
    ArvGcFeatureNode *node = featureNode();
    return node && arv_gc_feature_node_is_available(node, nullptr);
}

bool arvFeature::isReadable() { return mIsImplemented; }

bool arvFeature::isWritable()
{
    if (!mIsImplemented)
        return false;
    return !arv_gc_feature_node_is_locked(featureNode(), nullptr);
}

epicsInt64 arvFeature::readInteger()
{
    return arv_device_get_integer_feature_value(mDevice, getFeatureName().c_str(), nullptr);
}

epicsInt64 arvFeature::readIntegerMin()
{
    gint64 min = 0, max = 0;
    arv_device_get_integer_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, nullptr);
    return min;
}

epicsInt64 arvFeature::readIntegerMax()
{
    gint64 min = 0, max = 0;
    arv_device_get_integer_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, nullptr);
    return max;
}

// Cameras' increments are not applied: the write path then never rounds a value
// to a step the record did not ask for.
epicsInt64 arvFeature::readIncrement() { return 1; }

void arvFeature::writeInteger(epicsInt64 value)
{
    arv_device_set_integer_feature_value(mDevice, getFeatureName().c_str(), value, nullptr);
}

bool arvFeature::readBoolean()
{
    return arv_device_get_boolean_feature_value(mDevice, getFeatureName().c_str(), nullptr) != 0;
}

void arvFeature::writeBoolean(bool value)
{
    arv_device_set_boolean_feature_value(mDevice, getFeatureName().c_str(), value ? 1 : 0, nullptr);
}

double arvFeature::readDouble()
{
    return arv_device_get_float_feature_value(mDevice, getFeatureName().c_str(), nullptr);
}

double arvFeature::readDoubleMin()
{
    double min = 0.0, max = 0.0;
    arv_device_get_float_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, nullptr);
    return min;
}

double arvFeature::readDoubleMax()
{
    double min = 0.0, max = 0.0;
    arv_device_get_float_feature_bounds(mDevice, getFeatureName().c_str(), &min, &max, nullptr);
    return max;
}

void arvFeature::writeDouble(double value)
{
    arv_device_set_float_feature_value(mDevice, getFeatureName().c_str(), value, nullptr);
}

// Enumeration values travel as int on the parameter side: the low 32 bits.
int arvFeature::readEnumIndex()
{
    gint64 value = arv_device_get_integer_feature_value(mDevice, getFeatureName().c_str(), nullptr);
    return static_cast<int>(static_cast<guint32>(value));
}

void arvFeature::writeEnumIndex(int value)
{
    arv_device_set_integer_feature_value(mDevice, getFeatureName().c_str(),
                                         static_cast<gint64>(value), nullptr);
}

std::string arvFeature::readEnumString()
{
    ArvGcFeatureNode *node = featureNode();
    const char *text = node ? arv_gc_feature_node_get_value_as_string(node, nullptr) : nullptr;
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
    GFreeArray<gint64> values(arv_gc_enumeration_dup_available_int_values(enumeration, &nValues, nullptr));
    guint nValueCount = values ? nValues : 0;
    nValues = 0;
    GFreeArray<const char *> names(
        arv_gc_enumeration_dup_available_string_values(enumeration, &nValues, nullptr));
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
    const char *text = arv_device_get_string_feature_value(mDevice, getFeatureName().c_str(), nullptr);
    return text ? std::string(text) : std::string();
}

void arvFeature::writeString(const std::string &value)
{
    arv_device_set_string_feature_value(mDevice, getFeatureName().c_str(), value.c_str(), nullptr);
}

void arvFeature::writeCommand() { arv_device_execute_command(mDevice, getFeatureName().c_str(), nullptr); }
