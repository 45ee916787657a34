// Camera-library-independent GenICam detector driver: the "GC_" parameters,
// dynamic "GC_<letter>_<node>" feature parameters, the binding of the
// framework's standard parameters to SFNC feature names, and the routing of
// parameter writes to features and to acquisition control.
//
// A derived driver supplies createFeature (feature objects of its camera
// library, which it owns), startCapture and stopCapture.
//
// Threads and locks: the port lock is the only lock. Every request entry point
// runs on the port's asyn thread with the port lock held by asyn; the
// constructor runs on the IOC shell thread before the port serves requests.
#pragma once
#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GenICamFeature.h"
#include "KxDriver.h"

// One alternative node name of a parameter that SFNC generations name differently.
typedef struct {
    const char *featureName;
    GCFeatureType_t featureType;
} GCFeatureStruct_t;

// The framework's image mode (single 0, multiple 1, continuous 2) over the
// camera's "AcquisitionMode" entries, whose values the feature set holds. The
// parameter keeps its own three choices.
class GCImageModeConversion final : public GCValueConversion {
public:
    explicit GCImageModeConversion(GenICamFeatureSet &set) : mSet(set) {}
    int convertEnum(int inputValue, GCConvertDirection_t direction) override;
    bool ownChoices() const override { return true; }

private:
    GenICamFeatureSet &mSet;
    // Parameter-side mode last sent to the camera.
    int mImageMode = 0;
};

// A period in seconds over a rate in hertz.
class GCPeriodConversion final : public GCValueConversion {
public:
    double convertDouble(double inputValue, GCConvertDirection_t) override { return 1.0 / inputValue; }
};

class KxGenICam : public KxDriver {
public:
    // Context: IOC shell thread, from the derived driver's constructor.
    KxGenICam(const char *portName, size_t maxMemory, int priority, int stackSize);

    // Context: port's asyn thread, port lock held.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeInt64(asynUser *pasynUser, epicsInt64 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;
    asynStatus readEnum(asynUser *pasynUser, char *strings[], int values[], int severities[],
                        size_t nElements, size_t *nIn) override;
    asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                             size_t *psize) override;
    void report(FILE *fp, int details) override;

    // Reads every feature back and publishes; always asynSuccess. Port lock held.
    virtual asynStatus readStatus();
    // Rewrites and rereads the six geometry features. Port lock held.
    virtual asynStatus setImageParams();
    // Stops capture if it runs and remembers that for resumeAcquisition. Port lock held.
    virtual asynStatus pauseAcquisition();
    virtual asynStatus resumeAcquisition();
    // 12-bit unpackers; any thread, no lock. input holds numPixels * 3 / 2 bytes
    // (rounded up), output numPixels values.
    virtual void decompressMono12p(int numPixels, bool leftShift, epicsUInt8 *input,
                                   epicsUInt16 *output);
    virtual void decompressMono12Packed(int numPixels, bool leftShift, epicsUInt8 *input,
                                        epicsUInt16 *output);
    // A new feature owned by the derived driver, or nullptr. Port lock held.
    virtual GenICamFeature *createFeature(GenICamFeatureSet *set, const std::string &asynName,
                                          asynParamType asynType, int asynIndex,
                                          const std::string &featureName,
                                          GCFeatureType_t featureType) = 0;
    // Binds the standard parameters; once, from the first drvUserCreate.
    virtual asynStatus addKxDriverFeatures();
    virtual asynStatus startCapture() = 0;
    virtual asynStatus stopCapture() = 0;
    // After every write that reached a camera feature, port lock held: a driver
    // whose running capture no longer fits the camera (a node changed the frame
    // size, say) restarts it here. The default does nothing.
    virtual asynStatus checkCaptureSettings() { return asynSuccess; }
    // ACQUIRE is set but the capture starts later by itself (a driver waiting
    // for a shutter to open, say), so a pause has nothing to stop and its
    // resume must not start it early. Port lock held. The default: never.
    virtual bool captureDeferred() const { return false; }
    // Writes the value of every parameter a client has written since start-up
    // back to its feature (commands excepted), in the order of GCWriteOrder.h
    // that respects the camera's dependencies. For a camera that came back.
    // Port lock held.
    void restoreClientSettings();
    // Node names the driver's parameters are bound to (the standard ones and
    // every "GC_" one a record asked for). Port lock held.
    std::vector<std::string> boundFeatureNames() { return mGCFeatureSet.boundFeatureNames(); }

protected:
    // Constant after construction.
    int GCFrameRate;       // "GC_FRAMERATE"
    int GCFrameRateEnable; // "GC_FRAMERATE_ENABLE"
    int GCTriggerSource;   // "GC_TRIGGER_SOURCE"
    int GCTriggerOverlap;  // "GC_TRIGGER_OVERLAP"
    int GCTriggerSoftware; // "GC_TRIGGER_SOFTWARE"
    int GCExposureMode;    // "GC_EXPOSURE_MODE"
    int GCExposureAuto;    // "GC_EXPOSURE_AUTO"
    int GCGainAuto;        // "GC_GAIN_AUTO"
    int GCPixelFormat;     // "GC_PIXEL_FORMAT"
    int Temperature;       // "TEMPERATURE": the camera's temperature setpoint (degrees Celsius)

    // Protected by the port lock.
    GenICamFeatureSet mGCFeatureSet;

    // Parameters that report and take no value from clients: every write to them
    // fails. Marked during construction, constant afterwards.
    void setReadOnly(int index);
    bool isReadOnly(int index) const;
    // Fails the request on a read-only parameter, with the reason for the caller.
    asynStatus refuseReadOnly(asynUser *pasynUser, const char *functionName);

private:
    // The feature bound to the parameter when its node is missing, else null.
    GenICamFeature *unimplementedFeature(int index);
    asynStatus refuseUnimplemented(asynUser *pasynUser, GenICamFeature *pFeature);
    asynStatus refuseAbsentNode(asynUser *pasynUser, const char *functionName, const std::string &shown);
    template <typename Question>
    bool askFeature(GenICamFeature *pFeature, const char *functionName, Question question);
    // Whether writing value to the feature of index takes a stopped camera.
    bool writeNeedsIdleCamera(int index, epicsInt32 value, GenICamFeature *pFeature);
    template <typename Restore>
    asynStatus writeFeature(asynUser *pasynUser, GenICamFeature *pFeature, const GCValue &value,
                            asynStatus status, Restore restore);

    asynStatus createMultiFeature(const std::string &asynName, asynParamType asynType,
                                  int asynIndex, const std::vector<GCFeatureStruct_t> &features,
                                  GCValueConversion *conversion);

    // Constant after construction: parameters below this index are the framework's.
    int mFirstParam;
    // Protected by the port lock.
    bool mFirstDrvUserCreateCall;
    bool mWasAcquiring;
    // Indices of the bound parameters a client has written, for restoreClientSettings.
    std::set<int> mClientWritten;
    // Settings bound by the standard mapping whose node the camera lacks, with
    // the node names looked for: they keep their start value. Written once by
    // the binding, protected by the port lock.
    std::map<int, std::string> mAbsentNodes;
    // Constant after construction, by parameter index.
    std::vector<bool> mReadOnly;
    // Attached to the features of ImageMode and AcquirePeriod; the image mode's
    // is protected by the port lock.
    GCImageModeConversion mImageModeConversion;
    GCPeriodConversion mPeriodConversion;
};
