#include "KxGenICam.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "GCConvert.h"
#include "epicsString.h"
#include "unpack12.h"

namespace {

const char *const driverName = "KxGenICam";
const char *const kNotUsed = "<not used by driver>";

// Type letter of a "GC_<letter>_<node>" name.
bool typeFromLetter(char letter, GCFeatureType_t *featureType, asynParamType *asynType)
{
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
        return false;
    }
}

} // namespace

KxGenICam::KxGenICam(const char *portName, size_t maxMemory, int priority, int stackSize)
    : KxDriver(portName, 1, 0, 0, maxMemory, asynEnumMask | asynInt64Mask,
               asynEnumMask | asynInt64Mask, ASYN_CANBLOCK, 1, priority, stackSize),
      mGCFeatureSet(this, pasynUserSelf), mFirstParam(0), mFirstDrvUserCreateCall(true),
      mWasAcquiring(false)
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
    setStringParam(StringToServer, kNotUsed);
    setStringParam(StringFromServer, kNotUsed);
}

asynStatus KxGenICam::readStatus()
{
    mGCFeatureSet.readAll();
    callParamCallbacks();
    return asynSuccess;
}

void KxGenICam::report(FILE *fp, int details)
{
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

    if (mFirstDrvUserCreateCall) {
        mFirstDrvUserCreateCall = false;
        addKxDriverFeatures();
    }

    int index;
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
        const std::string featureName(drvInfo + 5);
        GenICamFeature *pFeature = nullptr;
        try {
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
        mGCFeatureSet.insert(pFeature, featureName);
        pFeature->read(nullptr, true);
    }
    return KxDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
}

asynStatus KxGenICam::createMultiFeature(const std::string &asynName, asynParamType asynType,
                                         int asynIndex,
                                         const std::vector<GCFeatureStruct_t> &features)
{
    for (const GCFeatureStruct_t &alt : features) {
        GenICamFeature *pFeature = createFeature(&mGCFeatureSet, asynName, asynType, asynIndex,
                                                 alt.featureName, alt.featureType);
        if (pFeature && pFeature->isImplemented()) {
            mGCFeatureSet.insert(pFeature, alt.featureName);
            pFeature->read(nullptr, true);
            return asynSuccess;
        }
    }
    return asynError;
}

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
    if (index == ImageMode)
        return asynError;

    *nIn = 0;
    try {
        if (!pFeature->isImplemented() || !pFeature->isAvailable() || !pFeature->isReadable()) {
            // Room for no choice at all leaves nothing to write into.
            if (nElements == 0)
                return asynSuccess;
            free(strings[0]);
            strings[0] = epicsStrDup("N.A.");
            values[0] = 0;
            *nIn = 1;
            return asynSuccess;
        }
        std::vector<std::string> enumStrings;
        std::vector<int> enumValues;
        pFeature->readEnumChoices(enumStrings, enumValues);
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
    };
    const stdParam table[] = {
        {ImageMode, "AcquisitionMode", GCFeatureTypeEnum},
        {FirmwareVersion, "DeviceFirmwareVersion", GCFeatureTypeString},
        {Manufacturer, "DeviceVendorName", GCFeatureTypeString},
        {Model, "DeviceModelName", GCFeatureTypeString},
        {MaxSizeX, "WidthMax", GCFeatureTypeInteger},
        {MaxSizeY, "HeightMax", GCFeatureTypeInteger},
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
    };

    for (const stdParam &row : table) {
        asynParamType asynType = asynParamNotDefined;
        const char *asynName = "";
        getParamType(row.index, &asynType);
        getParamName(row.index, &asynName);
        // This runs inside a parameter lookup: a node that throws leaves its
        // parameter unbound instead of ending the request.
        try {
            GenICamFeature *pFeature = createFeature(&mGCFeatureSet, asynName, asynType, row.index,
                                                     row.featureName, row.featureType);
            if (!pFeature || !pFeature->isImplemented())
                continue;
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
            mGCFeatureSet.insert(pFeature, row.featureName);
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
    };
    const multiBinding bindings[] = {
        {"GC_FRAMERATE_ENABLE", asynParamInt32, GCFrameRateEnable, &frameRateEnable},
        {"ACQ_TIME", asynParamFloat64, AcquireTime, &exposureTime},
        {"GC_FRAMERATE", asynParamFloat64, GCFrameRate, &frameRate},
        {"ACQ_PERIOD", asynParamFloat64, AcquirePeriod, &frameRate},
        {"SERIAL_NUMBER", asynParamOctet, SerialNumber, &serialNumber},
        {"GAIN", asynParamFloat64, Gain, &gain},
    };
    for (const multiBinding &b : bindings) {
        try {
            createMultiFeature(b.asynName, b.asynType, b.index, *b.features);
        } catch (const std::exception &e) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n",
                      driverName, "addKxDriverFeatures", b.asynName, e.what());
        }
    }
    return asynSuccess;
}

// ---------------------------------------------------------------------------
// Parameter writes and acquisition control

void KxGenICam::setReadOnly(int index)
{
    if (index < 0)
        return;
    if (static_cast<size_t>(index) >= mReadOnly.size())
        mReadOnly.resize(static_cast<size_t>(index) + 1, false);
    mReadOnly[static_cast<size_t>(index)] = true;
}

bool KxGenICam::isReadOnly(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < mReadOnly.size() && mReadOnly[static_cast<size_t>(index)];
}

asynStatus KxGenICam::refuseReadOnly(asynUser *pasynUser, const char *functionName)
{
    const char *name = "unknownReason";
    getParamName(pasynUser->reason, &name);
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s::%s parameter %s is read-only\n", driverName, functionName, name);
    asynSetErrorMessage(pasynUser, "parameter %s is read-only", name);
    return asynError;
}

GenICamFeature *KxGenICam::unimplementedFeature(int index)
{
    GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
    return pFeature && !pFeature->isImplemented() ? pFeature : nullptr;
}

// The parameter of a node the camera lacks holds no value to go back to, so the
// write is refused before anything is stored; the feature says why.
asynStatus KxGenICam::refuseUnimplemented(asynUser *pasynUser, GenICamFeature *pFeature)
{
    pFeature->write(nullptr, nullptr, false);
    asynSetErrorMessage(pasynUser, "%s", pFeature->lastError().c_str());
    return asynError;
}

// A write the feature refused (node not implemented, unavailable, not writable,
// a value it cannot take, an error of the camera) fails the request with the
// feature's reason. The parameter gets back the value it held before, which the
// read-back of all features then replaces by the camera's where it can.
template <typename Restore>
asynStatus KxGenICam::writeFeature(asynUser *pasynUser, GenICamFeature *pFeature, void *pValue,
                                   asynStatus status, Restore restore)
{
    if (pFeature->write(pValue, nullptr, true) != 0) {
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
    // Single, multiple and continuous are all there is: another number would
    // reach the camera's acquisition mode as it is, or be taken as one of them.
    if (index == ImageMode && (value < KxImageSingle || value > KxImageContinuous)) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s::%s IMAGE_MODE value %d refused: 0 single, 1 multiple, 2 continuous\n",
                  driverName, functionName, value);
        asynSetErrorMessage(pasynUser, "IMAGE_MODE: value %d refused, 0 single, 1 multiple, 2 continuous", value);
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
    const bool bracket = (index == GCPixelFormat || index == NumImages);
    if (bracket)
        pauseAcquisition();
    GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
    if (pFeature) {
        mClientWritten.insert(index);
        epicsInt64 i64value = value;
        void *pValue = &value;
        if (pFeature->getFeatureType() == GCFeatureTypeInteger)
            pValue = &i64value;
        status = writeFeature(pasynUser, pFeature, pValue, status, [&] {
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
        status = writeFeature(pasynUser, pFeature, &value, status, [&] {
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
    double previous = 0;
    const bool hadPrevious = getDoubleParam(index, &previous) == asynSuccess;
    asynStatus status = setDoubleParam(index, value);
    if (index < mFirstParam)
        status = asynPortDriver::writeFloat64(pasynUser, value);
    if (GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index)) {
        mClientWritten.insert(index);
        epicsInt64 i64value = GCTruncateSaturate<epicsInt64>(value);
        void *pValue = &value;
        if (pFeature->getFeatureType() == GCFeatureTypeInteger)
            pValue = &i64value;
        status = writeFeature(pasynUser, pFeature, pValue, status, [&] {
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

void KxGenICam::restoreClientSettings()
{
    // Nodes whose value bounds others come first: the pixel format and binning
    // set the largest width and height, and width and height the largest
    // offsets. Then selectors, which choose what the nodes after them mean, and
    // switches (enables, automatic and other modes), which decide whether the
    // values they govern can be written; then everything else.
    auto rank = [](const std::string &node) {
        static const char *const first[] = {"PixelFormat", "BinningHorizontal", "BinningVertical",
                                            "DecimationHorizontal", "DecimationVertical"};
        static const char *const second[] = {"Width", "Height"};
        static const char *const third[] = {"OffsetX", "OffsetY"};
        for (const char *name : first)
            if (node == name)
                return 0;
        for (const char *name : second)
            if (node == name)
                return 1;
        for (const char *name : third)
            if (node == name)
                return 2;
        auto endsWith = [&node](const char *suffix) {
            const size_t n = strlen(suffix);
            return node.size() >= n && node.compare(node.size() - n, n, suffix) == 0;
        };
        if (endsWith("Selector"))
            return 3;
        if (endsWith("Enable") || endsWith("Enabled") || endsWith("Auto") || endsWith("Mode"))
            return 4;
        return 5;
    };
    std::vector<GenICamFeature *> order[6];
    for (int index : mClientWritten) {
        GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
        // A command is an action, not a setting: it is not repeated.
        if (pFeature && pFeature->getFeatureType() != GCFeatureTypeCmd)
            order[rank(pFeature->getFeatureName())].push_back(pFeature);
    }
    for (const auto &group : order) {
        for (GenICamFeature *pFeature : group) {
            bool writable = false;
            try {
                writable = pFeature->isImplemented() && pFeature->isWritable();
            } catch (const std::exception &e) {
                asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n", driverName,
                          "restoreClientSettings", pFeature->getFeatureName().c_str(), e.what());
            }
            if (writable)
                pFeature->write(nullptr, nullptr, false);
        }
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
        status = writeFeature(pasynUser, pFeature, const_cast<char *>(text.c_str()), status, [&] {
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
    pauseAcquisition();
    for (int index : paramIndices) {
        GenICamFeature *pFeature = mGCFeatureSet.getByIndex(index);
        if (!pFeature)
            continue;
        // write() catches what the node throws, but this check runs outside it.
        bool writable = false;
        try {
            writable = pFeature->isWritable();
        } catch (const std::exception &e) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s::%s feature %s exception %s\n",
                      driverName, "setImageParams", pFeature->getFeatureName().c_str(), e.what());
        }
        if (writable)
            pFeature->write(nullptr, nullptr, false);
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
    mWasAcquiring = acquiring != 0;
    if (mWasAcquiring)
        stopCapture();
    return asynSuccess;
}

asynStatus KxGenICam::resumeAcquisition()
{
    if (mWasAcquiring)
        startCapture();
    return asynSuccess;
}

// ---------------------------------------------------------------------------
// 12-bit unpacking

void KxGenICam::decompressMono12p(int numPixels, bool leftShift, epicsUInt8 *input,
                                  epicsUInt16 *output)
{
    kxunpack::unpack12(kxunpack::Packing::Mono12p, numPixels, leftShift, input, output);
}

void KxGenICam::decompressMono12Packed(int numPixels, bool leftShift, epicsUInt8 *input,
                                       epicsUInt16 *output)
{
    kxunpack::unpack12(kxunpack::Packing::Mono12Packed, numPixels, leftShift, input, output);
}
