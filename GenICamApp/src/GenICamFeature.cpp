/*
 * Moves values between asyn parameters and camera nodes and keeps the registry of these bindings.
 * A write checks the node's state, brings the value into the form its kind needs, limits it in
 * camera units, sends it and reads it back where possible; a read fetches, converts and publishes,
 * with the choices of an enumeration. Backend exceptions derived from std::exception end in
 * write() and read() as a result of 1. The set finds features by node name or parameter index, and
 * thins out repeated exception messages while many features are read in one operation.
 */
#include "GenICamFeature.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <variant>

#include "GCConvert.h"

namespace {

const char *const kCtor = "GenICamFeature";
const char *const kWrite = "GenICamFeature::write";
const char *const kRead = "GenICamFeature::read";
// Serves as the text shown to the records and as the mark in mEnumStrings by which readValue knows
// that it has already published it.
const char *const kNotAvailable = "N.A.";

const char *boolText(bool value) { return value ? "true" : "false"; }

} // namespace

// The units are decided by whole names, so a node whose name merely begins with "ExposureTime" is
// not taken as microseconds. With an index other than -1 the feature binds to an existing
// parameter and createParam is not called.
GenICamFeature::GenICamFeature(GenICamFeatureSet *set, const std::string &asynName,
                               asynParamType asynType, int asynIndex,
                               const std::string &featureName, GCFeatureType_t featureType)
    : mAsynName(asynName), mAsynType(asynType), mAsynIndex(asynIndex), mFeatureName(featureName),
      mFeatureType(featureType), mSet(set),
      mIsMicroseconds(featureName == "ExposureTime" || featureName == "ExposureTimeAbs" ||
                      featureName == "TriggerDelay")
{
    if (asynIndex != -1)
        return;
    // Overwrites the -1 in mAsynIndex with the new index. This has to happen before the feature is
    // inserted into the set, which files it under that index.
    asynStatus status =
        mSet->getPortDriver()->createParam(mAsynName.c_str(), mAsynType, &mAsynIndex);
    if (status != asynSuccess) {
        asynPrint(mSet->getUser(), ASYN_TRACE_ERROR,
                  "Param[%s] %s: [param=%s] failed to create param\n", mAsynName.c_str(), kCtor,
                  mAsynName.c_str());
        throw std::runtime_error(mAsynName);
    }
}

// Compares the tail of the name; the size test keeps the subtraction from wrapping on names
// shorter than the suffix.
bool GenICamFeature::isSelector()
{
    static const std::string suffix = "Selector";
    return mFeatureName.size() >= suffix.size() &&
           mFeatureName.compare(mFeatureName.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---------------------------------------------------------------------------
// Typed parameter access. Integer results of double parameters saturate at the
// target's limits (NaN gives 0); getters leave the output untouched unless the
// platform call succeeded.

namespace {

// One conversion per (target, source) pair of the three number types.
void convertNumber(int32_t &out, int32_t v) { out = v; }
// Wraps where the conversion from double saturates: 4294967295 arrives as -1, which keeps the bit
// pattern of an unsigned 32-bit value, and 4294967296 arrives as 0.
void convertNumber(int32_t &out, epicsInt64 v)
{
    out = static_cast<int32_t>(static_cast<uint32_t>(v)); // low 32 bits
}
void convertNumber(int32_t &out, double v) { out = GCTruncateSaturate<int32_t>(v); }
void convertNumber(epicsInt64 &out, int32_t v) { out = v; }
void convertNumber(epicsInt64 &out, epicsInt64 v) { out = v; }
void convertNumber(epicsInt64 &out, double v) { out = GCTruncateSaturate<epicsInt64>(v); }
void convertNumber(double &out, int32_t v) { out = v; }
void convertNumber(double &out, epicsInt64 v) { out = static_cast<double>(v); }
void convertNumber(double &out, double v) { out = v; }

// Fetches the parameter in its own type through the given member function, then converts to the
// type the caller wants. The local copy keeps the caller's value untouched when the call fails.
template <typename Native, typename T>
asynStatus getAs(asynStatus (asynPortDriver::*get)(int, Native *), asynPortDriver *pd, int index,
                 T &value)
{
    Native v{};
    asynStatus status = (pd->*get)(index, &v);
    if (status == asynSuccess)
        convertNumber(value, v);
    return status;
}

// Chooses the platform call by the parameter's type, not by the type of value, so an Int32
// parameter holding 5 can be read into a double as 5.0.
template <typename T>
int getNumber(asynPortDriver *pd, asynParamType type, int index, T &value)
{
    switch (type) {
    case asynParamInt32:
        // Native is spelled out so that the type of the member pointer is fixed and the right
        // overload of getIntegerParam is picked; T is deduced from value.
        return getAs<int>(&asynPortDriver::getIntegerParam, pd, index, value);
    case asynParamInt64:
        return getAs<epicsInt64>(&asynPortDriver::getInteger64Param, pd, index, value);
    case asynParamFloat64:
        return getAs<double>(&asynPortDriver::getDoubleParam, pd, index, value);
    default:
        return asynError;
    }
}

// The counterpart of getNumber: value is converted to the parameter's own type before the call. A
// double of 2.9 for an Int32 parameter is stored as 2, and 1e30 as 2147483647.
template <typename T>
int setNumber(asynPortDriver *pd, asynParamType type, int index, T value)
{
    switch (type) {
    case asynParamInt32: {
        int32_t v;
        convertNumber(v, value);
        return pd->setIntegerParam(index, v);
    }
    case asynParamInt64: {
        epicsInt64 v;
        convertNumber(v, value);
        return pd->setInteger64Param(index, v);
    }
    case asynParamFloat64: {
        double v;
        convertNumber(v, value);
        return pd->setDoubleParam(index, v);
    }
    default:
        return asynError;
    }
}

} // namespace

int GenICamFeature::getParam(epicsInt64 &value)
{
    return getNumber(mSet->getPortDriver(), mAsynType, mAsynIndex, value);
}

int GenICamFeature::getParam(int &value)
{
    return getNumber(mSet->getPortDriver(), mAsynType, mAsynIndex, value);
}

int GenICamFeature::getParam(double &value)
{
    return getNumber(mSet->getPortDriver(), mAsynType, mAsynIndex, value);
}

// Texts have no conversion from numbers: the type of the parameter is not looked at here, and the
// platform call's status tells whether it held a text.
int GenICamFeature::getParam(std::string &value)
{
    return mSet->getPortDriver()->getStringParam(mAsynIndex, value);
}

int GenICamFeature::setParam(epicsInt64 value)
{
    return setNumber(mSet->getPortDriver(), mAsynType, mAsynIndex, value);
}

int GenICamFeature::setParam(epicsInt32 value)
{
    return setNumber(mSet->getPortDriver(), mAsynType, mAsynIndex, value);
}

int GenICamFeature::setParam(double value)
{
    return setNumber(mSet->getPortDriver(), mAsynType, mAsynIndex, value);
}

int GenICamFeature::setParam(const std::string &value)
{
    return mSet->getPortDriver()->setStringParam(mAsynIndex, value);
}

// Goes straight to the integer call without looking at mAsynType, so it is meant for Int32
// parameters.
int GenICamFeature::setParam(bool value)
{
    return mSet->getPortDriver()->setIntegerParam(mAsynIndex, value ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Conversions

int GenICamFeature::convertEnum(int inputValue, GCConvertDirection_t direction)
{
    // Without a conversion the node's entry values and the parameter's values are the same
    // numbers.
    return mConversion ? mConversion->convertEnum(inputValue, direction) : inputValue;
}

// The units given by the node's name take precedence: an attached conversion is not consulted for
// such a node. An ExposureTime parameter of 0.01 s becomes 10000 for the camera, and 10000 from
// the camera becomes 0.01.
double GenICamFeature::convertDoubleUnits(double inputValue, GCConvertDirection_t direction)
{
    if (mIsMicroseconds)
        return direction == GCConvertFromEPICS ? inputValue * 1000000.0 : inputValue / 1000000.0;
    return mConversion ? mConversion->convertDouble(inputValue, direction) : inputValue;
}

// ---------------------------------------------------------------------------
// Values by node kind: the only place that tells the kinds apart. Integers,
// booleans (0 false) and enumerations (the entry's value) travel as epicsInt64,
// floats and their limits as double in parameter units, texts as std::string.

namespace {

// Commands, texts and the unknown kind are left out. Together with holdsInteger this splits the
// number kinds into those carried as epicsInt64 and those carried as double.
bool holdsNumber(GCFeatureType_t type)
{
    return type == GCFeatureTypeInteger || type == GCFeatureTypeBoolean || type == GCFeatureTypeEnum ||
           type == GCFeatureTypeDouble || type == GCFeatureTypeDoubleMin || type == GCFeatureTypeDoubleMax;
}

bool holdsInteger(GCFeatureType_t type)
{
    return type == GCFeatureTypeInteger || type == GCFeatureTypeBoolean || type == GCFeatureTypeEnum;
}

} // namespace

// Brings a caller's value into the alternative that the later steps fetch with std::get, which
// throws on any other. For an integer node 2.9 becomes 2 and NaN becomes 0; for a float node the
// integer 3 becomes 3.0. False means a text met a number kind or the reverse, and value is then
// unchanged.
bool GenICamFeature::inFeatureForm(GCValue &value) const
{
    if (mFeatureType == GCFeatureTypeString)
        return std::holds_alternative<std::string>(value);
    if (!holdsNumber(mFeatureType) || std::holds_alternative<std::string>(value) ||
        std::holds_alternative<std::monostate>(value))
        return false;
    if (holdsInteger(mFeatureType) && std::holds_alternative<double>(value))
        value = GCTruncateSaturate<epicsInt64>(std::get<double>(value));
    else if (!holdsInteger(mFeatureType) && std::holds_alternative<epicsInt64>(value))
        value = static_cast<double>(std::get<epicsInt64>(value));
    return true;
}

// Fills value from the bound parameter in the same form that inFeatureForm produces. When the
// parameter gives no value, the status is returned and value stays as it was, so the caller must
// not send it.
int GenICamFeature::paramValue(GCValue &value)
{
    int status = 0;
    if (mFeatureType == GCFeatureTypeInteger) {
        epicsInt64 v = 0;
        if ((status = getParam(v)) == 0)
            value = v;
    } else if (holdsInteger(mFeatureType)) {
        // Booleans and entries are 32-bit on the parameter side.
        int v = 0;
        if ((status = getParam(v)) == 0)
            value = epicsInt64(v);
    } else if (mFeatureType == GCFeatureTypeString) {
        std::string v;
        if ((status = getParam(v)) == 0)
            value = std::move(v);
    } else {
        double v = 0;
        if ((status = getParam(v)) == 0)
            value = v;
    }
    return status;
}

// Stores the value in the parameter and ignores the status of that call. A monostate, which
// receive() gives for kinds without a value, changes nothing. The records see the new number once
// the driver runs its parameter callbacks.
void GenICamFeature::publish(const GCValue &value)
{
    if (const epicsInt64 *v = std::get_if<epicsInt64>(&value))
        setParam(*v);
    else if (const double *d = std::get_if<double>(&value))
        setParam(*d);
    else if (const std::string *text = std::get_if<std::string>(&value))
        setParam(*text);
}

// Needs a value in the form of the feature's kind, as std::get throws otherwise. It prints
// whatever units the value is in at that moment. The default branch serves the float kinds.
std::string GenICamFeature::valueText(const GCValue &value) const
{
    char buf[64];
    switch (mFeatureType) {
    case GCFeatureTypeInteger:
        snprintf(buf, sizeof buf, "%lld", (long long)std::get<epicsInt64>(value));
        return buf;
    case GCFeatureTypeBoolean: return boolText(std::get<epicsInt64>(value) != 0);
    case GCFeatureTypeEnum:
        snprintf(buf, sizeof buf, "%d", static_cast<int>(std::get<epicsInt64>(value)));
        return buf;
    case GCFeatureTypeString: return std::get<std::string>(value);
    default:
        snprintf(buf, sizeof buf, "%f", std::get<double>(value));
        return buf;
    }
}

// Limits, steps and conversion to camera units; 1 (refused) or 0.
int GenICamFeature::limit(GCValue &value)
{
    // Expects a value already in the feature's form and changes it in place. Booleans and texts
    // pass through unchanged, having neither limits nor a conversion here.
    asynUser *user = mSet->getUser();
    const char *asynName = mAsynName.c_str();
    const char *node = mFeatureName.c_str();
    if (mFeatureType == GCFeatureTypeInteger) {
        epicsInt64 v = std::get<epicsInt64>(value);
        const epicsInt64 max = readIntegerMax();
        const epicsInt64 min = readIntegerMin();
        // The step is applied before the limits because rounding can take a value below the
        // minimum: with inc 4 and min 10, an 11 is rounded down to 8 and then raised to 10.
        const epicsInt64 inc = readIncrement();
        // A step of 0 or less is no step at all.
        if (inc > 1)
            v = (v / inc) * inc;
        if (v < min) {
            asynPrint(user, ASYN_TRACE_WARNING,
                      "Param[%s] %s: node %s value %lld is less than minimum %lld, setting to "
                      "minimum\n\n",
                      asynName, kWrite, node, (long long)v, (long long)min);
            v = min;
        }
        // A second test rather than an else, so the maximum has the last word even after the value
        // was raised to the minimum.
        if (v > max) {
            asynPrint(user, ASYN_TRACE_WARNING,
                      "Param[%s] %s: node %s value %lld is greater than maximum %lld, setting to "
                      "maximum\n\n",
                      asynName, kWrite, node, (long long)v, (long long)max);
            v = max;
        }
        value = v;
    } else if (mFeatureType == GCFeatureTypeEnum) {
        // An entry value has no range to be tested against; it just passes through the driver's
        // mapping to the camera's value.
        value = epicsInt64(convertEnum(static_cast<int>(std::get<epicsInt64>(value)), GCConvertFromEPICS));
    } else if (mFeatureType == GCFeatureTypeDouble) {
        double v = std::get<double>(value);
        // NaN would pass both limit tests and reach the camera; an infinity is
        // no setting either. A period of 0 becomes an infinite rate only below,
        // through the conversion, and is then limited to the node's maximum.
        if (!std::isfinite(v)) {
            // The text is built here because refuseWrite takes a finished reason, which also
            // becomes the last error that callers can show.
            char text[64];
            snprintf(text, sizeof text, "%f", v);
            return refuseWrite(ASYN_TRACE_ERROR, std::string("refuses value ") + text + ": not a finite number");
        }
        // The conversion must precede the limits, since the node reports those in camera units. An
        // ExposureTime of 2 s becomes 2000000 and, with a maximum of 1000000, is sent as 1000000.
        // The warnings below therefore print camera units as well.
        v = convertDoubleUnits(v, GCConvertFromEPICS);
        const double max = readDoubleMax();
        const double min = readDoubleMin();
        if (min > v) {
            asynPrint(user, ASYN_TRACE_WARNING,
                      "Param[%s] %s: node %s value %f is less than minimum %f, setting to "
                      "minimum\n\n",
                      asynName, kWrite, node, v, min);
            v = min;
        }
        if (v > max) {
            asynPrint(user, ASYN_TRACE_WARNING,
                      "Param[%s] %s: node %s value %f is greater than maximum %f, setting to "
                      "maximum\n\n",
                      asynName, kWrite, node, v, max);
            v = max;
        }
        value = v;
    }
    return 0;
}

// Takes the value that limit() left, in camera units, and does no conversion of its own. The kinds
// without a case, such as the float limits, send nothing.
void GenICamFeature::send(const GCValue &value)
{
    switch (mFeatureType) {
    case GCFeatureTypeInteger: writeInteger(std::get<epicsInt64>(value)); break;
    case GCFeatureTypeBoolean: writeBoolean(std::get<epicsInt64>(value) != 0); break;
    case GCFeatureTypeEnum: writeEnumIndex(static_cast<int>(std::get<epicsInt64>(value))); break;
    case GCFeatureTypeDouble: writeDouble(std::get<double>(value)); break;
    case GCFeatureTypeString: writeString(std::get<std::string>(value)); break;
    default: break;
    }
}

// Reads the node and returns the value as the parameter sees it, so enumerations and floats pass
// through their conversions here and callers must not convert again. Camera errors leave as
// exceptions for write() or read() to catch.
GCValue GenICamFeature::receive()
{
    switch (mFeatureType) {
    case GCFeatureTypeInteger: return readInteger();
    case GCFeatureTypeBoolean: return epicsInt64(readBoolean() ? 1 : 0);
    case GCFeatureTypeEnum: return epicsInt64(convertEnum(readEnumIndex(), GCConvertToEPICS));
    case GCFeatureTypeDouble: return convertDoubleUnits(readDouble(), GCConvertToEPICS);
    case GCFeatureTypeDoubleMin: return convertDoubleUnits(readDoubleMin(), GCConvertToEPICS);
    case GCFeatureTypeDoubleMax: return convertDoubleUnits(readDoubleMax(), GCConvertToEPICS);
    case GCFeatureTypeString: return readString();
    // A command or unknown node has no value; the empty result makes publish() do nothing.
    default: return {};
    }
}

// ---------------------------------------------------------------------------
// Write path

int GenICamFeature::write(const GCValue &value, GCValue *pReadbackValue, bool bSetParam)
{
    // Cleared before anything can fail, so that the reason of an earlier refusal does not outlive
    // a write that succeeds.
    mLastError.clear();
    try {
        return writeValue(value, pReadbackValue, bSetParam);
    } catch (const std::exception &e) {
        // Printing may be held back as a repeat within an operation, but the last error below is
        // set regardless, so the caller still learns the reason for this feature.
        if (mSet->printException(mAsynName, e.what()))
            asynPrint(mSet->getUser(), ASYN_TRACE_ERROR, "Param[%s] %s: feature %s exception %s\n\n",
                      mAsynName.c_str(), kWrite, mFeatureName.c_str(), e.what());
        mLastError = "node " + mFeatureName + " refused the write: " + e.what();
        return 1;
    }
}

// The caller chooses mask by how serious the refusal is: a node that is absent or unavailable at
// the moment is a warning, a value that cannot be used is an error.
int GenICamFeature::refuseWrite(int mask, const std::string &why)
{
    asynPrint(mSet->getUser(), mask, "Param[%s] %s: node %s %s\n\n", mAsynName.c_str(), kWrite,
              mFeatureName.c_str(), why.c_str());
    mLastError = "node " + mFeatureName + " " + why;
    return 1;
}

// Each step relies on the one before: state checks, then the form of the value, then limits and
// units, then sending and readback. A refusal returns before the camera is written to.
int GenICamFeature::writeValue(const GCValue &given, GCValue *pReadbackValue, bool bSetParam)
{
    asynUser *user = mSet->getUser();
    const char *asynName = mAsynName.c_str();
    const char *node = mFeatureName.c_str();

    // Asked in this order so that the reported reason is the most basic one, and a node that does
    // not exist is not asked for its access state.
    if (!isImplemented())
        return refuseWrite(ASYN_TRACE_WARNING, unimplementedReason());
    if (!isAvailable())
        return refuseWrite(ASYN_TRACE_WARNING, "is not available");
    if (!isWritable())
        return refuseWrite(ASYN_TRACE_ERROR, "is not writable");

    // Handled before the value is looked at, so any value is accepted and ignored. There is no
    // readback, and *pReadbackValue stays as the caller left it.
    if (mFeatureType == GCFeatureTypeCmd) {
        writeCommand();
        asynPrint(user, ASYN_TRACEIO_DRIVER, "Param[%s] %s: executed command %s\n\n", asynName, kWrite, node);
        return 0;
    }
    // The limits and the unknown kind have nothing to write.
    if (mFeatureType == GCFeatureTypeDoubleMin || mFeatureType == GCFeatureTypeDoubleMax ||
        mFeatureType == GCFeatureTypeUnknown)
        return 0;

    // Without a value from the caller the parameter supplies it; a parameter
    // that cannot give one (never set, or of a type without that conversion)
    // must not send an indeterminate value to the camera.
    GCValue value = given;
    // The status in the message is the one of the parameter call, which tells a parameter that was
    // never set from one of an unsuitable type.
    if (std::holds_alternative<std::monostate>(value)) {
        if (int status = paramValue(value))
            return refuseWrite(ASYN_TRACE_ERROR,
                               "cannot take its value from the parameter, status " + std::to_string(status));
    } else if (!inFeatureForm(value)) {
        return refuseWrite(ASYN_TRACE_ERROR, mFeatureType == GCFeatureTypeString ? "cannot take a number"
                                                                                 : "cannot take a text");
    }
    // limit() has already printed the reason and kept it as the last error.
    if (limit(value))
        return 1;
    // From here value is in camera units while the readback below is in parameter units: an
    // ExposureTime of 0.01 s is traced as set to 10000.000000 and read back as 0.010000.
    send(value);
    asynPrint(user, ASYN_TRACEIO_DRIVER, "Param[%s] %s: set property %s to %s\n\n", asynName, kWrite, node,
              valueText(value).c_str());
    // The camera may have settled on another value than the one sent, so the parameter takes what
    // is read back. A node that can't be read still counts as written, with the parameter and
    // *pReadbackValue untouched. An exception here is reported as a failed write although the
    // value has been sent.
    if (isReadable()) {
        GCValue readback = receive();
        asynPrint(user, ASYN_TRACEIO_DRIVER, "Param[%s] %s: readback property %s is %s\n\n", asynName, kWrite,
                  node, valueText(readback).c_str());
        if (bSetParam)
            publish(readback);
        // Moved out last, after the trace and publish() have used it.
        if (pReadbackValue)
            *pReadbackValue = std::move(readback);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Read path

int GenICamFeature::read(GCValue *pValue, bool bSetParam)
{
    try {
        // Inside the try although backends promise isImplemented never
        // throws: readAll runs inside record writes, where nothing may escape.
        if (!isImplemented())
            return 1;
        // Exceptions of the whole read, including those from listing the choices, end in the
        // handler below. A value published before the exception stays in the parameter.
        return readValue(pValue, bSetParam);
    } catch (const std::exception &e) {
        if (mSet->printException(mAsynName, e.what()))
            asynPrint(mSet->getUser(), ASYN_TRACE_ERROR, "Param[%s] %s: feature %s exception %s\n\n",
                      mAsynName.c_str(), kRead, mFeatureName.c_str(), e.what());
        return 1;
    }
}

// An enumeration whose choices come from the node is handled specially while it can't be read; the
// other kinds fail with 1 in that state.
int GenICamFeature::readValue(GCValue *pValue, bool bSetParam)
{
    asynUser *user = mSet->getUser();
    const char *asynName = mAsynName.c_str();
    const char *node = mFeatureName.c_str();

    asynPrint(user, ASYN_TRACE_FLOW, "Param[%s] %s: reading %s\n", asynName, kRead, node);

    // Tested for null first, as most uses of mConversion are: a feature without a conversion shows
    // the node's own entries.
    const bool ownChoices = mConversion && mConversion->ownChoices();
    if (mFeatureType == GCFeatureTypeEnum && !ownChoices) {
        if (!isImplemented() || !isAvailable() || !isReadable()) {
            // The records show a single "N.A." choice while the node cannot be
            // read; published once, until the camera offers choices again.
            if (!mEnumStrings.empty() && mEnumStrings[0] == kNotAvailable)
                return 0;
            // Remembered like a real list. The next successful read then finds a difference in
            // publishEnumChoices and sends the camera's entries to the records again.
            mEnumStrings.assign(1, kNotAvailable);
            mEnumValues.assign(1, 0);
            // doCallbacksEnum takes pointers to non-const char, hence the cast here and in
            // publishEnumChoices.
            char *strings[1] = {const_cast<char *>(kNotAvailable)};
            int values[1] = {0};
            int severities[1] = {0};
            mSet->getPortDriver()->doCallbacksEnum(strings, values, severities, 1, mAsynIndex, 0);
            // Counts as success, so an enumeration that is merely unavailable does not make
            // readAll report a failure. *pValue is not filled in on this path.
            return 0;
        }
    }
    // Asked again for enumerations too: the camera sees the same sequence of
    // checks before every value read, whatever the node's kind.
    if (!isAvailable()) {
        asynPrint(user, ASYN_TRACE_WARNING, "Param[%s] %s: node %s is not available\n\n",
                  asynName, kRead, node);
        return 1;
    }
    if (!isReadable()) {
        asynPrint(user, ASYN_TRACE_WARNING, "Param[%s] %s: node %s is not readable\n\n",
                  asynName, kRead, node);
        return 1;
    }

    // Already in parameter units; the same value goes to the parameter and to the caller.
    GCValue value = receive();
    if (bSetParam)
        publish(value);
    // A parameter with choices of its own keeps them; the conversion maps them.
    if (mFeatureType == GCFeatureTypeEnum && !ownChoices)
        publishEnumChoices();
    // The move empties a text, so it has to follow publish().
    if (pValue)
        *pValue = std::move(value);
    return 0;
}

// Sends the node's present entries to the records when they differ from the list last sent. That
// spares the records a callback on each read, while a list that changes with other settings is
// still followed.
void GenICamFeature::publishEnumChoices()
{
    // readEnumChoices appends, so entries left from the previous refresh would otherwise be taken
    // as offered now.
    mTempStrings.clear();
    mTempValues.clear();
    readEnumChoices(mTempStrings, mTempValues);
    // One value per name, even from a backend that lists fewer values than names.
    mTempValues.resize(mTempStrings.size(), 0);
    // Both lists are compared: entries that keep their names but get other values must be
    // published too.
    if (mTempStrings == mEnumStrings && mTempValues == mEnumValues)
        return;
    // Swapping makes the new list current and leaves the old one as scratch, whose storage the
    // next refresh reuses.
    mEnumStrings.swap(mTempStrings);
    mEnumValues.swap(mTempValues);
    const size_t numEnums = mEnumStrings.size();
    // Holds pointers into mEnumStrings, which must not change until the callback call has
    // returned.
    std::vector<char *> strings(numEnums);
    std::vector<int> severities(numEnums, 0);
    for (size_t i = 0; i < numEnums; i++)
        strings[i] = const_cast<char *>(mEnumStrings[i].c_str());
    mSet->getPortDriver()->doCallbacksEnum(strings.data(), mEnumValues.data(), severities.data(),
                                           numEnums, mAsynIndex, 0);
}

// Reads the node directly, past receive(), so no conversion applies: an ExposureTime that the
// parameter shows as 0.01 appears here as 10000.000000. It has no handler of its own, so
// exceptions from the backend reach the caller.
std::string GenICamFeature::getValueAsString()
{
    std::string text = "Not available";
    if (!isImplemented() || !isReadable())
        return text;
    char buf[64];
    switch (mFeatureType) {
    case GCFeatureTypeInteger:
        snprintf(buf, sizeof buf, "%lld", (long long)readInteger());
        text = buf;
        break;
    case GCFeatureTypeBoolean:
        text = boolText(readBoolean());
        break;
    case GCFeatureTypeEnum:
        text = readEnumString();
        break;
    case GCFeatureTypeDouble:
        snprintf(buf, sizeof buf, "%f", readDouble());
        text = buf;
        break;
    case GCFeatureTypeString:
        text = readString();
        break;
    // A command has nothing to show and gives an empty text, apart from the "Not available" that
    // the limit kinds keep.
    case GCFeatureTypeCmd:
        text.clear();
        break;
    case GCFeatureTypeDoubleMin:
    case GCFeatureTypeDoubleMax:
    case GCFeatureTypeUnknown:
        break;
    }
    return text;
}

// With details of 1 or less just the node's name and value are printed; higher levels add the
// binding, the access state and the limits.
void GenICamFeature::report(FILE *fp, int details)
{
    fprintf(fp, "      Node name: %s\n", mFeatureName.c_str());
    fprintf(fp, "          value: %s\n", getValueAsString().c_str());
    if (details <= 1)
        return;
    fprintf(fp, "      asynIndex: %d\n", mAsynIndex);
    fprintf(fp, "       asynName: %s\n", mAsynName.c_str());
    fprintf(fp, "       asynType: %d\n", (int)mAsynType);
    fprintf(fp, "  isImplemented: %s\n", boolText(isImplemented()));
    fprintf(fp, "    isAvailable: %s\n", boolText(isAvailable()));
    fprintf(fp, "     isReadable: %s\n", boolText(isReadable()));
    fprintf(fp, "     isWritable: %s\n", boolText(isWritable()));
    // The limits are asked for on readable nodes, since reading them from another may throw and
    // cut the report short.
    if (mFeatureType == GCFeatureTypeInteger && isReadable()) {
        fprintf(fp, "        minimum: %lld\n", (long long)readIntegerMin());
        fprintf(fp, "        maximum: %lld\n", (long long)readIntegerMax());
        fprintf(fp, "      increment: %lld\n", (long long)readIncrement());
    } else if (mFeatureType == GCFeatureTypeDouble && isReadable()) {
        fprintf(fp, "        minimum: %f\n", readDoubleMin());
        fprintf(fp, "        maximum: %f\n", readDoubleMax());
    } else if (mFeatureType == GCFeatureTypeEnum) {
        // Prints the choices as last published, without asking the camera, so the list is empty
        // before the first read and may be the single "N.A." entry.
        for (size_t i = 0; i < mEnumStrings.size(); i++)
            fprintf(fp, i == 0 ? "          enums: %d: %s\n" : "                 %d: %s\n",
                    mEnumValues[i], mEnumStrings[i].c_str());
    }
}

// ---------------------------------------------------------------------------
// The set

GenICamFeatureSet::GenICamFeatureSet(asynPortDriver *portDriver, asynUser *user)
    : mPortDriver(portDriver), mUser(user), mAcquisitionModeSingleFrame(-1),
      mAcquisitionModeMultiFrame(-1), mAcquisitionModeContinuous(-1)
{
}

// A feature whose index is already taken can still be found by its name, but getByIndex and
// readAll will not reach it. The set stores the bare pointer, so the feature must outlive it.
void GenICamFeatureSet::insert(GenICamFeature *pFeature, const std::string &name)
{
    if (!name.empty())
        mFeatureMap.emplace(name, pFeature); // multimap keeps equal keys in insertion order
    mAsynMap.emplace(pFeature->getAsynIndex(), pFeature); // no-op when the index is taken
}

GenICamFeature *GenICamFeatureSet::getByName(const std::string &name)
{
    // lower_bound gives the first of several equal keys; find() may give any.
    auto it = mFeatureMap.lower_bound(name);
    // For a missing name lower_bound stops at the next greater key, for example "GainAuto" when
    // "Gain" is asked for, hence the comparison.
    return (it == mFeatureMap.end() || it->first != name) ? nullptr : it->second;
}

GenICamFeature *GenICamFeatureSet::getByIndex(int index)
{
    auto it = mAsynMap.find(index);
    return it == mAsynMap.end() ? nullptr : it->second;
}

// Several parameters can be bound to one node, such as a float and its two limits. The search
// through the vector drops repeats and keeps the index order, which a sorted set would lose.
std::vector<std::string> GenICamFeatureSet::boundFeatureNames()
{
    std::vector<std::string> names;
    for (auto &entry : mAsynMap) {
        const std::string name = entry.second->getFeatureName();
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// mOuter copies the flag before the body raises it, and so records whether an operation was
// already running. A nested one leaves the flag and the collected exceptions to the outer one.
GenICamFeatureSet::Operation::Operation(GenICamFeatureSet &set, const char *name)
    : mSet(set), mName(name), mOuter(set.mInOperation)
{
    if (mOuter)
        return;
    mSet.mInOperation = true;
    // Starts from nothing, so texts from the previous operation print again in this one.
    mSet.mOperationExceptions.clear();
}

// Being a destructor, it also closes the operation when the scope is left early. The closing lines
// carry the name of the outermost operation and the parameter whose exception was printed.
GenICamFeatureSet::Operation::~Operation()
{
    if (mOuter)
        return;
    mSet.mInOperation = false;
    for (const OperationException &e : mSet.mOperationExceptions) {
        if (e.repeats > 0)
            asynPrint(mSet.mUser, ASYN_TRACE_ERROR,
                      "Param[%s] %s: the same exception from %d more feature%s, not printed\n\n", e.param.c_str(),
                      mName, e.repeats, e.repeats == 1 ? "" : "s");
    }
}

// If five features fail with the same text within an operation, the first call returns true and
// keeps the text; the next four return false and raise repeats to 4, which the destructor reports.
bool GenICamFeatureSet::printException(const std::string &asynName, const char *what)
{
    if (!mInOperation)
        return true;
    // Several texts are kept: the failed call's own exception is often
    // followed by another (the camera marked as not answering) that every
    // feature after it meets alike.
    for (OperationException &e : mOperationExceptions) {
        // Compares the contents of the text, not pointers, as what belongs to an exception object
        // that is gone by the next call.
        if (e.text == what) {
            ++e.repeats;
            return false;
        }
    }
    // The list is capped at kOperationTexts, here 4. A fifth different text is not kept, so it
    // prints each time it occurs.
    if (mOperationExceptions.size() < kOperationTexts)
        mOperationExceptions.push_back({asynName, what, 0});
    return true;
}

// Goes on after a failure, so one bad node does not keep the others from being refreshed; a result
// other than 0 says that at least one read failed.
int GenICamFeatureSet::readAll()
{
    Operation operation(*this, kRead);
    int result = 0;
    for (auto &entry : mAsynMap)
        result |= entry.second->read(nullptr, true);
    return result;
}

// A name without a feature is passed over and does not affect the result. Where several features
// share a name, the one inserted first is read.
int GenICamFeatureSet::readFeatures(const std::vector<std::string> &params)
{
    Operation operation(*this, kRead);
    int result = 0;
    for (const std::string &name : params) {
        if (GenICamFeature *pFeature = getByName(name))
            result |= pFeature->read(nullptr, true);
    }
    return result;
}

// Walks the map by name, so features come in alphabetical order, those sharing a node each have an
// entry, and a feature inserted with an empty name is left out.
void GenICamFeatureSet::report(FILE *fp, int details)
{
    fprintf(fp, "Feature list\n");
    for (auto &entry : mFeatureMap) {
        fprintf(fp, "\n");
        entry.second->report(fp, details);
    }
}
