// Turns published NDArrays into the normative type NTNDArray, the form in which
// pvAccess image viewers and pipelines read frames.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <pv/bitSet.h>
#include <pv/pvData.h>

#include "NDArray.h"

// One reference to an array, released when the holder goes.
struct NDArrayReleaser {
    void operator()(NDArray *array) const
    {
        if (array)
            array->release();
    }
};
using NDArrayRef = std::unique_ptr<NDArray, NDArrayReleaser>;

// Fills one NTNDArray structure from successive frames. The frame's memory
// becomes the value array itself: the array stays reserved until pvAccess drops
// the last copy of that value, so a frame costs no copy however many clients read it.
//
// Structures and arrays handed out are never changed after the call that made
// them (pvAccess shares them between clients and threads); a new frame replaces
// them. Dimensions and attributes that equal the previous frame's are left as
// they are, so a steady stream of one geometry allocates only what the shared
// value array needs.
//
// One thread at a time; the structure is for that thread only.
class NTNDArrayConverter {
public:
    // `source` names the origin of the attributes (the port name).
    explicit NTNDArrayConverter(std::string source);

    // The NTNDArray type: value, codec, compressedSize, uncompressedSize,
    // dimension, uniqueId, dataTimeStamp, attribute, descriptor, alarm, timeStamp.
    static epics::pvData::StructureConstPtr type();

    // Takes over `array` (one reference). On success value() holds the frame and
    // changed() the fields that differ from the previous frame. On failure the
    // array is released, `error` says why, and value() is as before.
    bool convert(NDArrayRef array, std::string *error);

    const epics::pvData::PVStructure &value() const { return *mValue; }
    const epics::pvData::BitSet &changed() const { return mChanged; }

private:
    struct CachedDimension {
        size_t size;
        size_t offset;
        int binning;
        int reverse;
    };
    // What an attribute was when its structure was made.
    struct CachedAttribute {
        std::string name;
        std::string description;
        NDAttrDataType_t type;
        epicsInt64 i64;
        epicsUInt64 u64;
        double f64;
        std::string text;
        epics::pvData::PVStructurePtr structure;
    };

    void setDimensions(const NDArray &array);
    void setAttributes(const NDArray &array);
    bool sameAttribute(const CachedAttribute &cached, const NDAttribute &attribute) const;
    void remember(CachedAttribute &cached, const NDAttribute &attribute) const;
    epics::pvData::PVStructurePtr makeAttribute(const CachedAttribute &cached) const;

    const std::string mSource;
    const epics::pvData::PVStructurePtr mValue;
    epics::pvData::BitSet mChanged;

    epics::pvData::PVUnionPtr mUnion;
    epics::pvData::PVStructurePtr mCodec;
    epics::pvData::PVLongPtr mCompressedSize;
    epics::pvData::PVLongPtr mUncompressedSize;
    epics::pvData::PVStructureArrayPtr mDimension;
    epics::pvData::PVIntPtr mUniqueId;
    epics::pvData::PVStructurePtr mDataTimeStamp;
    epics::pvData::PVLongPtr mDataSeconds;
    epics::pvData::PVIntPtr mDataNanoseconds;
    epics::pvData::PVStructureArrayPtr mAttribute;
    epics::pvData::PVStructurePtr mTimeStamp;
    epics::pvData::PVLongPtr mSeconds;
    epics::pvData::PVIntPtr mNanoseconds;

    epics::pvData::StructureConstPtr mDimensionType;
    epics::pvData::StructureConstPtr mAttributeType;
    std::vector<CachedDimension> mDimensions;
    bool mDimensionsSet = false;
    std::vector<CachedAttribute> mAttributes;
    bool mAttributesSet = false;
    // Scratch for the next attribute list, kept to reuse its storage.
    std::vector<CachedAttribute> mNextAttributes;
};

// Union member of the value for an NDArray data type ("ubyteValue" ...); null
// for a type NTNDArray has no member for.
const char *ntndarrayValueMember(NDDataType_t dataType);
