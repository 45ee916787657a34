// A GenICam feature served by aravis: the node operations of GenICamFeature
// answered through one ArvDevice.
//
// Threads and locks: no lock of its own. Every call comes from the driver with
// the port lock held (IOC initialisation, request handlers, the rebinding after a
// reconnection), so a rebinding never races a node operation.
#pragma once
#include <arv.h>

#include <string>
#include <vector>

#include "GLibHolders.h"
#include "GenICamFeature.h"

class arvFeature final : public GenICamFeature {
public:
    // device may be null (no camera yet): the feature is then unimplemented until
    // initialize() binds it to a device that has the node.
    arvFeature(GenICamFeatureSet *set, const std::string &asynName, asynParamType asynType,
               int asynIndex, const std::string &featureName, GCFeatureType_t featureType,
               ArvDevice *device);

    bool isImplemented() override;
    bool isAvailable() override;
    bool isReadable() override;
    bool isWritable() override;
    std::string unimplementedReason() override;
    bool isSelector() override;
    epicsInt64 readInteger() override;
    epicsInt64 readIntegerMin() override;
    epicsInt64 readIntegerMax() override;
    epicsInt64 readIncrement() override;
    void writeInteger(epicsInt64 value) override;
    bool readBoolean() override;
    void writeBoolean(bool value) override;
    double readDouble() override;
    double readDoubleMin() override;
    double readDoubleMax() override;
    void writeDouble(double value) override;
    int readEnumIndex() override;
    void writeEnumIndex(int value) override;
    std::string readEnumString() override;
    void writeEnumString(const std::string &value) override;
    void readEnumChoices(std::vector<std::string> &enumStrings, std::vector<int> &enumValues) override;
    std::string readString() override;
    void writeString(const std::string &value) override;
    void writeCommand() override;

    // Binds the feature to the node of its name in device's GenICam tree (none
    // for a null device). Called for every feature whenever the driver makes a
    // new camera object, and with null when it drops one.
    virtual void initialize(ArvDevice *device);

private:
    // The node as a feature node, or null when there is none or aravis would not
    // treat it as one.
    ArvGcFeatureNode *featureNode() const;
    // The error location of one aravis call: drops the error the previous call
    // left, so that mError always holds the last call's error. Throws instead,
    // so that the call is never made, while the camera does not answer
    // (KxAravisHealth.h).
    GError **error();
    // Throws, with the operation and aravis's message, when the last call failed;
    // the base's write and read paths turn that into a refusal with a message.
    // A time-out marks the camera unresponsive first.
    void check(const char *operation);

    // Borrowed, like mDevice: the node belongs to the device's GenICam tree and
    // the device to the driver's camera object; both are replaced on rebinding.
    bool mIsImplemented = false;
    ArvGcNode *mNode = nullptr;
    ArvDevice *mDevice = nullptr;
    // The error of the last aravis call of this feature, if it failed.
    GErrorHelper mError;
    // Why the node's kind does not fit the feature type, after the node's name;
    // empty when it fits.
    std::string mMismatch;
};
