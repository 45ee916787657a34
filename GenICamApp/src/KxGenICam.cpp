#include "KxGenICam.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "GCWriteOrder.h"
#include "epicsString.h"
#include "unpack12.h"

namespace {

const char *const driverName = "KxGenICam";
const char *const kNotUsed = "<not used by driver>";

// Type letter of a "GC_<letter>_<node>" name.
bool typeFromLetter(char letter, GCFeatureType_t *featureType, asynParamType *asynType)
{
    // Boolean, command and enumeration nodes share the 32-bit integer interface, so writes to them
    // arrive in writeInt32, while integer nodes arrive in writeInt64. For instance 'D' gives a
    // double feature on a Float64 parameter.
    switch (letter) {
    case 'B':
        *featureType = GCFeatureTypeBoolean;
        *asynType = asynParamInt32;
        return true;
    case 'C':
        *featureType = GCFeatureTypeCmd;
        *asynType = asynParamInt32;
        return true;
    case 'D':
        *featureType = GCFeatureTypeDouble;
        *asynType = asynParamFloat64;
        return true;
    case 'E':
        *featureType = GCFeatureTypeEnum;
        *asynType = asynParamInt32;
        return true;
    case 'I':
        *featureType = GCFeatureTypeInteger;
        *asynType = asynParamInt64;
        return true;
    case 'S':
        *featureType = GCFeatureTypeString;
        *asynType = asynParamOctet;
        return true;
    default:
        // Both outputs are left unset here, so a caller must not use them after a false return.
        return false;
    }
}

} // namespace

KxGenICam::KxGenICam(const char *portName, size_t maxMemory, int priority, int stackSize)
    : KxDriver(portName, 1, 0, 0, maxMemory, asynEnumMask | asynInt64Mask,
               asynEnumMask | asynInt64Mask, ASYN_CANBLOCK, 1, priority, stackSize),
      mGCFeatureSet(this, pasynUserSelf), mFirstParam(0), mFirstDrvUserCreateCall(true),
      mWasAcquiring(false), mImageModeConversion(mGCFeatureSet)
{
    createParam("GC_FRAMERATE", asynParamFloat64, &GCFrameRate);
    mFirstParam = GCFrameRate;
    createParam("GC_FRAMERATE_ENABLE", asynParamInt32, &GCFrameRateEnable);
    createParam("GC_TRIGGER_SOURCE", asynParamInt32, &GCTriggerSource);
    createParam("GC_TRIGGER_OVERLAP", asynParamInt32, &GCTriggerOverlap);
    createParam("GC_TRIGGER_SOFTWARE", asynParamInt32, &GCTriggerSoftware);
    createParam("GC_EXPOSURE_MODE", asynParamInt32, &GCExposureMode);
    createParam("GC_EXPOSURE_AUTO", asynParamInt32, &GCExposureAuto);
    createParam("GC_GAIN_AUTO", asynParamInt32, &GCGainAuto);
    createParam("GC_PIXEL_FORMAT", asynParamInt32, &GCPixelFormat);
    createParam("TEMPERATURE", asynParamFloat64, &Temperature);

    // What the camera or the frames report; a record's value would only be
    // overwritten, or would show a state the camera is not in.
    for (int index : {DriverVersion, Manufacturer, Model, SerialNumber, SDKVersion, FirmwareVersion,
                      MaxSizeX, MaxSizeY, Status, NumImagesCounter, TimeRemaining, TemperatureActual,
                      ArraySizeX, ArraySizeY, ArraySizeZ, ArraySize})
        setReadOnly(index);

    setIntegerParam(BitsPerPixel, 8);
    setIntegerParam(DataType, NDUInt8);
    setIntegerParam(ColorMode, NDColorModeMono);
    setIntegerParam(ArraySizeZ, 0);
    setIntegerParam(MinX, 0);
    setIntegerParam(MinY, 0);
    setIntegerParam(ReverseX, 0);
    setIntegerParam(ReverseY, 0);
    setDoubleParam(Temperature, 0.0);
    setStringParam(StringToServer, kNotUsed);
    setStringParam(StringFromServer, kNotUsed);
}

// Reached by a write to ReadStatus. The callbacks must follow readAll, since they publish what it
// has just stored.
asynStatus KxGenICam::readStatus()
{
    mGCFeatureSet.readAll();
    callParamCallbacks();
    return asynSuccess;
}

void KxGenICam::report(FILE *fp, int details)
{
    // At detail level 0 the camera is not touched and only the framework's part is printed. That
    // part also follows when the feature list was cut short by an exception.
    if (details > 0) {
        // A node operation that throws ends the feature list, not the IOC shell.
        try {
            mGCFeatureSet.report(fp, details);
        } catch (const std::exception &e) {
            fprintf(fp, "%s::%s feature report ended by exception %s\n", driverName, "report",
                    e.what());
        }
    }
    KxDriver::report(fp, details);
}

// ---------------------------------------------------------------------------
// Dynamic feature parameters

asynStatus KxGenICam::drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                    const char **pptypeName, size_t *psize)
{
    static const char *functionName = "drvUserCreate";

    // The flag is cleared before the binding runs, so the standard features are bound at most
    // once, whatever becomes of single nodes. Doing it before the name lookup below means the
    // standard parameters already have their features when the first record connects.
    if (mFirstDrvUserCreateCall) {
        mFirstDrvUserCreateCall = false;
        addKxDriverFeatures();
    }

    int index;
    // A name that already exists skips the whole block. This keeps fixed names such as
    // "GC_FRAMERATE" from being read as type letter 'F', and lets a second record with the same
    // dynamic name share the first one's parameter. A null name or a bare "GC_" goes straight to
    // the base class.
    if (drvInfo && findParam(drvInfo, &index) != asynSuccess && strncmp(drvInfo, "GC_", 3) == 0 &&
        strlen(drvInfo) > 3) {
        const char letter = drvInfo[3];
        GCFeatureType_t featureType;
        asynParamType asynType;
        if (!typeFromLetter(letter, &featureType, &asynType)) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s [%s] couldn't match %c to an asyn type",
                      driverName, functionName, drvInfo, letter);
            asynSetErrorMessage(pasynUser, "%s::%s [%s] couldn't match %c to an asyn type",
                                driverName, functionName, drvInfo, letter);
            return asynError;
        }
        // The node name starts after the separator; a name that ends at the
        // type letter has neither.
        if (strlen(drvInfo) < 5) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s::%s [%s] has no separator and node name after the type letter\n",
                      driverName, functionName, drvInfo);
            asynSetErrorMessage(pasynUser,
                                "%s::%s [%s] has no separator and node name after the type letter",
                                driverName, functionName, drvInfo);
            return asynError;
        }
        const std::string asynName(drvInfo);
        // In "GC_D_ExposureTime" the prefix takes positions 0 to 2, the type letter 3 and the
        // separator 4, so the node name "ExposureTime" starts at 5.
        const std::string featureName(drvInfo + 5);
        GenICamFeature *pFeature = nullptr;
        try {
            // The index is -1 because the lookup above found no parameter of this name; the
            // standard bindings pass the index of an existing parameter instead. The base class
            // call at the end looks the name up again, so the parameter has to exist once the
            // feature has been created.
            pFeature =
                createFeature(&mGCFeatureSet, asynName, asynType, -1, featureName, featureType);
        } catch (const std::exception &e) {
            // The feature constructor has reported why; the record stays unbound.
            asynSetErrorMessage(pasynUser, "%s::%s [%s] feature not created: %s", driverName,
                                functionName, drvInfo, e.what());
            return asynError;
        }
        if (!pFeature)
            return asynError;
        // The feature is inserted without asking whether the camera implements the node, unlike on
        // the standard binding paths. Writes to such a parameter are caught later by
        // unimplementedFeature.
        mGCFeatureSet.insert(pFeature, featureName);
        // Read at once so that a connecting record can start from the camera's value.
        pFeature->read(nullptr, true);
    }
    return KxDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
}

asynStatus KxGenICam::createMultiFeature(const std::string &asynName, asynParamType asynType,
                                         int asynIndex,
                                         const std::vector<GCFeatureStruct_t> &features,
                                         GCValueConversion *conversion)
{
    for (const GCFeatureStruct_t &alt : features) {
        GenICamFeature *pFeature = createFeature(&mGCFeatureSet, asynName, asynType, asynIndex,
                                                 alt.featureName, alt.featureType);
        if (pFeature)
            pFeature->setConversion(conversion);
        if (pFeature && pFeature->isImplemented()) {
            mGCFeatureSet.insert(pFeature, alt.featureName);
            pFeature->read(nullptr, true);
            return asynSuccess;
        }
    }
    return asynError;
}

// Supplies the choices of an enumeration record from the node itself. Each entry of strings is
// heap memory owned through the array: the old text is freed and replaced by a fresh duplicate, so
// an entry must be null or allocated, never a literal.
asynStatus KxGenICam::readEnum(asynUser *pasynUser, char *strings[], int values[],
                               int severities[], size_t nElements, size_t *nIn)
{
    const int index = pasynUser->reason;
    GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
    if (!pFeature)
        return asynError;
    const GCFeatureType_t type = pFeature->getFeatureType();
    if (type != GCFeatureTypeEnum && type != GCFeatureTypeUnknown)
        return asynError;
    // ImageMode is bound to an enumeration node too, but its choices are not taken from there. The
    // node's numbers for the three modes are kept in the feature set by addKxDriverFeatures
    // instead.
    if (index == ImageMode)
        return asynError;

    *nIn = 0;
    // isImplemented, isAvailable and the other node queries may throw, so they stand inside the
    // try block together with the reading of the choices.
    try {
        if (!pFeature->isImplemented() || !pFeature->isAvailable() || !pFeature->isReadable()) {
            // Room for no choice at all leaves nothing to write into.
            if (nElements == 0)
                return asynSuccess;
            free(strings[0]);
            // A node that cannot be read now still yields one placeholder choice and success, so
            // the request does not fail just because the node is unavailable.
            strings[0] = epicsStrDup("N.A.");
            values[0] = 0;
            *nIn = 1;
            return asynSuccess;
        }
        std::vector<std::string> enumStrings;
        std::vector<int> enumValues;
        pFeature->readEnumChoices(enumStrings, enumValues);
        // Stops at the shorter of the node's list and the caller's arrays: with 20 choices and
        // room for 16, the last 4 are dropped. The count is raised after each complete entry, so
        // it never covers one that is not filled in.
        for (size_t i = 0; i < enumStrings.size() && i < nElements; i++) {
            free(strings[i]);
            strings[i] = epicsStrDup(enumStrings[i].c_str());
            values[i] = i < enumValues.size() ? enumValues[i] : 0;
            severities[i] = 0;
            *nIn = i + 1;
        }
    } catch (const std::exception &e) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n", driverName,
                  "readEnum", pFeature->getFeatureName().c_str(), e.what());
        return asynError;
    }
    return asynSuccess;
}

// ---------------------------------------------------------------------------
// Standard parameter mapping

asynStatus KxGenICam::addKxDriverFeatures()
{
    struct stdParam {
        int index;
        const char *featureName;
        GCFeatureType_t featureType;
        // Bound in its place where the camera lacks the first node.
        const char *fallbackName = nullptr;
    };
    const stdParam table[] = {
        {ImageMode, "AcquisitionMode", GCFeatureTypeEnum},
        {FirmwareVersion, "DeviceFirmwareVersion", GCFeatureTypeString},
        {Manufacturer, "DeviceVendorName", GCFeatureTypeString},
        {Model, "DeviceModelName", GCFeatureTypeString},
        // Cameras without the maximum of the region, aravis's simulated one
        // among them, give at least the sensor's size.
        {MaxSizeX, "WidthMax", GCFeatureTypeInteger, "SensorWidth"},
        {MaxSizeY, "HeightMax", GCFeatureTypeInteger, "SensorHeight"},
        {SizeX, "Width", GCFeatureTypeInteger},
        {SizeY, "Height", GCFeatureTypeInteger},
        {MinX, "OffsetX", GCFeatureTypeInteger},
        {MinY, "OffsetY", GCFeatureTypeInteger},
        {BinX, "BinningHorizontal", GCFeatureTypeInteger},
        {BinY, "BinningVertical", GCFeatureTypeInteger},
        {NumImages, "AcquisitionFrameCount", GCFeatureTypeInteger},
        {Gain, "Gain", GCFeatureTypeDouble},
        {TriggerMode, "TriggerMode", GCFeatureTypeEnum},
        {TemperatureActual, "DeviceTemperature", GCFeatureTypeDouble},
        {GCTriggerSource, "TriggerSource", GCFeatureTypeEnum},
        {GCTriggerOverlap, "TriggerOverlap", GCFeatureTypeEnum},
        {GCTriggerSoftware, "TriggerSoftware", GCFeatureTypeCmd},
        {GCExposureMode, "ExposureMode", GCFeatureTypeEnum},
        {GCExposureAuto, "ExposureAuto", GCFeatureTypeEnum},
        {GCGainAuto, "GainAuto", GCFeatureTypeEnum},
        {GCPixelFormat, "PixelFormat", GCFeatureTypeEnum},
        {ReverseX, "ReverseX", GCFeatureTypeBoolean},
        {ReverseY, "ReverseY", GCFeatureTypeBoolean},
    };

    for (const stdParam &row : table) {
        asynParamType asynType = asynParamNotDefined;
        const char *asynName = "";
        getParamType(row.index, &asynType);
        getParamName(row.index, &asynName);
        // This runs inside a parameter lookup: a node that throws leaves its
        // parameter unbound instead of ending the request.
        try {
            const char *featureName = row.featureName;
            GenICamFeature *pFeature = createFeature(&mGCFeatureSet, asynName, asynType, row.index,
                                                     featureName, row.featureType);
            if ((!pFeature || !pFeature->isImplemented()) && row.fallbackName) {
                featureName = row.fallbackName;
                pFeature = createFeature(&mGCFeatureSet, asynName, asynType, row.index,
                                         featureName, row.featureType);
            }
            if (!pFeature || !pFeature->isImplemented()) {
                if (row.index == ReverseX || row.index == ReverseY)
                    mAbsentNodes[row.index] = row.featureName;
                continue;
            }
            if (row.index == ImageMode)
                pFeature->setConversion(&mImageModeConversion);
            // Registered only once its mode values are known: an image mode
            // bound without them would send -1 to the camera.
            if (pFeature->getAsynIndex() == ImageMode) {
                std::vector<std::string> enumStrings;
                std::vector<int> enumValues;
                pFeature->readEnumChoices(enumStrings, enumValues);
                for (size_t i = 0; i < enumStrings.size() && i < enumValues.size(); i++) {
                    if (enumStrings[i] == "Continuous")
                        mGCFeatureSet.mAcquisitionModeContinuous = enumValues[i];
                    else if (enumStrings[i] == "MultiFrame")
                        mGCFeatureSet.mAcquisitionModeMultiFrame = enumValues[i];
                    else if (enumStrings[i] == "SingleFrame")
                        mGCFeatureSet.mAcquisitionModeSingleFrame = enumValues[i];
                }
            }
            mGCFeatureSet.insert(pFeature, featureName);
            pFeature->read(nullptr, true);
        } catch (const std::exception &e) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n",
                      driverName, "addKxDriverFeatures", row.featureName, e.what());
        }
    }

    static const std::vector<GCFeatureStruct_t> frameRateEnable = {
        {"AcquisitionFrameRateEnable", GCFeatureTypeBoolean},
        {"AcquisitionFrameRateEnabled", GCFeatureTypeBoolean},
    };
    static const std::vector<GCFeatureStruct_t> exposureTime = {
        {"ExposureTime", GCFeatureTypeDouble},
        {"ExposureTimeAbs", GCFeatureTypeDouble},
    };
    static const std::vector<GCFeatureStruct_t> frameRate = {
        {"AcquisitionFrameRate", GCFeatureTypeDouble},
        {"AcquisitionFrameRateAbs", GCFeatureTypeDouble},
    };
    static const std::vector<GCFeatureStruct_t> serialNumber = {
        {"DeviceSerialNumber", GCFeatureTypeString},
        {"DeviceID", GCFeatureTypeString},
    };
    // SFNC names no temperature setpoint; these are the names cooled cameras
    // give the sensor's or the device's target temperature (degrees Celsius).
    static const std::vector<GCFeatureStruct_t> temperatureSetpoint = {
        {"DeviceTemperatureSetpoint", GCFeatureTypeDouble},
        {"SensorTemperatureSetpoint", GCFeatureTypeDouble},
        {"SensorTemperatureSetpointValue", GCFeatureTypeDouble},
        {"TemperatureSetpoint", GCFeatureTypeDouble},
    };
    static const std::vector<GCFeatureStruct_t> gain = {
        {"Gain", GCFeatureTypeDouble},
        {"GainRaw", GCFeatureTypeInteger},
        {"GainRawChannelA", GCFeatureTypeInteger},
    };
    struct multiBinding {
        const char *asynName;
        asynParamType asynType;
        int index;
        const std::vector<GCFeatureStruct_t> *features;
        GCValueConversion *conversion;
    };
    const multiBinding bindings[] = {
        {"GC_FRAMERATE_ENABLE", asynParamInt32, GCFrameRateEnable, &frameRateEnable, nullptr},
        {"ACQ_TIME", asynParamFloat64, AcquireTime, &exposureTime, nullptr},
        {"GC_FRAMERATE", asynParamFloat64, GCFrameRate, &frameRate, nullptr},
        {"ACQ_PERIOD", asynParamFloat64, AcquirePeriod, &frameRate, &mPeriodConversion},
        {"SERIAL_NUMBER", asynParamOctet, SerialNumber, &serialNumber, nullptr},
        {"GAIN", asynParamFloat64, Gain, &gain, nullptr},
        {"TEMPERATURE", asynParamFloat64, Temperature, &temperatureSetpoint, nullptr},
    };
    for (const multiBinding &b : bindings) {
        try {
            if (createMultiFeature(b.asynName, b.asynType, b.index, *b.features, b.conversion) != asynSuccess &&
                b.index == Temperature) {
                std::string names;
                for (const GCFeatureStruct_t &alt : *b.features)
                    names += std::string(names.empty() ? "" : " or ") + alt.featureName;
                mAbsentNodes[Temperature] = names;
            }
        } catch (const std::exception &e) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n",
                      driverName, "addKxDriverFeatures", b.asynName, e.what());
        }
    }
    return asynSuccess;
}

// ---------------------------------------------------------------------------
// Conversions of the driver's own parameters

int GCImageModeConversion::convertEnum(int inputValue, GCConvertDirection_t direction)
{
    const int single = mSet.mAcquisitionModeSingleFrame;
    const int multi = mSet.mAcquisitionModeMultiFrame;
    const int continuous = mSet.mAcquisitionModeContinuous;
    if (direction == GCConvertFromEPICS) {
        mImageMode = inputValue;
        switch (inputValue) {
        case 0:
            return single;
        case 1:
            // A camera without "MultiFrame" counts frames itself in continuous mode.
            return multi != -1 ? multi : continuous;
        case 2:
            return continuous;
        default:
            return inputValue;
        }
    }
    int result = inputValue;
    if (inputValue == single)
        result = 0;
    else if (inputValue == multi)
        result = 1;
    else if (inputValue == continuous)
        result = 2;
    // Without "MultiFrame" the camera reports continuous for a multiple-image
    // request; the parameter keeps what was asked for.
    if (multi == -1)
        result = mImageMode;
    return result;
}

// ---------------------------------------------------------------------------
// Parameter writes and acquisition control

void KxGenICam::setReadOnly(int index)
{
    // Negative indices are ignored. Otherwise the vector grows just far enough: marking index 40
    // in an empty vector makes 41 entries, of which only the last is true.
    if (index < 0)
        return;
    if (static_cast<size_t>(index) >= mReadOnly.size())
        mReadOnly.resize(static_cast<size_t>(index) + 1, false);
    mReadOnly[static_cast<size_t>(index)] = true;
}

bool KxGenICam::isReadOnly(int index) const
{
    // An index beyond the vector was never marked and counts as writable. The range tests must
    // come before the element access, which does no checking of its own.
    return index >= 0 && static_cast<size_t>(index) < mReadOnly.size() && mReadOnly[static_cast<size_t>(index)];
}

asynStatus KxGenICam::refuseReadOnly(asynUser *pasynUser, const char *functionName)
{
    // The default text stays in the message if the name lookup fails.
    const char *name = "unknownReason";
    getParamName(pasynUser->reason, &name);
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s::%s parameter %s is read-only\n", driverName, functionName, name);
    asynSetErrorMessage(pasynUser, "parameter %s is read-only", name);
    return asynError;
}

// A setting whose node the camera lacks keeps its one value: a write of it
// succeeds, any other is refused with the missing node's name, so a client
// never takes the value for one the camera holds.
asynStatus KxGenICam::refuseAbsentNode(asynUser *pasynUser, const char *functionName, const std::string &shown)
{
    const char *name = "unknownReason";
    getParamName(pasynUser->reason, &name);
    const std::string &node = mAbsentNodes.at(pasynUser->reason);
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s::%s %s refused: the camera has no %s feature, it stays %s\n",
              driverName, functionName, name, node.c_str(), shown.c_str());
    asynSetErrorMessage(pasynUser, "%s: the camera has no %s feature, it stays %s", name, node.c_str(),
                        shown.c_str());
    return asynError;
}

GenICamFeature *KxGenICam::unimplementedFeature(int index)
{
    GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
    // Null covers two cases, a parameter with no feature and one whose node is implemented; in
    // both the write may go on.
    return pFeature && !pFeature->isImplemented() ? pFeature : nullptr;
}

// The parameter of a node the camera lacks holds no value to go back to, so the
// write is refused before anything is stored; the feature says why.
asynStatus KxGenICam::refuseUnimplemented(asynUser *pasynUser, GenICamFeature *pFeature)
{
    pFeature->write(GCValue(), nullptr, false);
    asynSetErrorMessage(pasynUser, "%s", pFeature->lastError().c_str());
    return asynError;
}

// A write the feature refused (node not implemented, unavailable, not writable,
// a value it cannot take, an error of the camera) fails the request with the
// feature's reason. The parameter gets back the value it held before, which the
// read-back of all features then replaces by the camera's where it can.
template <typename Restore>
asynStatus KxGenICam::writeFeature(asynUser *pasynUser, GenICamFeature *pFeature, const GCValue &value,
                                   asynStatus status, Restore restore)
{
    GenICamFeatureSet::Operation operation(mGCFeatureSet, "KxGenICam::writeFeature");
    if (pFeature->write(value, nullptr, true) != 0) {
        restore();
        asynSetErrorMessage(pasynUser, "%s", pFeature->lastError().c_str());
        status = asynError;
    }
    mGCFeatureSet.readAll();
    return status;
}

asynStatus KxGenICam::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    static const char *functionName = "writeInt32";
    const int index = pasynUser->reason;
    if (isReadOnly(index))
        return refuseReadOnly(pasynUser, functionName);
    if (GenICamFeature *pFeature = unimplementedFeature(index))
        return refuseUnimplemented(pasynUser, pFeature);
    if (mAbsentNodes.count(index)) {
        int current = 0;
        getIntegerParam(index, &current);
        if (value != current)
            return refuseAbsentNode(pasynUser, functionName, std::to_string(current));
    }
    // Single, multiple and continuous are all there is: another number would
    // reach the camera's acquisition mode as it is, or be taken as one of them.
    if (index == ImageMode && (value < KxImageSingle || value > KxImageContinuous)) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s::%s IMAGE_MODE value %d refused: 0 single, 1 multiple, 2 continuous\n",
                  driverName, functionName, value);
        asynSetErrorMessage(pasynUser, "IMAGE_MODE: value %d refused, 0 single, 1 multiple, 2 continuous", value);
        return asynError;
    }
    // A count of no frames is no acquisition: taken, it would end a multiple-image
    // acquisition after its first frame, and it would lie in wait for a later
    // switch to multiple mode in the other modes, so it is refused in every mode.
    if (index == NumImages && value < 1) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s::%s NUM_IMAGES value %d refused: at least 1 image is needed\n",
                  driverName, functionName, value);
        asynSetErrorMessage(pasynUser, "NUM_IMAGES: value %d refused, at least 1 image is needed", value);
        return asynError;
    }
    int acquiring = 0;
    getIntegerParam(Acquire, &acquiring);
    asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER, "%s%s: entry acquiring=%d\n", driverName,
              functionName, acquiring);

    int previous = 0;
    const bool hadPrevious = getIntegerParam(index, &previous) == asynSuccess;
    asynStatus status = setIntegerParam(index, value);
    if (index < mFirstParam)
        status = KxDriver::writeInt32(pasynUser, value);

    GenICamFeatureSet::Operation operation(mGCFeatureSet, "KxGenICam::writeInt32");
    if (index == Acquire) {
        if (value != 0 && acquiring == 0) {
            status = startCapture();
            asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER, "%s%s: called startCapture()\n",
                      driverName, functionName);
        } else if (value == 0 && acquiring != 0) {
            status = stopCapture();
            asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER, "%s%s: called stopCapture()\n",
                      driverName, functionName);
        }
    } else if (index == SizeX || index == SizeY || index == MinX || index == MinY ||
               index == BinX || index == BinY) {
        status = setImageParams();
    } else if (index == ReadStatus) {
        status = readStatus();
    }

    // Pixel-format and frame-count changes are accepted by cameras only while
    // idle. Stopping capture has ended when stopCapture returns, so nothing is
    // waited for around the write, and an idle camera is not paused at all.
    GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
    const bool bracket = acquiring != 0 && writeNeedsIdleCamera(index, value, pFeature);
    if (bracket)
        pauseAcquisition();
    if (pFeature) {
        mClientWritten.insert(index);
        status = writeFeature(pasynUser, pFeature, epicsInt64(value), status, [&] {
            if (hadPrevious)
                setIntegerParam(index, previous);
        });
    }
    if (bracket)
        resumeAcquisition();
    if (pFeature)
        checkCaptureSettings();

    asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER, "%s::%s function=%d, value=%d, status=%d\n",
              driverName, functionName, index, value, status);
    callParamCallbacks();
    return status;
}

// A pause costs the frames of a stop and a start (a client writing the frame
// count a thousand times a second stopped the stream), so it is made only for
// a write that will change a node the camera takes only while idle: not for a
// parameter without a node, a node that is unavailable (the write is refused),
// a value the camera already holds, a format the camera does not offer, or a
// frame count while the camera does not count frames (only multiple mode does).
bool KxGenICam::writeNeedsIdleCamera(int index, epicsInt32 value, GenICamFeature *pFeature)
{
    if (!pFeature || (index != GCPixelFormat && index != NumImages))
        return false;
    if (index == NumImages) {
        int imageMode = KxImageContinuous;
        getIntegerParam(ImageMode, &imageMode);
        if (imageMode != KxImageMultiple)
            return false;
    }
    try {
        if (!pFeature->isAvailable())
            return false;
        GCValue current;
        if (pFeature->read(&current, false) == 0 && current == GCValue(epicsInt64(value)))
            return false;
        if (index == NumImages)
            return true;
        std::vector<std::string> names;
        std::vector<int> values;
        pFeature->readEnumChoices(names, values);
        return std::find(values.begin(), values.end(), value) != values.end();
    } catch (const std::exception &e) {
        // The write itself will meet the same fault and say so; pausing is the
        // safe side for a camera that could not be asked.
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n", driverName,
                  "writeNeedsIdleCamera", pFeature->getFeatureName().c_str(), e.what());
        return true;
    }
}

asynStatus KxGenICam::writeInt64(asynUser *pasynUser, epicsInt64 value)
{
    const int index = pasynUser->reason;
    if (isReadOnly(index))
        return refuseReadOnly(pasynUser, "writeInt64");
    if (GenICamFeature *pFeature = unimplementedFeature(index))
        return refuseUnimplemented(pasynUser, pFeature);
    epicsInt64 previous = 0;
    const bool hadPrevious = getInteger64Param(index, &previous) == asynSuccess;
    asynStatus status = setInteger64Param(index, value);
    if (index < mFirstParam)
        status = asynPortDriver::writeInt64(pasynUser, value);
    if (GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index)) {
        mClientWritten.insert(index);
        status = writeFeature(pasynUser, pFeature, value, status, [&] {
            if (hadPrevious)
                setInteger64Param(index, previous);
        });
        checkCaptureSettings();
    }
    asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER, "%s::%s function=%d, value=%lld, status=%d\n",
              driverName, "writeInt64", index, (long long)value, status);
    callParamCallbacks();
    return status;
}

asynStatus KxGenICam::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int index = pasynUser->reason;
    if (isReadOnly(index))
        return refuseReadOnly(pasynUser, "writeFloat64");
    // NaN and the infinities are no setting of any camera or parameter: refused
    // before anything is stored (truncated towards an integer node, NaN would
    // even become 0).
    if (!std::isfinite(value)) {
        const char *name = "unknownReason";
        getParamName(index, &name);
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s::%s %s value %f is not a finite number, refused\n",
                  driverName, "writeFloat64", name, value);
        asynSetErrorMessage(pasynUser, "%s: value %f is not a finite number", name, value);
        return asynError;
    }
    if (GenICamFeature *pFeature = unimplementedFeature(index))
        return refuseUnimplemented(pasynUser, pFeature);
    if (mAbsentNodes.count(index)) {
        double current = 0;
        getDoubleParam(index, &current);
        if (value != current) {
            char shown[32];
            snprintf(shown, sizeof shown, "%g", current);
            return refuseAbsentNode(pasynUser, "writeFloat64", shown);
        }
    }
    double previous = 0;
    const bool hadPrevious = getDoubleParam(index, &previous) == asynSuccess;
    asynStatus status = setDoubleParam(index, value);
    if (index < mFirstParam)
        status = asynPortDriver::writeFloat64(pasynUser, value);
    if (GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index)) {
        mClientWritten.insert(index);
        // Toward an integer node the feature truncates, saturating at its limits.
        status = writeFeature(pasynUser, pFeature, value, status, [&] {
            if (hadPrevious)
                setDoubleParam(index, previous);
        });
        checkCaptureSettings();
    }
    asynPrint(pasynUser, ASYN_TRACEIO_DRIVER, "%s::%s function=%d, value=%f, status=%d\n",
              driverName, "writeFloat64", index, value, status);
    callParamCallbacks();
    return status;
}

// A node question asked outside the feature's own write and read paths, which
// catch what the node throws: an exception is traced and counts as no.
template <typename Question>
bool KxGenICam::askFeature(GenICamFeature *pFeature, const char *functionName, Question question)
{
    try {
        return question();
    } catch (const std::exception &e) {
        if (mGCFeatureSet.printException(pFeature->getAsynName(), e.what()))
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n", driverName, functionName,
                      pFeature->getFeatureName().c_str(), e.what());
        return false;
    }
}

void KxGenICam::restoreClientSettings()
{
    std::vector<std::pair<GCWriteStage, GenICamFeature *>> order;
    for (int index : mClientWritten) {
        GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
        // A command is an action, not a setting: it is not repeated.
        if (!pFeature || pFeature->getFeatureType() == GCFeatureTypeCmd)
            continue;
        const bool isSelector = askFeature(pFeature, "restoreClientSettings", [pFeature] {
            return pFeature->isImplemented() && pFeature->isSelector();
        });
        order.emplace_back(gcWriteStage(pFeature->getFeatureName(), pFeature->getFeatureType(), isSelector),
                           pFeature);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &entry : order) {
        GenICamFeature *pFeature = entry.second;
        if (askFeature(pFeature, "restoreClientSettings",
                       [pFeature] { return pFeature->isImplemented() && pFeature->isWritable(); }))
            pFeature->write(GCValue(), nullptr, false);
    }
}

// A string bound to a feature goes to its node and is read back, so the
// parameter shows what the camera holds; other strings are only stored.
asynStatus KxGenICam::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                 size_t *nActual)
{
    const int index = pasynUser->reason;
    if (isReadOnly(index)) {
        if (nActual)
            *nActual = 0;
        return refuseReadOnly(pasynUser, "writeOctet");
    }
    if (GenICamFeature *pFeature = unimplementedFeature(index)) {
        if (nActual)
            *nActual = 0;
        return refuseUnimplemented(pasynUser, pFeature);
    }
    std::string previous;
    const bool hadPrevious = getStringParam(index, previous) == asynSuccess;
    asynStatus status = asynPortDriver::writeOctet(pasynUser, value, maxChars, nActual);
    GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
    if (status == asynSuccess && pFeature) {
        std::string text;
        getStringParam(index, text);
        status = writeFeature(pasynUser, pFeature, text, status, [&] {
            if (hadPrevious)
                setStringParam(index, previous);
        });
        if (status != asynSuccess && nActual)
            *nActual = 0;
        checkCaptureSettings();
    }
    asynPrint(pasynUser, ASYN_TRACEIO_DRIVER, "%s::%s function=%d, value=%s, status=%d\n", driverName,
              "writeOctet", index, value ? value : "", status);
    callParamCallbacks();
    return status;
}

asynStatus KxGenICam::setImageParams()
{
    const int paramIndices[] = {SizeX, SizeY, MinX, MinY, BinX, BinY};
    GenICamFeatureSet::Operation operation(mGCFeatureSet, "KxGenICam::setImageParams");
    pauseAcquisition();
    for (int index : paramIndices) {
        GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
        if (!pFeature)
            continue;
        if (askFeature(pFeature, "setImageParams", [pFeature] { return pFeature->isWritable(); }))
            pFeature->write(GCValue(), nullptr, false);
    }
    for (int index : paramIndices) {
        if (GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index))
            pFeature->read(nullptr, true);
    }
    resumeAcquisition();
    return asynSuccess;
}

asynStatus KxGenICam::pauseAcquisition()
{
    int acquiring = 0;
    getIntegerParam(Acquire, &acquiring);
    mWasAcquiring = acquiring != 0 && !captureDeferred();
    if (mWasAcquiring)
        stopCapture();
    return asynSuccess;
}

asynStatus KxGenICam::resumeAcquisition()
{
    // The flag keeps its value from the last pause, so each resume needs a pause before it. An
    // acquisition that was idle stays idle.
    if (mWasAcquiring)
        startCapture();
    return asynSuccess;
}

// ---------------------------------------------------------------------------
// 12-bit unpacking

void KxGenICam::decompressMono12p(int numPixels, bool leftShift, epicsUInt8 *input,
                                  epicsUInt16 *output)
{
    // Two pixels share three bytes, so 5 pixels need 8 input bytes. The output needs room for
    // numPixels 16-bit values.
    kxunpack::unpack12(kxunpack::Packing::Mono12p, numPixels, leftShift, input, output);
}

void KxGenICam::decompressMono12Packed(int numPixels, bool leftShift, epicsUInt8 *input,
                                       epicsUInt16 *output)
{
    // The packed size equals that of Mono12p and only the bit layout differs, so a mix-up of the
    // two functions shows in the pixel values and not in the buffer length.
    kxunpack::unpack12(kxunpack::Packing::Mono12Packed, numPixels, leftShift, input, output);
}
