// Attribute lists: add-or-replace by name, value copies and conversions, and
// reuse of storage when a list is refilled frame after frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "NDAttribute.h"
#include "support/allocationCounter.h"

namespace {

// Stores typed values in attributes and reads them back as numbers and text, alone and in lists. A
// value goes in as an untyped pointer with a type code, and getValue converts it to the type the
// reader asks for; 0 means success and -1 failure. Each test builds its own lists or attributes,
// so the tests can run in any order.
TEST(AttributeTest, AddReplacesByNameAndCopiesTheValue)
{
    NDAttributeList list;
    epicsInt32 mode = 1;
    NDAttribute *first = list.add("ColorMode", "colour mode", NDAttrInt32, &mode);
    mode = 2; // the list holds a copy
    epicsInt32 got = 0;
    ASSERT_EQ(0, first->getValue(NDAttrInt32, &got));
    EXPECT_EQ(1, got);

    double gain = 2.5;
    NDAttribute *again = list.add("ColorMode", "now a float", NDAttrFloat64, &gain);
    EXPECT_EQ(first, again) << "same name, same attribute";
    EXPECT_EQ(1, list.count());
    EXPECT_EQ(NDAttrFloat64, again->getDataType());
    EXPECT_STREQ("now a float", again->getDescription());
    EXPECT_EQ("2.5", again->toString());

    list.add("Camera", "", NDAttrString, "Fake_1");
    EXPECT_EQ(2, list.count());
    EXPECT_EQ(first, list.next(nullptr)) << "insertion order";
    EXPECT_STREQ("Camera", list.next(first)->getName());
    // Camera is the last entry, so the walk that next(nullptr) starts ends here.
    EXPECT_EQ(nullptr, list.next(list.find("Camera")));
    EXPECT_EQ(nullptr, list.find("Missing"));
}

TEST(AttributeTest, ValuesConvertOnRead)
{
    struct Case {
        const char *name;
        NDAttrDataType_t type;
        double stored; // given to the attribute as `type`
        const char *text;
    } cases[] = {
        {"int8", NDAttrInt8, -5, "-5"},
        {"uint16", NDAttrUInt16, 65535, "65535"},
        {"int32", NDAttrInt32, -123456, "-123456"},
        {"uint64", NDAttrUInt64, 1e15, "1000000000000000"},
        {"float32", NDAttrFloat32, 0.1, "0.1"},
        {"float64", NDAttrFloat64, 0.1, "0.1"},
    };
    for (const Case &c : cases) {
        // Eight bytes hold the widest type in the table. Each case casts first and then copies, so
        // that the value starts at raw[0] in the layout its type has.
        unsigned char raw[8] = {};
        switch (c.type) {
        case NDAttrInt8: { epicsInt8 v = static_cast<epicsInt8>(c.stored); memcpy(raw, &v, sizeof v); break; }
        case NDAttrUInt16: { epicsUInt16 v = static_cast<epicsUInt16>(c.stored); memcpy(raw, &v, sizeof v); break; }
        case NDAttrInt32: { epicsInt32 v = static_cast<epicsInt32>(c.stored); memcpy(raw, &v, sizeof v); break; }
        case NDAttrUInt64: { epicsUInt64 v = static_cast<epicsUInt64>(c.stored); memcpy(raw, &v, sizeof v); break; }
        case NDAttrFloat32: { epicsFloat32 v = static_cast<epicsFloat32>(c.stored); memcpy(raw, &v, sizeof v); break; }
        default: memcpy(raw, &c.stored, sizeof c.stored); break;
        }
        NDAttribute a(c.name, "", c.type, raw);
        EXPECT_EQ(c.text, a.toString()) << c.name;
        double asDouble = 0;
        ASSERT_EQ(0, a.getValue(NDAttrFloat64, &asDouble)) << c.name;
        // The tolerance is for Float32: 0.1 stored as a float reads back as about 0.1000000015.
        EXPECT_NEAR(c.stored, asDouble, 1e-6) << c.name;
        char text[32];
        ASSERT_EQ(0, a.getValue(NDAttrString, text, sizeof text)) << c.name;
        EXPECT_STREQ(c.text, text) << c.name;
    }
    // Floats beyond an integer type's range saturate; NaN reads as 0.
    struct Narrowing {
        double stored;
        NDAttrDataType_t type;
        epicsInt64 expected;
    } narrowing[] = {
        {1e300, NDAttrInt32, 2147483647},   {-1e300, NDAttrInt32, -2147483647 - 1},
        {2147483648.0, NDAttrInt32, 2147483647}, {300.5, NDAttrUInt8, 255},
        {-3.0, NDAttrUInt16, 0},            {-0.5, NDAttrUInt16, 0},
        {NAN, NDAttrInt64, 0},              {1e19, NDAttrInt64, 9223372036854775807},
        {-7.9, NDAttrInt8, -7},             {4294967295.0, NDAttrUInt32, 4294967295},
    };
    for (const Narrowing &c : narrowing) {
        // Here the attribute is a double and getValue does the narrowing. It cuts towards zero, so
        // -7.9 gives -7, and clamps at the limits, so 300.5 gives 255 as UInt8 and -3 gives 0 as
        // UInt16.
        NDAttribute a("f", "", NDAttrFloat64, &c.stored);
        unsigned char raw[8] = {};
        ASSERT_EQ(0, a.getValue(c.type, raw)) << c.stored;
        epicsInt64 got = 0;
        // Reads back exactly as many bytes as the type has. The rest of raw is zero, so the Int8
        // -7 read as a wider type would give 249 on a little-endian machine.
        switch (c.type) {
        case NDAttrInt8: got = *reinterpret_cast<epicsInt8 *>(raw); break;
        case NDAttrUInt8: got = *reinterpret_cast<epicsUInt8 *>(raw); break;
        case NDAttrUInt16: got = *reinterpret_cast<epicsUInt16 *>(raw); break;
        case NDAttrInt32: got = *reinterpret_cast<epicsInt32 *>(raw); break;
        case NDAttrUInt32: got = *reinterpret_cast<epicsUInt32 *>(raw); break;
        default: got = *reinterpret_cast<epicsInt64 *>(raw); break;
        }
        EXPECT_EQ(c.expected, got) << c.stored << " as type " << c.type;
    }

    NDAttribute s("s", "", NDAttrString, "abc");
    int n;
    EXPECT_EQ(-1, s.getValue(NDAttrInt32, &n)) << "a text is not a number";
    // Room for two characters and the terminator: a longer text is cut and still counts as
    // success.
    char tiny[3];
    ASSERT_EQ(0, s.getValue(NDAttrString, tiny, sizeof tiny));
    EXPECT_STREQ("ab", tiny);
}

TEST(AttributeTest, CopyAddsOrReplacesIntoTheOtherList)
{
    NDAttributeList from, to;
    epicsInt32 pattern = 3;
    from.add("BayerPattern", "", NDAttrInt32, &pattern);
    from.add("Camera", "", NDAttrString, "Fake_1");
    epicsInt32 old = 0;
    to.add("BayerPattern", "", NDAttrInt32, &old);
    to.add("Other", "", NDAttrInt32, &old);
    ASSERT_EQ(0, from.copy(&to));
    // Two entries were there; BayerPattern is replaced and Camera added, which makes three, and
    // Other stays.
    EXPECT_EQ(3, to.count());
    // Starts at a value neither list holds, so a read that fails cannot pass for the copied 3.
    epicsInt32 got = -1;
    to.find("BayerPattern")->getValue(NDAttrInt32, &got);
    EXPECT_EQ(3, got);
    EXPECT_EQ("Fake_1", to.find("Camera")->toString());
}

TEST(AttributeTest, RemoveAndClear)
{
    NDAttributeList list;
    epicsInt32 v = 0;
    list.add("a", "", NDAttrInt32, &v);
    list.add("b", "", NDAttrInt32, &v);
    EXPECT_EQ(0, list.remove("a"));
    // The second removal finds nothing, returns -1 and leaves "b" in place.
    EXPECT_EQ(-1, list.remove("a"));
    EXPECT_EQ(1, list.count());
    list.clear();
    EXPECT_EQ(0, list.count());
    EXPECT_EQ(nullptr, list.next(nullptr));
}

TEST(AttributeTest, RefillingWithTheSameNamesAllocatesNothing)
{
    NDAttributeList list;
    // Gives the same four names in the same order each time, while the numbers change and the text
    // keeps its length, so old storage can be used again.
    auto fill = [&list](int frame) {
        epicsInt32 mode = frame % 3, pattern = frame % 4;
        double exposure = frame * 0.001;
        list.add("ColorMode", "Color mode", NDAttrInt32, &mode);
        list.add("BayerPattern", "Bayer pattern", NDAttrInt32, &pattern);
        list.add("ExposureTime", "Exposure time in seconds", NDAttrFloat64, &exposure);
        list.add("CameraName", "Name of the camera in use", NDAttrString, "Aravis-Fake-GV01");
    };
    for (int frame = 0; frame < 3; ++frame) { // warm-up
        list.clear();
        fill(frame);
    }
    // Counting starts after the warm-up, because the first fills may allocate. Frames 3 to 999
    // make 997 rounds of four adds, and none of the 3988 may allocate.
    kxtest::AllocationScope scope;
    for (int frame = 3; frame < 1000; ++frame) {
        list.clear();
        fill(frame);
    }
    EXPECT_EQ(0, scope.count());
    EXPECT_EQ(4, list.count());
}

} // namespace
