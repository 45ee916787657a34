// Binding of one asyn parameter to one GenICam node, and the registry of all
// such bindings of a driver.
//
// Threads and locks: the layer has no threads and takes no locks. Every call
// comes from the driver with the port lock held (parameter-name lookup, write
// handlers, enumeration reads, report), and the feature objects are touched
// from nowhere else.
#pragma once
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "asynDriver.h"
#include "asynParamType.h"
#include "asynPortDriver.h"
#include "epicsTypes.h"

// Kind of GenICam node a feature is bound to; also decides the alternative of
// GCValue that write() and read() move.
enum class GCFeatureType_t {
    GCFeatureTypeInteger = 0,   // epicsInt64
    GCFeatureTypeBoolean = 1,   // epicsInt64, 0 = false (Int32 parameter)
    GCFeatureTypeEnum = 2,      // epicsInt64, parameter-side entry value (Int32 parameter)
    GCFeatureTypeDouble = 3,    // double, parameter units
    GCFeatureTypeDoubleMin = 4, // read only: the lower bound of a float node
    GCFeatureTypeDoubleMax = 5, // read only: the upper bound of a float node
    GCFeatureTypeString = 6,    // std::string
    GCFeatureTypeCmd = 7,       // no value: any write executes the command
    GCFeatureTypeUnknown = 8    // nothing happens
};
// The enumerators under their own names, so that code reads with them; the
// type stays scoped: no integer becomes a feature type unasked.
constexpr GCFeatureType_t GCFeatureTypeInteger = GCFeatureType_t::GCFeatureTypeInteger;
constexpr GCFeatureType_t GCFeatureTypeBoolean = GCFeatureType_t::GCFeatureTypeBoolean;
constexpr GCFeatureType_t GCFeatureTypeEnum = GCFeatureType_t::GCFeatureTypeEnum;
constexpr GCFeatureType_t GCFeatureTypeDouble = GCFeatureType_t::GCFeatureTypeDouble;
constexpr GCFeatureType_t GCFeatureTypeDoubleMin = GCFeatureType_t::GCFeatureTypeDoubleMin;
constexpr GCFeatureType_t GCFeatureTypeDoubleMax = GCFeatureType_t::GCFeatureTypeDoubleMax;
constexpr GCFeatureType_t GCFeatureTypeString = GCFeatureType_t::GCFeatureTypeString;
constexpr GCFeatureType_t GCFeatureTypeCmd = GCFeatureType_t::GCFeatureTypeCmd;
constexpr GCFeatureType_t GCFeatureTypeUnknown = GCFeatureType_t::GCFeatureTypeUnknown;

// A value on the parameter side of a feature: epicsInt64 for Integer, Boolean
// (0 false) and Enumeration (the entry's value) nodes, double in parameter
// units for Float nodes and their limits, std::string for String nodes; none
// (monostate) for a write that takes the value from the parameter.
using GCValue = std::variant<std::monostate, epicsInt64, double, std::string>;

enum class GCConvertDirection_t {
    GCConvertToEPICS = 0,  // camera value on its way to the parameter
    GCConvertFromEPICS = 1 // parameter value on its way to the camera
};
constexpr GCConvertDirection_t GCConvertToEPICS = GCConvertDirection_t::GCConvertToEPICS;
constexpr GCConvertDirection_t GCConvertFromEPICS = GCConvertDirection_t::GCConvertFromEPICS;

class GenICamFeatureSet;

// How a parameter's value relates to its node's where the driver gives the
// parameter a meaning of its own (the framework's image mode over the camera's
// acquisition mode, a period over a rate). The driver attaches one to such a
// feature; a feature without one passes enumerations as they are and converts
// only the units of time that the node's name gives.
class GCValueConversion {
public:
    virtual int convertEnum(int inputValue, GCConvertDirection_t direction) { return inputValue; }
    virtual double convertDouble(double inputValue, GCConvertDirection_t direction) { return inputValue; }
    // Whether the parameter's choices are its own rather than the node's entries,
    // which are then not published to the records.
    virtual bool ownChoices() const { return false; }

protected:
    ~GCValueConversion() = default;
};

class GenICamFeature {
public:
    // Context: IOC initialisation (drvUserCreate), port lock held.
    // With asynIndex -1 the parameter asynName is created; throws
    // std::runtime_error (text: asynName) when that fails.
    GenICamFeature(GenICamFeatureSet *set, const std::string &asynName, asynParamType asynType,
                   int asynIndex, const std::string &featureName, GCFeatureType_t featureType);

    // Node operations, implemented by a camera backend. All but isImplemented
    // may throw anything derived from std::exception.
    virtual bool isImplemented() = 0;
    virtual bool isAvailable() = 0;
    virtual bool isReadable() = 0;
    virtual bool isWritable() = 0;
    // Why the feature is not implemented, after the node's name: "is not
    // implemented", or the backend's more precise reason.
    virtual std::string unimplementedReason() { return "is not implemented"; }
    // Whether the node selects what other nodes mean. This base goes by the
    // SFNC name ("...Selector"); a backend that sees the node's kind says.
    virtual bool isSelector();
    virtual epicsInt64 readInteger() = 0;
    virtual epicsInt64 readIntegerMin() = 0;
    virtual epicsInt64 readIntegerMax() = 0;
    virtual epicsInt64 readIncrement() = 0;
    virtual void writeInteger(epicsInt64 value) = 0;
    virtual bool readBoolean() = 0;
    virtual void writeBoolean(bool value) = 0;
    virtual double readDouble() = 0;
    virtual double readDoubleMin() = 0;
    virtual double readDoubleMax() = 0;
    virtual void writeDouble(double value) = 0;
    // Integer value of the selected entry, not its position in the choices.
    virtual int readEnumIndex() = 0;
    virtual void writeEnumIndex(int value) = 0;
    virtual std::string readEnumString() = 0;
    virtual void writeEnumString(const std::string &value) = 0;
    // Appends name and value of every entry offered now; callers pass empty vectors.
    virtual void readEnumChoices(std::vector<std::string> &enumStrings,
                                 std::vector<int> &enumValues) = 0;
    virtual std::string readString() = 0;
    virtual void writeString(const std::string &value) = 0;
    virtual void writeCommand() = 0;

    // Parameter-side <-> camera-side enumeration value, through the attached
    // conversion.
    virtual int convertEnum(int inputValue, GCConvertDirection_t direction);
    // Parameter units <-> camera units: microseconds on nodes whose name says
    // so, else through the attached conversion.
    virtual double convertDoubleUnits(double inputValue, GCConvertDirection_t direction);
    // Attaches a conversion the driver owns and keeps for the feature's life.
    void setConversion(GCValueConversion *conversion) { mConversion = conversion; }

    int getAsynIndex() { return mAsynIndex; }
    asynParamType getAsynType() { return mAsynType; }
    std::string getAsynName() { return mAsynName; }
    std::string getFeatureName() { return mFeatureName; }
    GCFeatureType_t getFeatureType() { return mFeatureType; }

    // Typed access to the bound parameter, without callbacks. Each returns the
    // platform call's status, or asynError (no call, output untouched) for a
    // parameter type its conversion does not cover.
    int getParam(epicsInt64 &value);
    int getParam(int &value);
    int getParam(double &value);
    int getParam(std::string &value);
    int setParam(epicsInt64 value);
    int setParam(epicsInt32 value);
    int setParam(double value);
    int setParam(const std::string &value);
    int setParam(bool value);

    // Parameter -> camera, with limits, conversion and optional readback. A
    // value of another kind than the feature's is converted between the number
    // kinds (a double truncated toward an integer node) and refused between a
    // number and a text; no value takes it from the parameter. 0 done, 1
    // refused/failed.
    int write(const GCValue &value, GCValue *pReadbackValue, bool bSetParam);
    // A null pointer would become a text through std::string's constructor.
    int write(std::nullptr_t, GCValue *, bool) = delete;
    // Why the last write returned 1, naming the node; empty after a write that
    // succeeded.
    const std::string &lastError() const { return mLastError; }
    // Camera -> parameter (bSetParam) and -> *pValue unless null. 0 done, 1
    // refused/failed.
    int read(GCValue *pValue, bool bSetParam);
    // Current value in camera units, "Not available" when unreadable.
    std::string getValueAsString();
    void report(FILE *fp, int details);

protected:
    // Features are owned and destroyed as their backend's own type; a protected
    // destructor keeps anyone from deleting one through this interface, which
    // has no virtual destructor.
    ~GenICamFeature() = default;

private:
    int writeValue(const GCValue &value, GCValue *pReadbackValue, bool bSetParam);
    // Prints "Param[name] write: node N <why>" with mask, keeps it as the last
    // error and returns 1.
    int refuseWrite(int mask, const std::string &why);
    int readValue(GCValue *pValue, bool bSetParam);
    // The value handling of each node kind, and nowhere else.
    bool inFeatureForm(GCValue &value) const;
    int paramValue(GCValue &value);
    void publish(const GCValue &value);
    std::string valueText(const GCValue &value) const;
    int limit(GCValue &value);
    void send(const GCValue &value);
    GCValue receive();
    void publishEnumChoices();

    std::string mAsynName;
    asynParamType mAsynType;
    int mAsynIndex;
    std::string mFeatureName;
    GCFeatureType_t mFeatureType;
    // Choices as last published to the records; always replaced together.
    std::vector<std::string> mEnumStrings;
    std::vector<int> mEnumValues;
    GenICamFeatureSet *mSet;
    // Decided once from the node's name, which never changes, rather than by
    // string comparison on every read and write: node in microseconds,
    // parameter in seconds.
    bool mIsMicroseconds;
    // Borrowed from the driver; null for none.
    GCValueConversion *mConversion = nullptr;
    // Scratch for the choice refresh, kept so that an unchanged list costs no
    // allocation beyond what the camera library hands back.
    std::vector<std::string> mTempStrings;
    std::vector<int> mTempValues;
    std::string mLastError;
};

// Node name -> features, equal names kept in insertion order.
typedef std::multimap<std::string, GenICamFeature *> GCFeatureMap_t;
// Parameter index -> feature, at most one per index.
typedef std::map<int, GenICamFeature *> GCAsynMap_t;

// Registry of a driver's features. Does not own them: the camera backend
// creates every feature and keeps it for the driver's lifetime.
class GenICamFeatureSet {
public:
    GenICamFeatureSet(asynPortDriver *portDriver, asynUser *user);

    // Registers under name (skipped when empty) and under the feature's index
    // unless that index already has a feature.
    void insert(GenICamFeature *pFeature, const std::string &name);
    // First feature inserted under exactly name, or nullptr.
    GenICamFeature *getByName(const std::string &name);
    GenICamFeature *getByIndex(int index);
    asynPortDriver *getPortDriver() { return mPortDriver; }
    asynUser *getUser() { return mUser; }
    // Node names of the features bound to parameters, each once, by ascending
    // parameter index.
    std::vector<std::string> boundFeatureNames();
    // read(nullptr, true) on every feature by ascending parameter index; OR of results.
    int readAll();
    // read(nullptr, true) on the feature of each name that has one; OR of results.
    int readFeatures(const std::vector<std::string> &params);
    void report(FILE *fp, int details);

    // Port lock held. One operation over many features (readAll, readFeatures,
    // a geometry write): while it lasts, an exception that every feature meets
    // alike (a camera that does not answer) prints once, and the features that
    // met it after are counted in one closing line under `name`. An operation
    // begun within another is part of it.
    class Operation {
    public:
        Operation(GenICamFeatureSet &set, const char *name);
        ~Operation();
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        GenICamFeatureSet &mSet;
        const char *mName;
        const bool mOuter; // begun within another operation, which closes it
    };
    // Port lock held. Whether the exception `what` that the feature of
    // parameter asynName met is printed: always, but for a repeat within an
    // Operation.
    bool printException(const std::string &asynName, const char *what);

private:
    asynPortDriver *mPortDriver;
    asynUser *mUser;
    GCFeatureMap_t mFeatureMap;
    GCAsynMap_t mAsynMap;
    // The operation under way, protected by the port lock.
    bool mInOperation = false;
    struct OperationException {
        std::string param; // the parameter whose exception was printed
        std::string text;
        int repeats;       // met again, not printed
    };
    static constexpr size_t kOperationTexts = 4;
    std::vector<OperationException> mOperationExceptions;

public:
    // Integer values of the camera's "AcquisitionMode" entries; -1 when absent.
    int mAcquisitionModeSingleFrame;
    int mAcquisitionModeMultiFrame;
    int mAcquisitionModeContinuous;
};
