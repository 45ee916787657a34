// The detector framework classes: the standard parameters with their names,
// types, order and start values, the integer write path, attributes and reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KxDriver.h"
#include "asynClient.h"
#include "testSupport.h"

namespace {

// One row of the table of standard parameters. A row's position is the index that its parameter
// must have in the port, so a new framework parameter needs its row at the matching place. The
// start value is text, so that one field can serve integers, floats and strings.
struct Expected {
    const char *name;
    asynParamType type;
    const char *start; // value after construction, or nullptr for none
};

// In creation order: the array driver's parameters, then the detector's.
const Expected kParams[] = {
    {"ARRAY_SIZE_X", asynParamInt32, "0"},
    {"ARRAY_SIZE_Y", asynParamInt32, "0"},
    {"ARRAY_SIZE_Z", asynParamInt32, "0"},
    {"ARRAY_SIZE", asynParamInt32, "0"},
    {"DATA_TYPE", asynParamInt32, nullptr},
    {"COLOR_MODE", asynParamInt32, nullptr},
    {"BITS_PER_PIXEL", asynParamInt32, nullptr},
    {"ARRAY_COUNTER", asynParamInt32, "0"},
    {"ARRAY_CALLBACKS", asynParamInt32, "1"},
    {"NDARRAY_DATA", asynParamGenericPointer, nullptr},
    {"DRIVER_VERSION", asynParamOctet, nullptr},
    {"MANUFACTURER", asynParamOctet, nullptr},
    {"MODEL", asynParamOctet, nullptr},
    {"SERIAL_NUMBER", asynParamOctet, nullptr},
    {"SDK_VERSION", asynParamOctet, nullptr},
    {"FIRMWARE_VERSION", asynParamOctet, nullptr},
    {"GAIN", asynParamFloat64, nullptr},
    {"BIN_X", asynParamInt32, "1"},
    {"BIN_Y", asynParamInt32, "1"},
    {"MIN_X", asynParamInt32, nullptr},
    {"MIN_Y", asynParamInt32, nullptr},
    {"SIZE_X", asynParamInt32, nullptr},
    {"SIZE_Y", asynParamInt32, nullptr},
    {"MAX_SIZE_X", asynParamInt32, nullptr},
    {"MAX_SIZE_Y", asynParamInt32, nullptr},
    {"REVERSE_X", asynParamInt32, "0"},
    {"REVERSE_Y", asynParamInt32, "0"},
    {"IMAGE_MODE", asynParamInt32, "0"},
    {"TRIGGER_MODE", asynParamInt32, "0"},
    {"NUM_IMAGES", asynParamInt32, "1"},
    {"NUM_IMAGES_COUNTER", asynParamInt32, "0"},
    {"ACQ_TIME", asynParamFloat64, nullptr},
    {"ACQ_PERIOD", asynParamFloat64, nullptr},
    {"TIME_REMAINING", asynParamFloat64, "0"},
    {"STATUS", asynParamInt32, "0"},
    {"ACQUIRE", asynParamInt32, "0"},
    {"TEMPERATURE_ACTUAL", asynParamFloat64, nullptr},
    {"READ_STATUS", asynParamInt32, "0"},
    {"STRING_TO_SERVER", asynParamOctet, nullptr},
    {"STRING_FROM_SERVER", asynParamOctet, nullptr},
};

class Detector : public KxDriver {
public:
    // KxDriver's constructor creates the framework's parameters before this body runs, so OWN
    // takes the next free index.
    explicit Detector(const char *name)
        : KxDriver(name, 1, 0, 0, 0, 0x6000, 0x6000, 2, 1, 50, 0)
    {
        createParam("OWN", asynParamInt32, &own);
    }
    using KxDriver::Acquire;
    using KxDriver::Manufacturer;
    // Filled in by createParam with the index of OWN.
    int own;
};

// The stored value as text, or nullptr when the parameter has none.
const char *valueOf(asynPortDriver &port, int index, asynParamType type, std::string &buf)
{
    // A type without a branch below, such as asynParamGenericPointer, keeps this status and so
    // counts as having no value.
    asynStatus status = asynParamUndefined;
    if (type == asynParamInt32) {
        int v;
        status = port.getIntegerParam(index, &v);
        buf = std::to_string(v);
    } else if (type == asynParamFloat64) {
        double v;
        status = port.getDoubleParam(index, &v);
        // The cast gives a float the same form as an integer: 0.0 becomes "0", where to_string on
        // the double would give "0.000000". Fractions are cut off, so the table can hold whole
        // start values only.
        buf = std::to_string(static_cast<int>(v));
    } else if (type == asynParamOctet) {
        status = port.getStringParam(index, buf);
    }
    // The pointer leads into the caller's buf and is good only while that string lives unchanged.
    return status == asynSuccess ? buf.c_str() : nullptr;
}

TEST(FrameworkTest, StandardParametersNamesTypesOrderAndStartValues)
{
    Detector d("frameworkParams");
    const int n = static_cast<int>(sizeof kParams / sizeof kParams[0]);
    // The table has 40 rows, and the Detector's own parameter makes 41. A parameter added to the
    // framework without a row fails here, before the loop compares shifted names.
    ASSERT_EQ(n + 1, d.getNumParams());
    for (int i = 0; i < n; ++i) {
        const Expected &e = kParams[i];
        const char *name = nullptr;
        asynParamType type = asynParamNotDefined;
        // Stops the test on failure, since name would still be null for the comparisons below.
        ASSERT_EQ(asynSuccess, d.getParamName(i, &name)) << e.name;
        d.getParamType(i, &type);
        EXPECT_STREQ(e.name, name) << "index " << i;
        EXPECT_EQ(e.type, type) << e.name;
        std::string buf;
        const char *value = valueOf(d, i, e.type, buf);
        // A null start means that reading the parameter must fail, which is different from holding
        // 0 or an empty string.
        if (e.start)
            EXPECT_STREQ(e.start, value ? value : "(none)") << e.name;
        else
            EXPECT_EQ(nullptr, value) << e.name << " should have no value yet";
    }
    // Indexes start at 0, so the 40 framework parameters take 0 to 39 and OWN is 40.
    EXPECT_EQ(n, d.own) << "the driver's parameters come after the framework's";
    EXPECT_TRUE(d.arrayPool);
}

TEST(FrameworkTest, IntegerWritesStoreAndPublish)
{
    Detector d("frameworkWrite");
    auto acquire = asynParamClient::connect("frameworkWrite", "ACQUIRE");
    ASSERT_TRUE(acquire);
    std::vector<int> seen;
    // Subscribing must not report the start value 0: the list is expected to hold just the written
    // 1. It is checked right after the write, so the callback has to run before writeInt32
    // returns.
    acquire->subscribeValue([&](const asynParamValue &v) { seen.push_back(v.i32); });
    EXPECT_EQ(asynSuccess, acquire->writeInt32(1));
    EXPECT_EQ((std::vector<int>{1}), seen);

    auto model = asynParamClient::connect("frameworkWrite", "MODEL");
    // The asynUser of MODEL stands for a string parameter, so an integer write through it has to
    // fail with the store's type error and not with success.
    asynUser *user = model->user();
    // The test calls the driver method directly and not through the client, so it takes the port
    // lock itself.
    d.lock();
    EXPECT_EQ(asynParamWrongType, d.writeInt32(user, 1)) << "the store's status is returned";
    d.unlock();
}

TEST(FrameworkTest, ConfiguredAttributesAreCopiedToFrames)
{
    Detector d("frameworkAttributes");
    epicsInt32 v = 5;
    // A string attribute is given as its text, a numeric one as a pointer to the value.
    d.addConfiguredAttribute("Site", "where", NDAttrString, "lab");
    d.addConfiguredAttribute("Gain", "gain", NDAttrInt32, &v);
    // Allocated with no dimensions and 16 explicit bytes, since the test is about the attribute
    // list and not the pixels.
    NDArray *frame = d.arrayPool->alloc(0, nullptr, NDUInt8, 16, nullptr);
    ASSERT_TRUE(frame);
    d.getAttributes(frame->pAttributeList);
    // A count of exactly 2 also shows that the driver adds no attributes beyond the configured
    // ones.
    EXPECT_EQ(2, frame->pAttributeList->count());
    EXPECT_EQ("lab", frame->pAttributeList->find("Site")->toString());
    frame->release();
}

TEST(FrameworkTest, ReportShowsIdentityPoolAndParameters)
{
    Detector d("frameworkReport");
    // The lock is let go again before report() is called.
    d.lock();
    d.setStringParam(d.Manufacturer, "Aravis");
    d.unlock();
    FILE *f = tmpfile();
    d.report(f, 1);
    std::string text = kxtest::readAll(f);
    fclose(f);
    // The words cover the port name, a value set above, the pool section and the parameter list.
    // MODEL was given no value, so the list has parameters to show as "undefined".
    for (const char *needle : {"frameworkReport", "Aravis", "NDArrayPool", "memory in use", "ACQUIRE",
                               "undefined", "MODEL"})
        EXPECT_NE(std::string::npos, text.find(needle)) << needle << " missing from:\n" << text;
}

} // namespace
