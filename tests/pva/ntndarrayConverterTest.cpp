// NDArray to NTNDArray: values, dimensions, time stamps, attributes, the frame
// memory shared rather than copied, and what a frame that cannot be sent does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <pv/ntndarray.h>
#include <pv/pvData.h>

#include "NDArray.h"
#include "epicsTime.h"
#include "ntndarrayConverter.h"

namespace pvd = epics::pvData;

namespace {

class ConverterTest : public ::testing::Test {
protected:
    // A fixture member, so it outlives the converters, which are locals of each test: a frame
    // still held by a converter's value is given back while the pool exists.
    NDArrayPool pool{nullptr, 0};

    // A frame holding the test's reference; the converter gets a second one.
    NDArray *frame(std::vector<size_t> dims, NDDataType_t type)
    {
        NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), type, 0, nullptr);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_NE(a, nullptr);
        auto *bytes = static_cast<unsigned char *>(a->pData);
        // Neighbouring bytes differ by 7 modulo 256: byte 0 is 3, byte 36 is 255 and byte 37 wraps
        // round to 6.
        for (size_t i = 0; i < a->dataSize; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 3);
        return a;
    }

    // Adds a reference and hands it to the NDArrayRef, which gives it back when it is done. A
    // fresh frame goes from 1 to 2, so after convert the count tells whether the converter kept
    // the frame (2) or let it go (1).
    static NDArrayRef share(NDArray *a)
    {
        a->reserve();
        return NDArrayRef(a);
    }

    // The bit set is indexed by a field's offset within the whole structure. For a structure such
    // as codec or timeStamp this looks at the bit of the structure itself, not at the bits of its
    // members.
    static bool changed(const NTNDArrayConverter &c, const char *field)
    {
        return c.changed().get(c.value().getSubFieldT(field)->getFieldOffset());
    }

    // Finds the first attribute of that name by linear search. The result is null when there is
    // none, so callers assert on it before use unless they only compare pointers.
    static pvd::PVStructurePtr attribute(const pvd::PVStructure &value, const std::string &name)
    {
        pvd::PVStructureArray::const_svector list =
            value.getSubFieldT<pvd::PVStructureArray>("attribute")->view();
        for (const auto &a : list)
            if (a->getSubFieldT<pvd::PVString>("name")->get() == name)
                return a;
        return pvd::PVStructurePtr();
    }
};

TEST_F(ConverterTest, TypeIsNTNDArray)
{
    EXPECT_TRUE(epics::nt::NTNDArray::is_a(NTNDArrayConverter::type()));
    NTNDArrayConverter c("ARV1");
    // is_a goes by the type's ID alone, while isCompatible looks at the fields, so both are needed
    // to show that the type is what its ID claims.
    EXPECT_TRUE(epics::nt::NTNDArray::isCompatible(NTNDArrayConverter::type()));
    // Before the first frame the union has no member selected, so a reader must not expect an
    // array there.
    EXPECT_EQ(c.value().getSubFieldT<pvd::PVUnion>("value")->getSelectedIndex(), pvd::PVUnion::UNDEFINED_INDEX);
}

// The camera's formats and the framework's other types, each in its union member,
// with the elements the dimensions describe and the frame's own memory.
TEST_F(ConverterTest, EachDataTypeIsSentInItsUnionMemberWithoutACopy)
{
    // elements is the product of dims, for example 3 * 100 * 50 = 15000 for the colour image,
    // where the colour is a dimension of its own.
    struct Case {
        std::vector<size_t> dims;
        NDDataType_t type;
        const char *member;
        size_t elements;
    };
    const Case cases[] = {
        {{40, 20}, NDUInt8, "ubyteValue", 800},           // Mono8, Bayer 8
        {{64, 16}, NDUInt16, "ushortValue", 1024},        // Mono16, Mono12 unpacked
        {{3, 100, 50}, NDUInt8, "ubyteValue", 15000},     // RGB8
        {{7, 3}, NDInt8, "byteValue", 21},
        {{7, 3}, NDInt16, "shortValue", 21},
        {{5, 2}, NDInt32, "intValue", 10},
        {{5, 2}, NDUInt32, "uintValue", 10},
        {{5, 2}, NDInt64, "longValue", 10},
        {{5, 2}, NDUInt64, "ulongValue", 10},
        {{5, 2}, NDFloat32, "floatValue", 10},
        {{5, 2}, NDFloat64, "doubleValue", 10},
        {{9}, NDUInt8, "ubyteValue", 9},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.member + std::string(" ") + std::to_string(k.elements));
        // A new converter for each case, so no earlier frame or selected union member can
        // influence the result, and the case's frame is let go when the converter goes out of
        // scope.
        NTNDArrayConverter c("ARV1");
        NDArray *a = frame(k.dims, k.type);
        std::string error;
        ASSERT_TRUE(c.convert(share(a), &error)) << error;
        const pvd::PVUnion &u = *c.value().getSubFieldT<pvd::PVUnion>("value");
        EXPECT_EQ(u.getSelectedFieldName(), k.member);
        // An untyped vector lets one check serve every element type, but its size then counts
        // bytes: the 64 by 16 NDUInt16 frame has 1024 elements and gives 2048.
        pvd::shared_vector<const void> data;
        std::static_pointer_cast<const pvd::PVScalarArray>(u.get())->getAs(data);
        EXPECT_EQ(data.size(), k.elements * NDDataTypeSize(k.type));
        EXPECT_EQ(data.data(), a->pData) << "the value must be the frame's memory";
        const size_t bytes = k.elements * NDDataTypeSize(k.type);
        EXPECT_EQ(c.value().getSubFieldT<pvd::PVLong>("uncompressedSize")->get(), static_cast<pvd::int64>(bytes));
        EXPECT_EQ(c.value().getSubFieldT<pvd::PVLong>("compressedSize")->get(), static_cast<pvd::int64>(bytes));
        EXPECT_EQ(c.value().getSubFieldT<pvd::PVString>("codec.name")->get(), "");
        // One reference is the test's and one belongs to the converter's value. The vector above
        // shares the value's hold on the memory and adds no reference of its own.
        EXPECT_EQ(a->getReferenceCount(), 2);
        a->release();
    }
}

TEST_F(ConverterTest, DimensionsIdAndTimeStampsComeFromTheFrame)
{
    NTNDArrayConverter c("ARV1");
    NDArray *a = frame({3, 100, 50}, NDUInt8);
    // Dimension 0 is left alone, so the checks below also cover an offset of 0 and a binning of 1
    // as the pool sets them.
    a->dims[1].offset = 8;
    a->dims[1].binning = 2;
    a->dims[2].offset = 4;
    a->dims[2].reverse = 1;
    a->uniqueId = 4711;
    // A quarter of a second is exact in binary, so the split into 12 s and 250000000 ns can be
    // compared without a tolerance.
    a->timeStamp = 12.25;
    a->epicsTS = {1000000000u, 123456789u};
    std::string error;
    ASSERT_TRUE(c.convert(share(a), &error)) << error;
    // The test's reference goes before the value is read; the converter's own reference keeps the
    // frame alive from here on.
    a->release();

    const pvd::PVStructure &v = c.value();
    pvd::PVStructureArray::const_svector dims = v.getSubFieldT<pvd::PVStructureArray>("dimension")->view();
    ASSERT_EQ(dims.size(), 3u);
    struct Want {
        int size, offset, binning;
        bool reverse;
    };
    const Want want[] = {{3, 0, 1, false}, {100, 8, 2, false}, {50, 4, 1, true}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dims[i]->getSubFieldT<pvd::PVInt>("size")->get(), want[i].size);
        EXPECT_EQ(dims[i]->getSubFieldT<pvd::PVInt>("offset")->get(), want[i].offset);
        // fullSize is sent equal to size and is not scaled back by binning or offset: dimension 1,
        // with size 100, offset 8 and binning 2, still gives 100.
        EXPECT_EQ(dims[i]->getSubFieldT<pvd::PVInt>("fullSize")->get(), want[i].size);
        EXPECT_EQ(dims[i]->getSubFieldT<pvd::PVInt>("binning")->get(), want[i].binning);
        EXPECT_EQ(dims[i]->getSubFieldT<pvd::PVBoolean>("reverse")->get(), want[i].reverse);
    }
    EXPECT_EQ(v.getSubFieldT<pvd::PVInt>("uniqueId")->get(), 4711);
    EXPECT_EQ(v.getSubFieldT<pvd::PVLong>("dataTimeStamp.secondsPastEpoch")->get(), 12);
    EXPECT_EQ(v.getSubFieldT<pvd::PVInt>("dataTimeStamp.nanoseconds")->get(), 250000000);
    // epicsTS counts from 1990 and the pvData time stamp from 1970, so the difference of 631152000
    // s is added, giving 1631152000. dataTimeStamp gets no such shift: its 12 stays 12.
    EXPECT_EQ(v.getSubFieldT<pvd::PVLong>("timeStamp.secondsPastEpoch")->get(),
              1000000000LL + POSIX_TIME_AT_EPICS_EPOCH);
    EXPECT_EQ(v.getSubFieldT<pvd::PVInt>("timeStamp.nanoseconds")->get(), 123456789);
}

// The attributes as the driver adds them, and every other attribute type, each
// as a variant of its own scalar type.
TEST_F(ConverterTest, AttributesAreSentWithTypedValues)
{
    NTNDArrayConverter c("ARV1");
    NDArray *a = frame({4, 4}, NDUInt8);
    const epicsInt32 bayer = 2, color = 1;
    a->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
    a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &color);
    // The values need the full width and the right sign of their type, so a wrong conversion
    // changes the text: 250 read as signed would be -6, 60000 would be -5536, and -(1LL << 40)
    // does not fit in 32 bits.
    const epicsInt8 i8 = -5;
    const epicsUInt8 u8 = 250;
    const epicsInt16 i16 = -300;
    const epicsUInt16 u16 = 60000;
    const epicsUInt32 u32 = 4000000000u;
    const epicsInt64 i64 = -(1LL << 40);
    const epicsUInt64 u64 = 1ULL << 63;
    // Both floating-point values are exact in binary, so they print without rounding and can be
    // compared as text.
    const float f32 = 1.5f;
    const double f64 = -0.125;
    a->pAttributeList->add("I8", "", NDAttrInt8, &i8);
    a->pAttributeList->add("U8", "", NDAttrUInt8, &u8);
    a->pAttributeList->add("I16", "", NDAttrInt16, &i16);
    a->pAttributeList->add("U16", "", NDAttrUInt16, &u16);
    a->pAttributeList->add("U32", "", NDAttrUInt32, &u32);
    a->pAttributeList->add("I64", "", NDAttrInt64, &i64);
    a->pAttributeList->add("U64", "", NDAttrUInt64, &u64);
    a->pAttributeList->add("F32", "", NDAttrFloat32, &f32);
    a->pAttributeList->add("F64", "a float", NDAttrFloat64, &f64);
    // A string is passed as the character pointer itself, unlike the numbers above, which are
    // passed by address.
    a->pAttributeList->add("Text", "", NDAttrString, "hello");
    a->pAttributeList->add("Nothing", "no value", NDAttrUndefined, nullptr);
    std::string error;
    ASSERT_TRUE(c.convert(share(a), &error)) << error;
    a->release();

    struct Want {
        const char *name;
        const char *descriptor;
        pvd::ScalarType type;
        std::string text; // the value as pvData prints it
    };
    const Want want[] = {
        {"BayerPattern", "Bayer Pattern", pvd::pvInt, "2"},
        {"ColorMode", "Color Mode", pvd::pvInt, "1"},
        {"I8", "", pvd::pvByte, "-5"},
        {"U8", "", pvd::pvUByte, "250"},
        {"I16", "", pvd::pvShort, "-300"},
        {"U16", "", pvd::pvUShort, "60000"},
        {"U32", "", pvd::pvUInt, "4000000000"},
        {"I64", "", pvd::pvLong, "-1099511627776"},
        {"U64", "", pvd::pvULong, "9223372036854775808"},
        {"F32", "", pvd::pvFloat, "1.5"},
        {"F64", "a float", pvd::pvDouble, "-0.125"},
        {"Text", "", pvd::pvString, "hello"},
    };
    // The twelve in the table and "Nothing", which is sent although it has no value.
    EXPECT_EQ(c.value().getSubFieldT<pvd::PVStructureArray>("attribute")->view().size(), 13u);
    for (const Want &w : want) {
        SCOPED_TRACE(w.name);
        pvd::PVStructurePtr s = attribute(c.value(), w.name);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->getSubFieldT<pvd::PVString>("descriptor")->get(), w.descriptor);
        EXPECT_EQ(s->getSubFieldT<pvd::PVInt>("sourceType")->get(), 0);
        EXPECT_EQ(s->getSubFieldT<pvd::PVString>("source")->get(), "ARV1");
        // Gives null when the union is empty or holds something other than a scalar, so it is
        // asserted before use.
        pvd::PVScalarPtr v = s->getSubFieldT<pvd::PVUnion>("value")->get<pvd::PVScalar>();
        ASSERT_TRUE(v);
        // The type is checked apart from the text because the text cannot show it: a 2 prints
        // alike as a byte, a short or an int.
        EXPECT_EQ(v->getScalar()->getScalarType(), w.type);
        EXPECT_EQ(v->getAs<std::string>(), w.text);
    }
    pvd::PVStructurePtr nothing = attribute(c.value(), "Nothing");
    ASSERT_TRUE(nothing);
    // An attribute without a value keeps its entry in the list, with nothing selected in its
    // union.
    EXPECT_FALSE(nothing->getSubFieldT<pvd::PVUnion>("value")->get());
}

// A stream of one geometry: only what changed is marked, unchanged dimensions
// and attributes keep their structures, and each frame is released as soon as
// nothing holds its value any more.
TEST_F(ConverterTest, NextFrameReplacesOnlyWhatChangedAndReleasesThePrevious)
{
    NTNDArrayConverter c("ARV1");
    const epicsInt32 zero = 0;
    std::string error;

    NDArray *first = frame({40, 20}, NDUInt8);
    first->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &zero);
    first->pAttributeList->add("Gain", "", NDAttrInt32, &zero);
    ASSERT_TRUE(c.convert(share(first), &error)) << error;
    // The first conversion has no previous value to compare with, so every field counts as
    // changed.
    for (const char *f : {"value", "codec", "dimension", "attribute", "uniqueId", "timeStamp", "dataTimeStamp"})
        EXPECT_TRUE(changed(c, f)) << f;
    // These two pointers are kept to test identity later: equal contents in a new structure would
    // not pass. They hold no frame memory, so they do not affect the reference counts below.
    const pvd::PVStructurePtr colorModeBefore = attribute(c.value(), "ColorMode");
    const pvd::PVStructurePtr dimBefore = c.value().getSubFieldT<pvd::PVStructureArray>("dimension")->view()[0];
    // A client's copy of the first value, as pvAccess keeps one per update.
    pvd::PVStructurePtr copy = pvd::getPVDataCreate()->createPVStructure(NTNDArrayConverter::type());
    // Array data is shared and not duplicated when a value is copied, so this copy keeps the first
    // frame's memory in use after the converter has moved on.
    copy->copyUnchecked(c.value());

    NDArray *second = frame({40, 20}, NDUInt8);
    second->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &zero);
    second->pAttributeList->add("Gain", "", NDAttrInt32, &zero);
    // The marks describe the latest conversion only; those of the first frame must be gone, or
    // dimension, attribute and codec would still show as changed.
    ASSERT_TRUE(c.convert(share(second), &error)) << error;
    EXPECT_TRUE(changed(c, "value"));
    EXPECT_TRUE(changed(c, "uniqueId"));
    EXPECT_FALSE(changed(c, "dimension"));
    EXPECT_FALSE(changed(c, "attribute"));
    EXPECT_FALSE(changed(c, "codec"));
    // The two are the test's reference and the one the copy keeps alive. The converter's value now
    // holds the second frame, so dropping the copy brings the count to 1.
    EXPECT_EQ(first->getReferenceCount(), 2) << "the client's copy still holds the first frame";
    copy.reset();
    EXPECT_EQ(first->getReferenceCount(), 1);

    NDArray *third = frame({40, 20}, NDUInt8);
    const epicsInt32 five = 5;
    third->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &zero);
    // Gain goes from 0 to 5 while ColorMode stays 0, so the attribute field as a whole is marked
    // but only Gain may get a new structure.
    third->pAttributeList->add("Gain", "", NDAttrInt32, &five);
    ASSERT_TRUE(c.convert(share(third), &error)) << error;
    EXPECT_TRUE(changed(c, "attribute"));
    EXPECT_FALSE(changed(c, "dimension"));
    EXPECT_EQ(attribute(c.value(), "ColorMode"), colorModeBefore) << "an unchanged attribute keeps its structure";
    EXPECT_EQ(attribute(c.value(), "Gain")->getSubFieldT<pvd::PVUnion>("value")->get<pvd::PVScalar>()->getAs<int>(),
              5);
    EXPECT_EQ(c.value().getSubFieldT<pvd::PVStructureArray>("dimension")->view()[0], dimBefore);
    // No client copied the second value, so its frame was let go as soon as the third replaced it,
    // leaving the test's reference.
    EXPECT_EQ(second->getReferenceCount(), 1);

    // The width changes from 40 to 41 and no attributes are added, so one frame tests both a new
    // geometry and a list that becomes empty.
    NDArray *wider = frame({41, 20}, NDUInt8);
    ASSERT_TRUE(c.convert(share(wider), &error)) << error;
    EXPECT_TRUE(changed(c, "dimension"));
    EXPECT_TRUE(changed(c, "attribute")) << "an empty list replaces the previous attributes";
    EXPECT_EQ(c.value().getSubFieldT<pvd::PVStructureArray>("attribute")->view().size(), 0u);

    for (NDArray *a : {first, second, third, wider})
        a->release();
}

// Frames that cannot be sent: a clear reason, the frame released, the previous
// value left as it was.
TEST_F(ConverterTest, FrameThatCannotBeSentIsReleasedWithAReason)
{
    NTNDArrayConverter c("ARV1");
    std::string error;
    NDArray *good = frame({8, 2}, NDUInt8);
    good->uniqueId = 1;
    // Sets the value that must survive the failures below. Its uniqueId is 1 and the bad frames
    // carry 2, so the two cannot be confused.
    ASSERT_TRUE(c.convert(share(good), &error));

    struct Case {
        const char *what;
        void (*spoil)(NDArray &);
        const char *reason;
    };
    // Each case spoils a frame of 8 by 2 bytes, 16 in all. Making dimension 0 9 wide asks for 9 *
    // 2 = 18, and 1 << 33 is 8589934592, beyond 32 bits. With a null pData the frame counts as
    // holding 0 bytes, even though its dataSize is unchanged.
    const Case cases[] = {
        {"no dimensions", [](NDArray &a) { a.ndims = 0; }, "0 dimensions"},
        {"too many dimensions", [](NDArray &a) { a.ndims = ND_ARRAY_MAX_DIMS + 1; }, "11 dimensions"},
        // 15: no data type, yet a value the enumeration can hold.
        {"unknown data type", [](NDArray &a) { a.dataType = static_cast<NDDataType_t>(15); },
         "data type 15 has no NTNDArray value type"},
        {"data smaller than its dimensions", [](NDArray &a) { a.dims[0].size = 9; },
         "its dimensions need 18 bytes but the frame holds 16"},
        {"dimension beyond 32 bits", [](NDArray &a) { a.dims[1].size = size_t(1) << 33; },
         "dimension 1 of size 8589934592 is too large"},
        {"no memory", [](NDArray &a) { a.pData = nullptr; }, "but the frame holds 0"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        NDArray *a = frame({8, 2}, NDUInt8);
        a->uniqueId = 2;
        // Kept because one case clears pData, and the frame must have its buffer again before it
        // goes back to the pool.
        void *memory = a->pData;
        k.spoil(*a);
        // Emptied so that the reason found below must come from this conversion and not from the
        // case before.
        error.clear();
        EXPECT_FALSE(c.convert(share(a), &error));
        EXPECT_NE(error.find(k.reason), std::string::npos) << error;
        // The converter drops its reference on failure too, so a caller never has to give back a
        // refused frame on its behalf.
        EXPECT_EQ(a->getReferenceCount(), 1);
        EXPECT_EQ(c.value().getSubFieldT<pvd::PVInt>("uniqueId")->get(), 1);
        // pData and ndims are put back in every case, needed or not, so that release returns a
        // frame with its memory and a valid number of dimensions.
        a->pData = memory;
        a->ndims = 2;
        a->release();
    }
    // After all the failures the converter's value still holds the good frame, next to the test's
    // own reference.
    EXPECT_EQ(good->getReferenceCount(), 2);
    good->release();
}

} // namespace
