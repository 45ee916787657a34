// libFuzzer target: the "GC_" parameter name grammar.
//
// Each input (up to its first NUL, as a record's drvInfo text) is a parameter
// name that a client connects to, through drvUserCreate of a driver base over
// the GenICam test camera model. The outcome must follow the grammar: an
// existing name connects to its parameter; "GC_", a type letter (B C D E I S), a
// separator and a node name (possibly empty) makes one new parameter of the
// letter's type bound to that node; anything else connects to nothing and makes
// nothing. A new parameter is then read and written once, so that every node
// name also goes through the feature paths. Any other outcome, and any
// sanitizer report, ends the run as a crash.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "GenICamTestCamera.h"

using namespace gctest;

namespace {

// Parameters a driver takes before a fresh one replaces it, so that the
// lookups of one input stay cheap however long the run.
const int kParamsPerDriver = 512;

[[noreturn]] void fail(const std::string &name, const char *what)
{
    fprintf(stderr, "featureNameFuzz: [%s]: %s\n", name.c_str(), what);
    abort();
}

void standardCamera(FakeCamera &cam)
{
    cam.enumeration("AcquisitionMode", {{"Continuous", 1}, {"SingleFrame", 2}, {"MultiFrame", 3}}, 1);
    cam.string("DeviceVendorName", "Kx");
    cam.string("DeviceModelName", "Sim");
    cam.integer("WidthMax", 2048, 0, 4096);
    cam.integer("HeightMax", 1536, 0, 4096);
    cam.integer("Width", 640, 16, 2048, 16);
    cam.integer("Height", 480, 1, 1536);
    cam.integer("OffsetX", 0, 0, 2048);
    cam.integer("OffsetY", 0, 0, 1536);
    cam.floating("Gain", 1, 0, 10);
    cam.floating("ExposureTime", 10000, 10, 1e6);
    cam.floating("AcquisitionFrameRate", 10, 0.1, 1000);
    cam.enumeration("TriggerSource", {{"Line0", 0}, {"Software", 7}}, 7);
    cam.enumeration("PixelFormat", {{"Mono8", 0x01080001}, {"Mono16", 0x01100007}}, 0x01080001);
    cam.add("TriggerSoftware");
    cam.add("Flag").boolValue = true;
    FakeNode &locked = cam.integer("Locked", 5);
    locked.locked = true;
    cam.integer("Unavailable", 1).available = false;
    cam.add("Throws").throwOn = "readInteger";
}

struct State {
    FakeCamera camera;
    std::vector<std::unique_ptr<TestDriver>> drivers; // a port lives for the whole process
    std::string port;
    FILE *nowhere = nullptr;
};

State &state()
{
    static State s;
    return s;
}

TestDriver &driver()
{
    State &s = state();
    if (s.drivers.empty() || s.drivers.back()->getNumParams() > kParamsPerDriver) {
        s.port = uniquePortName("FUZZGC");
        s.drivers.push_back(std::make_unique<TestDriver>(s.port, s.camera));
        // Error messages are formatted as usual but go nowhere.
        asynSetTraceFile(s.port.c_str(), 0, s.nowhere);
        asynSetTraceMask(s.port.c_str(), 0, ASYN_TRACE_ERROR | ASYN_TRACE_WARNING);
        // The first client binds the standard parameters.
        if (!asynParamClient::connect(s.port.c_str(), "ACQUIRE"))
            fail("ACQUIRE", "the standard parameters are not there");
    }
    return *s.drivers.back();
}

bool typeOfLetter(char letter, asynParamType *type, GCFeatureType_t *featureType)
{
    switch (letter) {
    case 'B': *type = asynParamInt32; *featureType = GCFeatureTypeBoolean; return true;
    case 'C': *type = asynParamInt32; *featureType = GCFeatureTypeCmd; return true;
    case 'D': *type = asynParamFloat64; *featureType = GCFeatureTypeDouble; return true;
    case 'E': *type = asynParamInt32; *featureType = GCFeatureTypeEnum; return true;
    case 'I': *type = asynParamInt64; *featureType = GCFeatureTypeInteger; return true;
    case 'S': *type = asynParamOctet; *featureType = GCFeatureTypeString; return true;
    default: return false;
    }
}

// One read and one write of the new parameter, with a value from the name.
void readAndWrite(asynParamClient &client, const std::string &name)
{
    const epicsInt32 value = static_cast<epicsInt32>(name.size() * 7 - 3);
    switch (client.type()) {
    case asynParamInt32: {
        epicsInt32 v = 0;
        client.readInt32(&v);
        client.writeInt32(value);
        break;
    }
    case asynParamInt64: {
        epicsInt64 v = 0;
        client.readInt64(&v);
        client.writeInt64(static_cast<epicsInt64>(value) << 20);
        break;
    }
    case asynParamFloat64: {
        epicsFloat64 v = 0;
        client.readFloat64(&v);
        client.writeFloat64(value / 3.0);
        break;
    }
    case asynParamOctet: {
        std::string v;
        client.readOctet(&v);
        client.writeOctet(name);
        break;
    }
    default:
        fail(name, "a new parameter of no client type");
    }
    std::vector<asynEnumChoice> choices;
    client.readEnum(&choices);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    State &s = state();
    s.nowhere = fopen("/dev/null", "w");
    standardCamera(s.camera);
    driver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    TestDriver &d = driver();
    State &s = state();
    // The camera model logs every node call; only this input's matter.
    s.camera.calls.clear();

    int existing = -1;
    const bool existed = d.findParam(name.c_str(), &existing) == asynSuccess;
    const int params = d.getNumParams();
    const size_t created = d.created.size();

    std::string error;
    std::unique_ptr<asynParamClient> client = asynParamClient::connect(s.port.c_str(), name.c_str(), &error);

    asynParamType type = asynParamNotDefined;
    GCFeatureType_t featureType = GCFeatureTypeUnknown;
    const bool grammatical = name.size() >= 5 && name.compare(0, 3, "GC_") == 0 &&
                             typeOfLetter(name[3], &type, &featureType);
    if (existed) {
        if (!client || client->reason() != existing)
            fail(name, "an existing parameter did not connect to itself");
        if (d.getNumParams() != params || d.created.size() != created)
            fail(name, "connecting to an existing parameter made a new one");
        return 0;
    }
    if (!grammatical) {
        if (client)
            fail(name, "a name outside the grammar connected");
        if (d.getNumParams() != params || d.created.size() != created)
            fail(name, "a name outside the grammar made a parameter");
        return 0;
    }
    if (!client)
        fail(name, ("a name of the grammar did not connect: " + error).c_str());
    if (d.getNumParams() != params + 1 || d.created.size() != created + 1)
        fail(name, "a new name did not make exactly one parameter");
    if (client->paramName() != name || client->type() != type)
        fail(name, "the new parameter has another name or type");
    GenICamFeature *feature = d.featureSet().getByIndex(client->reason());
    if (!feature || feature->getAsynName() != name || feature->getFeatureName() != name.substr(5) ||
        feature->getFeatureType() != featureType)
        fail(name, "the new parameter is not bound to the node the name gives");
    readAndWrite(*client, name);
    return 0;
}
