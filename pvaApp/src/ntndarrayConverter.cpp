/*
 * Turns a detector frame into an NTNDArray value whose pixel data is shared with the frame and not
 * copied, and notes in mChanged which fields the frame touched. The constructor builds one
 * structure and keeps pointers to its fields; convert then refills that structure for each frame.
 * convert checks the frame completely, updates dimensions, attributes, times and sizes, and hands
 * the frame over last. setDimensions and setAttributes compare against what the previous frame
 * left in their caches and rebuild only on a difference. All of this state is updated without a
 * lock here, so calls on one converter must not overlap.
 */
#include "ntndarrayConverter.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include <pv/ntndarray.h>

#include "epicsTime.h"

namespace pvd = epics::pvData;

namespace {

// NTNDArray's attribute sourceType: the attribute came from the driver itself.
constexpr pvd::int32 kSourceDriver = 0;

// Takes over the caller's reference to the frame and ties it to the life of the published vector.
// PVArrayT has to be the type of the named union member, otherwise the typed select yields null
// and the replace below would fail on it.
template <typename PVArrayT>
void shareFrame(pvd::PVUnion &value, const char *member, NDArrayRef array, size_t elements)
{
    typedef typename PVArrayT::value_type T;
    const std::shared_ptr<PVArrayT> field = value.select<PVArrayT>(member);
    // Read before release(), which leaves array empty.
    const T *data = static_cast<const T *>(array->pData);
    // From here the reference belongs to the deleter below, which gives it back exactly once.
    // elements counts values of T and not bytes.
    NDArray *frame = array.release();
    // The deleter runs on whichever pvAccess thread drops the last copy of the
    // value; NDArray::release is safe from any thread. Should the vector's own
    // bookkeeping fail to allocate, the deleter runs at once and the frame
    // still goes back.
    const pvd::shared_vector<const T> shared(data, [frame](const T *) { frame->release(); }, 0, elements);
    // The union field drops its previous vector here. If no reader still holds a copy, this is the
    // moment the earlier frame is released.
    field->replace(shared);
}

// Pairs each frame type with the matching pvData array class. The pairs must agree with
// ntndarrayValueMember and with the element size, since shareFrame casts the raw buffer without a
// check.
bool shareByType(pvd::PVUnion &value, NDArrayRef array, size_t elements)
{
    const char *member = ntndarrayValueMember(array->dataType);
    switch (array->dataType) {
    case NDInt8: shareFrame<pvd::PVByteArray>(value, member, std::move(array), elements); return true;
    case NDUInt8: shareFrame<pvd::PVUByteArray>(value, member, std::move(array), elements); return true;
    case NDInt16: shareFrame<pvd::PVShortArray>(value, member, std::move(array), elements); return true;
    case NDUInt16: shareFrame<pvd::PVUShortArray>(value, member, std::move(array), elements); return true;
    case NDInt32: shareFrame<pvd::PVIntArray>(value, member, std::move(array), elements); return true;
    case NDUInt32: shareFrame<pvd::PVUIntArray>(value, member, std::move(array), elements); return true;
    case NDInt64: shareFrame<pvd::PVLongArray>(value, member, std::move(array), elements); return true;
    case NDUInt64: shareFrame<pvd::PVULongArray>(value, member, std::move(array), elements); return true;
    case NDFloat32: shareFrame<pvd::PVFloatArray>(value, member, std::move(array), elements); return true;
    case NDFloat64: shareFrame<pvd::PVDoubleArray>(value, member, std::move(array), elements); return true;
    }
    return false;
}

// Strings and undefined attributes both end at pvString, but makeAttribute returns before asking
// for an undefined one.
pvd::ScalarType scalarTypeOf(NDAttrDataType_t type)
{
    switch (type) {
    case NDAttrInt8: return pvd::pvByte;
    case NDAttrUInt8: return pvd::pvUByte;
    case NDAttrInt16: return pvd::pvShort;
    case NDAttrUInt16: return pvd::pvUShort;
    case NDAttrInt32: return pvd::pvInt;
    case NDAttrUInt32: return pvd::pvUInt;
    case NDAttrInt64: return pvd::pvLong;
    case NDAttrUInt64: return pvd::pvULong;
    case NDAttrFloat32: return pvd::pvFloat;
    case NDAttrFloat64: return pvd::pvDouble;
    case NDAttrString:
    case NDAttrUndefined: break;
    }
    return pvd::pvString;
}

// These three predicates sort the numeric types into the cache slots i64, u64 and f64. Unsigned
// types need their own slot because a 64-bit unsigned value can exceed the signed range.
bool isSigned(NDAttrDataType_t type)
{
    return type == NDAttrInt8 || type == NDAttrInt16 || type == NDAttrInt32 || type == NDAttrInt64;
}

bool isUnsigned(NDAttrDataType_t type)
{
    return type == NDAttrUInt8 || type == NDAttrUInt16 || type == NDAttrUInt32 || type == NDAttrUInt64;
}

bool isFloat(NDAttrDataType_t type) { return type == NDAttrFloat32 || type == NDAttrFloat64; }

// Splits a time in seconds into whole seconds and nanoseconds from 0 to 999999999. Rounding down
// keeps the nanoseconds non-negative before the epoch as well: -0.25 becomes -1 s and 750000000
// ns.
void setTime(pvd::PVLong &seconds, pvd::PVInt &nanoseconds, double posixSeconds)
{
    // NaN and infinity become 0, because converting them to an integer has no defined result.
    if (!std::isfinite(posixSeconds))
        posixSeconds = 0;
    double whole = std::floor(posixSeconds);
    long long nsec = std::llround((posixSeconds - whole) * 1e9);
    // Rounding can reach a full second: 1.9999999999 gives whole 1 and 1000000000 ns, which is
    // carried over to 2 s and 0 ns.
    if (nsec >= 1000000000LL) {
        whole += 1;
        nsec -= 1000000000LL;
    }
    seconds.put(static_cast<pvd::int64>(whole));
    nanoseconds.put(static_cast<pvd::int32>(nsec));
}

} // namespace

// Returns null for a value outside the enumeration, and convert relies on that to refuse a frame
// of unknown type. The names must be those of the union members in the NTNDArray type.
const char *ntndarrayValueMember(NDDataType_t dataType)
{
    switch (dataType) {
    case NDInt8: return "byteValue";
    case NDUInt8: return "ubyteValue";
    case NDInt16: return "shortValue";
    case NDUInt16: return "ushortValue";
    case NDInt32: return "intValue";
    case NDUInt32: return "uintValue";
    case NDInt64: return "longValue";
    case NDUInt64: return "ulongValue";
    case NDFloat32: return "floatValue";
    case NDFloat64: return "doubleValue";
    }
    return nullptr;
}

// The type is built once and shared by all converters. The constructor looks up "timeStamp" by
// name, so dropping addTimeStamp would make it throw.
pvd::StructureConstPtr NTNDArrayConverter::type()
{
    static const pvd::StructureConstPtr structure =
        epics::nt::NTNDArray::createBuilder()->addDescriptor()->addAlarm()->addTimeStamp()->createStructure();
    return structure;
}

NTNDArrayConverter::NTNDArrayConverter(std::string source)
    : mSource(std::move(source)), mValue(pvd::getPVDataCreate()->createPVStructure(type()))
{
    // Looking the fields up once saves a search by name for every frame. getSubFieldT throws if a
    // field is missing or of another type, so a mismatch shows at construction and not in the
    // middle of a frame.
    mUnion = mValue->getSubFieldT<pvd::PVUnion>("value");
    mCodec = mValue->getSubFieldT<pvd::PVStructure>("codec");
    mCompressedSize = mValue->getSubFieldT<pvd::PVLong>("compressedSize");
    mUncompressedSize = mValue->getSubFieldT<pvd::PVLong>("uncompressedSize");
    mDimension = mValue->getSubFieldT<pvd::PVStructureArray>("dimension");
    mUniqueId = mValue->getSubFieldT<pvd::PVInt>("uniqueId");
    mDataTimeStamp = mValue->getSubFieldT<pvd::PVStructure>("dataTimeStamp");
    mDataSeconds = mDataTimeStamp->getSubFieldT<pvd::PVLong>("secondsPastEpoch");
    mDataNanoseconds = mDataTimeStamp->getSubFieldT<pvd::PVInt>("nanoseconds");
    mAttribute = mValue->getSubFieldT<pvd::PVStructureArray>("attribute");
    mTimeStamp = mValue->getSubFieldT<pvd::PVStructure>("timeStamp");
    mSeconds = mTimeStamp->getSubFieldT<pvd::PVLong>("secondsPastEpoch");
    mNanoseconds = mTimeStamp->getSubFieldT<pvd::PVInt>("nanoseconds");
    // The element types are taken from the arrays themselves, so that the structures made later
    // are of exactly the type the arrays hold.
    mDimensionType = mDimension->getStructureArray()->getStructure();
    mAttributeType = mAttribute->getStructureArray()->getStructure();
}

// Every check comes before the first change, so a refused frame leaves the value, the caches and
// mChanged as the last good frame set them. On false, *error holds the reason; error must not be
// null.
bool NTNDArrayConverter::convert(NDArrayRef array, std::string *error)
{
    if (!array) {
        *error = "no frame";
        return false;
    }
    const NDArray &a = *array;
    const char *member = ntndarrayValueMember(a.dataType);
    if (member == nullptr) {
        *error = "data type " + std::to_string(static_cast<int>(a.dataType)) + " has no NTNDArray value type";
        return false;
    }
    // Also protects the loops over dims, which trust ndims as their bound.
    if (a.ndims < 1 || a.ndims > ND_ARRAY_MAX_DIMS) {
        *error = std::to_string(a.ndims) + " dimensions (1 to " + std::to_string(ND_ARRAY_MAX_DIMS) +
                 " can be sent)";
        return false;
    }
    // A dimension of size 0 is accepted and makes the whole product 0, in which case the frame may
    // have no data pointer.
    size_t elements = 1;
    for (int i = 0; i < a.ndims; ++i) {
        const NDDimension_t &d = a.dims[i];
        // Size and offset go out as 32-bit signed integers, hence INT_MAX. The division detects an
        // overflow before the multiplication happens: with a 64-bit size_t, two dimensions of
        // 2147483647 still fit, and a third of size 5 is refused.
        if (d.size > static_cast<size_t>(INT_MAX) || d.offset > static_cast<size_t>(INT_MAX) ||
            (d.size != 0 && elements > SIZE_MAX / d.size)) {
            *error = "dimension " + std::to_string(i) + " of size " + std::to_string(d.size) + " is too large";
            return false;
        }
        elements *= d.size;
    }
    const size_t elementBytes = NDDataTypeSize(a.dataType);
    if (elements > SIZE_MAX / elementBytes) {
        *error = "the dimensions describe more data than memory can hold";
        return false;
    }
    const size_t bytes = elements * elementBytes;
    // A 640 by 480 frame of NDUInt16 has 307200 elements and needs 614400 bytes. A larger buffer
    // is fine, as just the described elements are shared; a smaller one would let readers run past
    // its end.
    if (bytes > a.dataSize || (bytes > 0 && a.pData == nullptr)) {
        *error = "its dimensions need " + std::to_string(bytes) + " bytes but the frame holds " +
                 std::to_string(a.pData ? a.dataSize : 0);
        return false;
    }

    mChanged.clear();
    // Must be read before setDimensions, which sets mDimensionsSet.
    const bool first = !mDimensionsSet;
    setDimensions(a);
    setAttributes(a);
    mUniqueId->put(a.uniqueId);
    mChanged.set(mUniqueId->getFieldOffset());
    // The frame's own time (the camera's clock) is the data's time; the IOC's
    // time of arrival is the structure's.
    setTime(*mDataSeconds, *mDataNanoseconds, a.timeStamp);
    // The bit of a structure covers its subfields, so seconds and nanoseconds need no bits of
    // their own.
    mChanged.set(mDataTimeStamp->getFieldOffset());
    // EPICS counts seconds from 1990 and pvData from 1970. The cast comes first so that the sum is
    // formed in 64 bits and cannot wrap.
    mSeconds->put(static_cast<pvd::int64>(a.epicsTS.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH);
    mNanoseconds->put(static_cast<pvd::int32>(a.epicsTS.nsec));
    mChanged.set(mTimeStamp->getFieldOffset());
    // Frames are sent as they are: codec "" and both sizes the same.
    mCompressedSize->put(static_cast<pvd::int64>(bytes));
    mUncompressedSize->put(static_cast<pvd::int64>(bytes));
    mChanged.set(mCompressedSize->getFieldOffset());
    mChanged.set(mUncompressedSize->getFieldOffset());
    // The codec is never written, so it is marked with the first frame alone.
    if (first)
        mChanged.set(mCodec->getFieldOffset());

    // Has to come after all use of a, because it gives the frame away. The result can be ignored,
    // since the data type was checked at the top.
    shareByType(*mUnion, std::move(array), elements);
    mChanged.set(mUnion->getFieldOffset());
    return true;
}

void NTNDArrayConverter::setDimensions(const NDArray &array)
{
    // Comparing the counts first keeps the loop from indexing past the cached dimensions.
    bool same = mDimensionsSet && mDimensions.size() == static_cast<size_t>(array.ndims);
    for (int i = 0; same && i < array.ndims; ++i) {
        const CachedDimension &c = mDimensions[i];
        const NDDimension_t &d = array.dims[i];
        same = c.size == d.size && c.offset == d.offset && c.binning == d.binning && c.reverse == d.reverse;
    }
    if (same)
        return;
    mDimensions.clear();
    pvd::PVStructureArray::svector dims(array.ndims);
    for (int i = 0; i < array.ndims; ++i) {
        const NDDimension_t &d = array.dims[i];
        mDimensions.push_back({d.size, d.offset, d.binning, d.reverse});
        // New structures are made instead of editing the old ones, which copies of an earlier
        // value may still share.
        pvd::PVStructurePtr dim = pvd::getPVDataCreate()->createPVStructure(mDimensionType);
        dim->getSubFieldT<pvd::PVInt>("size")->put(static_cast<pvd::int32>(d.size));
        dim->getSubFieldT<pvd::PVInt>("offset")->put(static_cast<pvd::int32>(d.offset));
        // The array carries no larger extent than its own.
        dim->getSubFieldT<pvd::PVInt>("fullSize")->put(static_cast<pvd::int32>(d.size));
        dim->getSubFieldT<pvd::PVInt>("binning")->put(d.binning);
        dim->getSubFieldT<pvd::PVBoolean>("reverse")->put(d.reverse != 0);
        dims[i] = dim;
    }
    // freeze turns the vector read-only and leaves dims empty, so dims cannot be used after this.
    mDimension->replace(pvd::freeze(dims));
    mDimensionsSet = true;
    mChanged.set(mDimension->getFieldOffset());
}

// Name, description and type are compared first, and the type then selects the one slot that holds
// the value. A value that cannot be read counts as changed.
bool NTNDArrayConverter::sameAttribute(const CachedAttribute &cached, const NDAttribute &attribute) const
{
    const NDAttrDataType_t type = attribute.getDataType();
    if (cached.type != type || cached.name != attribute.getName() ||
        cached.description != attribute.getDescription())
        return false;
    if (isSigned(type)) {
        epicsInt64 v = 0;
        return attribute.getValue(NDAttrInt64, &v) == 0 && v == cached.i64;
    }
    if (isUnsigned(type)) {
        epicsUInt64 v = 0;
        return attribute.getValue(NDAttrUInt64, &v) == 0 && v == cached.u64;
    }
    if (isFloat(type)) {
        double v = 0;
        // Compared as bits, so that a NaN equals itself.
        return attribute.getValue(NDAttrFloat64, &v) == 0 && std::memcmp(&v, &cached.f64, sizeof v) == 0;
    }
    if (type == NDAttrString)
        return attribute.toString() == cached.text;
    // An undefined attribute has no value, so equal name, description and type are enough.
    return true;
}

// Must convert values the same way as sameAttribute, or an unchanged attribute would look new with
// each frame. All slots are reset because setAttributes reuses cache entries; the structure
// pointer is left for the caller to set.
void NTNDArrayConverter::remember(CachedAttribute &cached, const NDAttribute &attribute) const
{
    cached.name = attribute.getName();
    cached.description = attribute.getDescription();
    cached.type = attribute.getDataType();
    cached.i64 = 0;
    cached.u64 = 0;
    cached.f64 = 0;
    cached.text.clear();
    if (isSigned(cached.type))
        attribute.getValue(NDAttrInt64, &cached.i64);
    else if (isUnsigned(cached.type))
        attribute.getValue(NDAttrUInt64, &cached.u64);
    else if (isFloat(cached.type))
        attribute.getValue(NDAttrFloat64, &cached.f64);
    else if (cached.type == NDAttrString)
        cached.text = attribute.toString();
}

pvd::PVStructurePtr NTNDArrayConverter::makeAttribute(const CachedAttribute &cached) const
{
    pvd::PVStructurePtr s = pvd::getPVDataCreate()->createPVStructure(mAttributeType);
    s->getSubFieldT<pvd::PVString>("name")->put(cached.name);
    s->getSubFieldT<pvd::PVString>("descriptor")->put(cached.description);
    s->getSubFieldT<pvd::PVInt>("sourceType")->put(kSourceDriver);
    s->getSubFieldT<pvd::PVString>("source")->put(mSource);
    if (cached.type == NDAttrUndefined)
        return s; // an empty variant
    // The scalar has the attribute's own width, and putFrom converts back from the wide slot: an
    // NDAttrUInt8 of 200 is cached as a 64-bit 200 and sent as a pvUByte 200.
    pvd::PVScalarPtr v = pvd::getPVDataCreate()->createPVScalar(scalarTypeOf(cached.type));
    if (isSigned(cached.type))
        v->putFrom<pvd::int64>(cached.i64);
    else if (isUnsigned(cached.type))
        v->putFrom<pvd::uint64>(cached.u64);
    else if (isFloat(cached.type))
        v->putFrom<double>(cached.f64);
    else
        v->putFrom<std::string>(cached.text);
    s->getSubFieldT<pvd::PVUnion>("value")->set(v);
    return s;
}

void NTNDArrayConverter::setAttributes(const NDArray &array)
{
    const NDAttributeList *list = array.pAttributeList;
    const size_t count = list ? static_cast<size_t>(list->count()) : 0;
    // mAttributesSet makes the first frame count as different even when it has no attributes,
    // where both counts are 0. The comparison goes by position, so the same attributes in another
    // order are a change.
    bool same = mAttributesSet && count == mAttributes.size();
    if (same) {
        size_t i = 0;
        for (NDAttribute *a = list ? list->next(nullptr) : nullptr; a && same; a = list->next(a), ++i)
            same = sameAttribute(mAttributes[i], *a);
    }
    if (same)
        return;

    // Attributes that did not change keep their structures; only new values
    // get new ones.
    mNextAttributes.resize(count);
    pvd::PVStructureArray::svector elements(count);
    size_t i = 0;
    for (NDAttribute *a = list ? list->next(nullptr) : nullptr; a && i < count; a = list->next(a), ++i) {
        CachedAttribute &next = mNextAttributes[i];
        const CachedAttribute *old = nullptr;
        // Reuse also goes by position. If A, B becomes A, C, B, then A keeps its structure while C
        // and B get new ones.
        if (i < mAttributes.size() && sameAttribute(mAttributes[i], *a))
            old = &mAttributes[i];
        // Writes into mNextAttributes, so the old entries that old points to and later comparisons
        // need stay intact.
        remember(next, *a);
        next.structure = old ? old->structure : makeAttribute(next);
        elements[i] = next.structure;
    }
    // The swap makes the new list current and keeps the old one as storage for the next rebuild.
    mAttributes.swap(mNextAttributes);
    mAttribute->replace(pvd::freeze(elements));
    mAttributesSet = true;
    mChanged.set(mAttribute->getFieldOffset());
}
