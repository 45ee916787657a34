// A camera model behind the seams of the GenICam layer.
//
// The layer reaches a camera only through GenICamFeature's node operations and
// the driver's createFeature / startCapture / stopCapture. FakeCamera is a node
// table with the properties a GenICam node has (implemented, available,
// readable, writable, locked, limits, step, enumeration entries with their own
// availability, command counters); FakeFeature answers the node operations from
// it and logs every call as "Node.operation" so tests can check what a camera
// would see and in which order. Faults: a node's throwOn names one operation
// that then throws std::runtime_error("injected"); a node that is absent from
// the table is not implemented and throws on any other operation. Like aravis,
// the model does not enforce limits or steps on writes: that is the layer's job.
#pragma once
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GenICamFeature.h"
#include "KxGenICam.h"
#include "asynClient.h"
#include "asynDriver.h"

namespace gctest {

// The value is the camera's own number for the entry and need not match its position: "Software"
// stands fourth in the standard TriggerSource list but has the value 7. An unavailable entry is
// left out of readEnumChoices, while writeEnumIndex and writeEnumString still accept it.
struct FakeEntry {
    std::string name;
    int value;
    bool available = true;
};

// One node has storage for every value type at once and nothing records which one is meant; the
// FakeFeature operation that is called picks the field. A node made by add() alone can therefore
// serve as a command, a boolean or an integer with limits 0 to 1000000.
struct FakeNode {
    bool implemented = true;
    bool available = true;
    bool readable = true;
    bool writable = true;
    // Makes isWritable answer false just as writable = false does, but a write that is sent anyway
    // still changes the value, because the write operations check none of these flags.
    bool locked = false;
    epicsInt64 intValue = 0, intMin = 0, intMax = 1000000, increment = 1;
    double doubleValue = 0, doubleMin = 0, doubleMax = 1e9;
    bool boolValue = false;
    std::vector<FakeEntry> entries;
    // Holds an entry's value, not its position. If no entry has this value, readEnumString returns
    // an empty string.
    int enumValue = 0;
    std::string stringValue;
    // Counted after the throwOn check, so a command made to throw appears in the call log but not
    // here.
    int executions = 0;
    // Must equal the operation's name exactly, for example "readInteger". One operation per node
    // can fail at a time, and the empty default matches none.
    std::string throwOn;
    // Used by the operations that go through node(); isImplemented throws the fixed text
    // "injected" instead.
    std::string throwText = "injected";
};

class FakeCamera {
public:
    // Returns the existing node when the name is already there, with its flags and values kept.
    // The reference stays valid while other nodes are added, because a std::map does not move its
    // elements.
    FakeNode &add(const std::string &name) { return nodes[name]; }
    FakeNode &integer(const std::string &name, epicsInt64 value, epicsInt64 min = 0,
                      epicsInt64 max = 1000000, epicsInt64 inc = 1)
    {
        FakeNode &n = add(name);
        n.intValue = value;
        n.intMin = min;
        n.intMax = max;
        n.increment = inc;
        return n;
    }
    FakeNode &floating(const std::string &name, double value, double min = 0, double max = 1e9)
    {
        FakeNode &n = add(name);
        n.doubleValue = value;
        n.doubleMin = min;
        n.doubleMax = max;
        return n;
    }
    FakeNode &enumeration(const std::string &name, std::vector<FakeEntry> entries, int value)
    {
        FakeNode &n = add(name);
        n.entries = std::move(entries);
        n.enumValue = value;
        return n;
    }
    FakeNode &string(const std::string &name, const std::string &value)
    {
        FakeNode &n = add(name);
        n.stringValue = value;
        return n;
    }
    // Unlike add(), this never creates a node, so nullptr tells the feature that the camera has
    // none of that name.
    FakeNode *find(const std::string &name)
    {
        auto it = nodes.find(name);
        return it == nodes.end() ? nullptr : &it->second;
    }
    // Throws std::out_of_range for an unknown name, so a misspelt node in a test fails there
    // instead of silently adding a new node.
    FakeNode &at(const std::string &name) { return nodes.at(name); }
    // Calls whose text starts with prefix (e.g. "Width." or "Width.write").
    std::vector<std::string> callsMatching(const std::string &prefix) const
    {
        // The comparison is a plain prefix match, so the dot matters: "Width." leaves out
        // "WidthMax.readInteger", which "Width" alone would include.
        std::vector<std::string> out;
        for (const std::string &c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }

    std::map<std::string, FakeNode> nodes;
    // Features and the driver's capture calls share this one list, which is what lets tests check
    // the order of node writes against startCapture and stopCapture. It grows until a test clears
    // it.
    std::vector<std::string> calls;
};

// Keeps the node's name and looks the node up on each call, so a test can change, erase or add a
// node after the feature was created and the next operation sees it.
class FakeFeature final : public GenICamFeature {
public:
    FakeFeature(FakeCamera &camera, GenICamFeatureSet *set, const std::string &asynName,
                asynParamType asynType, int asynIndex, const std::string &featureName,
                GCFeatureType_t featureType)
        : GenICamFeature(set, asynName, asynType, asynIndex, featureName, featureType),
          mCamera(camera), mNode(featureName)
    {
    }

    bool isImplemented() override
    {
        log("isImplemented");
        // Looks the node up directly instead of through node(), because an absent node has to
        // answer false here, not throw.
        FakeNode *n = mCamera.find(mNode);
        // Backends promise this one never throws; the fault tests a broken promise.
        if (n && n->throwOn == "isImplemented")
            throw std::runtime_error("injected");
        return n && n->implemented;
    }
    bool isAvailable() override { return node("isAvailable").available; }
    bool isReadable() override
    {
        FakeNode &n = node("isReadable");
        return n.available && n.readable;
    }
    bool isWritable() override
    {
        FakeNode &n = node("isWritable");
        return n.available && n.writable && !n.locked;
    }
    epicsInt64 readInteger() override { return node("readInteger").intValue; }
    epicsInt64 readIntegerMin() override { return node("readIntegerMin").intMin; }
    epicsInt64 readIntegerMax() override { return node("readIntegerMax").intMax; }
    epicsInt64 readIncrement() override { return node("readIncrement").increment; }
    void writeInteger(epicsInt64 value) override
    {
        // node() logs and may throw before the assignment, so a failed write is seen in the log
        // while the stored value stays as it was. The other write operations work the same way.
        node("writeInteger", std::to_string(value)).intValue = value;
    }
    bool readBoolean() override { return node("readBoolean").boolValue; }
    void writeBoolean(bool value) override
    {
        node("writeBoolean", value ? "true" : "false").boolValue = value;
    }
    double readDouble() override { return node("readDouble").doubleValue; }
    double readDoubleMin() override { return node("readDoubleMin").doubleMin; }
    double readDoubleMax() override { return node("readDoubleMax").doubleMax; }
    void writeDouble(double value) override
    {
        char buf[64];
        // Only the logged text is rounded to the six significant digits of %g; the node stores the
        // exact value. Expected log texts must use this form, for example "writeDouble(20)" for
        // 20.0.
        snprintf(buf, sizeof buf, "%g", value);
        node("writeDouble", buf).doubleValue = value;
    }
    int readEnumIndex() override { return node("readEnumIndex").enumValue; }
    void writeEnumIndex(int value) override
    {
        node("writeEnumIndex", std::to_string(value)).enumValue = value;
    }
    std::string readEnumString() override
    {
        FakeNode &n = node("readEnumString");
        for (const FakeEntry &e : n.entries)
            if (e.value == n.enumValue)
                return e.name;
        return "";
    }
    void writeEnumString(const std::string &value) override
    {
        FakeNode &n = node("writeEnumString", value);
        // A name that matches no entry changes nothing and throws nothing. With duplicate names
        // the last match wins, whereas readEnumString returns the first entry that has the value.
        for (const FakeEntry &e : n.entries)
            if (e.name == value)
                n.enumValue = e.value;
    }
    void readEnumChoices(std::vector<std::string> &strings, std::vector<int> &values) override
    {
        // Appends to both vectors in step, so a name and its value share an index; what the
        // vectors held before is not cleared.
        for (const FakeEntry &e : node("readEnumChoices").entries)
            if (e.available) {
                strings.push_back(e.name);
                values.push_back(e.value);
            }
    }
    std::string readString() override { return node("readString").stringValue; }
    void writeString(const std::string &value) override
    {
        node("writeString", value).stringValue = value;
    }
    void writeCommand() override { node("writeCommand").executions++; }

private:
    void log(const std::string &op, const std::string &arg = std::string())
    {
        // An empty argument leaves out the parentheses, so writing an empty string is logged as
        // "Node.writeString".
        mCamera.calls.push_back(mNode + "." + op + (arg.empty() ? "" : "(" + arg + ")"));
    }
    FakeNode &node(const char *op, const std::string &arg = std::string())
    {
        // Logged before the lookup and the injected fault, so the log also shows calls that then
        // throw.
        log(op, arg);
        FakeNode *n = mCamera.find(mNode);
        if (!n)
            throw std::runtime_error("no node " + mNode);
        if (n->throwOn == op)
            throw std::runtime_error(n->throwText);
        return *n;
    }

    // A reference, so the camera must outlive the features; DriverTest declares its camera before
    // the driver for this reason.
    FakeCamera &mCamera;
    std::string mNode;
};

inline std::string uniquePortName(const char *prefix)
{
    // Never reset, so drivers built one after another in the same process get different port
    // names. As a static of an inline function it is shared by the source files that include this
    // header.
    static std::atomic<int> counter{0};
    return std::string(prefix) + std::to_string(counter++);
}

// The driver under test: features over the camera model, capture calls logged.
class TestDriver : public KxGenICam {
public:
    TestDriver(const std::string &portName, FakeCamera &camera)
        : KxGenICam(portName.c_str(), 0, 50, 0), mCamera(camera)
    {
    }

    GenICamFeature *createFeature(GenICamFeatureSet *set, const std::string &asynName,
                                  asynParamType asynType, int asynIndex,
                                  const std::string &featureName,
                                  GCFeatureType_t featureType) override
    {
        // Recorded before either fault can strike, so refused and failed creations count as
        // attempts too.
        created.push_back(asynName + "/" + featureName);
        if (createReturnsNull)
            return nullptr;
        // Stands for a parameter library that refuses the new parameter: an
        // existing name makes the feature constructor's createParam fail.
        const std::string name = asynName == refuseParamFor ? "GC_FRAMERATE" : asynName;
        // The test driver owns the feature and hands out a plain pointer. If the constructor
        // throws, nothing is added to the list, which then holds just the features that were
        // really built.
        features.push_back(std::make_unique<FakeFeature>(mCamera, set, name, asynType, asynIndex,
                                                         featureName, featureType));
        return features.back().get();
    }
    asynStatus startCapture() override
    {
        // Logged whatever startStatus says, so a start that is made to fail still shows as a call.
        mCamera.calls.push_back("startCapture");
        return startStatus;
    }
    asynStatus stopCapture() override
    {
        mCamera.calls.push_back("stopCapture");
        return stopStatus;
    }

    GenICamFeatureSet &featureSet() { return mGCFeatureSet; }
    int paramIndex(const char *name)
    {
        // Stays -1 for a name that has no parameter; tests use this to check that nothing was
        // created.
        int index = -1;
        findParam(name, &index);
        return index;
    }
    int firstDriverParam() const { return GCFrameRate; }

    std::vector<std::string> created; // "asynName/featureName" of every createFeature call
    std::vector<std::unique_ptr<FakeFeature>> features;
    bool createReturnsNull = false;
    std::string refuseParamFor;
    asynStatus startStatus = asynSuccess;
    asynStatus stopStatus = asynSuccess;

private:
    FakeCamera &mCamera;
};

// Captures a port's trace text.
class TraceCapture {
public:
    TraceCapture() : mFile(tmpfile()) {}
    ~TraceCapture()
    {
        // The port is given another trace file before this one is closed, so it is not left
        // holding a closed FILE.
        if (!mPort.empty())
            asynSetTraceFile(mPort.c_str(), 0, nullptr);
        if (mFile)
            fclose(mFile);
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    void attach(const std::string &port, int mask)
    {
        // Attaching to a second port keeps the same file and read mark, so take() goes on from
        // where it was; the destructor detaches the last attached port.
        mPort = port;
        asynSetTraceFile(port.c_str(), 0, mFile);
        asynSetTraceMask(port.c_str(), 0, mask);
    }
    // Text written since the last take().
    std::string take()
    {
        // Buffered text has to reach the file before its end is measured.
        fflush(mFile);
        fseek(mFile, 0, SEEK_END);
        long end = ftell(mFile);
        std::string text(static_cast<size_t>(end - mMark), '\0');
        fseek(mFile, mMark, SEEK_SET);
        size_t got = fread(&text[0], 1, text.size(), mFile);
        // fread may return less than asked for, and the string must not keep the zero bytes it was
        // filled with.
        text.resize(got);
        mMark = end;
        return text;
    }

private:
    FILE *mFile;
    long mMark = 0;
    std::string mPort;
};

// Everything print writes to the stream it is given.
inline std::string printed(const std::function<void(FILE *)> &print)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    print(fp);
    // open_memstream guarantees buf and len only after a flush or close, so the stream is closed
    // before the text is copied. The buffer then belongs to the caller, hence the free.
    fclose(fp);
    std::string text(buf, len);
    free(buf);
    return text;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// since the search would then never advance.
inline int countOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

inline std::unique_ptr<asynParamClient> connectOrFail(const std::string &port,
                                                      const std::string &param)
{
    std::string error;
    auto client = asynParamClient::connect(port.c_str(), param.c_str(), &error);
    // EXPECT records the failure but does not stop the test, so a null client can be returned and
    // the caller has to check for it.
    EXPECT_TRUE(client) << "connect " << param << ": " << error;
    return client;
}

inline std::vector<std::string> names(const std::vector<asynEnumChoice> &choices)
{
    std::vector<std::string> out;
    for (const asynEnumChoice &c : choices)
        out.push_back(c.name);
    return out;
}

} // namespace gctest
