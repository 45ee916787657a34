// Typed attributes and the list that carries them with a frame.
#include "NDAttribute.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "asynInternal.h"

namespace {

// Holds each attribute's value widened to a 64-bit field or kept as a string, tagged with its
// type, and converts it on reading to the type asked for. setValue widens on the way in; getValue
// picks the field by the stored type and passes it to storeAs, which narrows it. The list keeps
// its attributes in two vectors, mActive and mSpare: add reuses a spare before allocating, remove
// and clear turn active ones into spares, and the destructor frees both.
bool isSigned(NDAttrDataType_t t)
{
    return t == NDAttrInt8 || t == NDAttrInt16 || t == NDAttrInt32 || t == NDAttrInt64;
}

bool isUnsigned(NDAttrDataType_t t)
{
    return t == NDAttrUInt8 || t == NDAttrUInt16 || t == NDAttrUInt32 || t == NDAttrUInt64;
}

bool isFloat(NDAttrDataType_t t) { return t == NDAttrFloat32 || t == NDAttrFloat64; }

template <typename T>
void store(void *out, T value)
{
    // A byte copy puts no alignment demand on the caller's buffer.
    memcpy(out, &value, sizeof value);
}

// A float outside an integer type's range (or NaN) has no defined conversion:
// it saturates to the nearest end (NaN to 0) instead.
template <typename T, typename V>
T convert(V value)
{
    if constexpr (std::is_floating_point_v<V> && std::is_integral_v<T>) {
        // NaN has to be caught first: both range checks below are false for it, so it would reach
        // the cast.
        if (!(value == value))
            return 0;
        // The type's maximum plus one is a power of two, exact as a double.
        constexpr double limit = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
        // For epicsInt8 the limit is (127 / 2 + 1) * 2.0 = 128, so 127.9 passes and truncates to
        // 127, while 128.0 stops here. The maximum itself would not do for 64-bit types, as it is
        // not exact in a double.
        if (value >= limit)
            return std::numeric_limits<T>::max();
        if (value < static_cast<double>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
    }
    // A float that gets here is in range and loses its fraction. Integers arrive unchecked, so a
    // narrower target keeps the low bits: 300 read as epicsUInt8 gives 44.
    return static_cast<T>(value);
}

// Writes `value` as type `t` to `out`; false when `t` is not numeric.
template <typename V>
bool storeAs(NDAttrDataType_t t, void *out, V value)
{
    switch (t) {
    case NDAttrInt8: store(out, convert<epicsInt8>(value)); return true;
    case NDAttrUInt8: store(out, convert<epicsUInt8>(value)); return true;
    case NDAttrInt16: store(out, convert<epicsInt16>(value)); return true;
    case NDAttrUInt16: store(out, convert<epicsUInt16>(value)); return true;
    case NDAttrInt32: store(out, convert<epicsInt32>(value)); return true;
    case NDAttrUInt32: store(out, convert<epicsUInt32>(value)); return true;
    case NDAttrInt64: store(out, convert<epicsInt64>(value)); return true;
    case NDAttrUInt64: store(out, convert<epicsUInt64>(value)); return true;
    case NDAttrFloat32: store(out, static_cast<epicsFloat32>(value)); return true;
    case NDAttrFloat64: store(out, static_cast<epicsFloat64>(value)); return true;
    // The buffer stays untouched, and getValue turns the false into -1.
    default: return false;
    }
}

template <typename T>
T load(const void *in)
{
    T value;
    memcpy(&value, in, sizeof value);
    return value;
}

} // namespace

NDAttribute::NDAttribute(const char *name, const char *description, NDAttrDataType_t dataType,
                         const void *pValue)
    : mName(name ? name : ""), mDescription(description ? description : ""), mDataType(NDAttrUndefined)
{
    mValue.u64 = 0;
    setValue(dataType, pValue);
}

void NDAttribute::setDescription(const char *description)
{
    mDescription = description ? description : "";
}

// Replaces type and value together. pValue must point at an object of dataType, or at a terminated
// text for NDAttrString.
void NDAttribute::setValue(NDAttrDataType_t dataType, const void *pValue)
{
    mDataType = dataType;
    mValue.u64 = 0;
    mString.clear();
    if (!pValue) {
        // A numeric type without a number becomes undefined, so getValue refuses it; a string
        // stays a string and reads as empty.
        if (dataType != NDAttrString)
            mDataType = NDAttrUndefined;
        return;
    }
    switch (dataType) {
    // Signed types go to i64, unsigned ones to u64 and floats to f64. Readers must choose the
    // field by the same grouping, through isSigned, isUnsigned and isFloat.
    case NDAttrInt8: mValue.i64 = load<epicsInt8>(pValue); break;
    case NDAttrUInt8: mValue.u64 = load<epicsUInt8>(pValue); break;
    case NDAttrInt16: mValue.i64 = load<epicsInt16>(pValue); break;
    case NDAttrUInt16: mValue.u64 = load<epicsUInt16>(pValue); break;
    case NDAttrInt32: mValue.i64 = load<epicsInt32>(pValue); break;
    case NDAttrUInt32: mValue.u64 = load<epicsUInt32>(pValue); break;
    case NDAttrInt64: mValue.i64 = load<epicsInt64>(pValue); break;
    case NDAttrUInt64: mValue.u64 = load<epicsUInt64>(pValue); break;
    case NDAttrFloat32: mValue.f64 = load<epicsFloat32>(pValue); break;
    case NDAttrFloat64: mValue.f64 = load<epicsFloat64>(pValue); break;
    case NDAttrString: mString = static_cast<const char *>(pValue); break;
    default: mDataType = NDAttrUndefined; break;
    }
}

// Any defined attribute can be read as text, but a string attribute only as text. Failure is -1,
// success 0.
int NDAttribute::getValue(NDAttrDataType_t dataType, void *pValue, size_t dataSize) const
{
    if (!pValue || mDataType == NDAttrUndefined)
        return -1;
    if (dataType == NDAttrString) {
        if (dataSize == 0)
            return -1;
        std::string text = toString();
        // One byte is kept for the terminator, so a long text is cut: 12345 read into 4 bytes
        // gives 123.
        size_t n = text.size() < dataSize - 1 ? text.size() : dataSize - 1;
        memcpy(pValue, text.data(), n);
        static_cast<char *>(pValue)[n] = '\0';
        return 0;
    }
    if (isSigned(mDataType))
        return storeAs(dataType, pValue, mValue.i64) ? 0 : -1;
    if (isUnsigned(mDataType))
        return storeAs(dataType, pValue, mValue.u64) ? 0 : -1;
    if (isFloat(mDataType))
        return storeAs(dataType, pValue, mValue.f64) ? 0 : -1;
    return -1; // a text is not converted to a number
}

std::string NDAttribute::toString() const
{
    if (isSigned(mDataType))
        return std::to_string(mValue.i64);
    if (isUnsigned(mDataType))
        return std::to_string(mValue.u64);
    // Narrowing back to float recovers the value first given, since a double holds every float
    // exactly.
    if (mDataType == NDAttrFloat32)
        return kxplatform::formatFloat(static_cast<float>(mValue.f64));
    if (mDataType == NDAttrFloat64)
        return kxplatform::formatDouble(mValue.f64);
    if (mDataType == NDAttrString)
        return mString;
    return "";
}

NDAttributeList::NDAttributeList() = default;

// An attribute sits in exactly one of the two vectors, so it is deleted once. Pointers handed out
// by add, find and next end with the list.
NDAttributeList::~NDAttributeList()
{
    for (NDAttribute *a : mActive)
        delete a;
    for (NDAttribute *a : mSpare)
        delete a;
}

// Sets the attribute called name, making it if needed, so active names stay unique. The list keeps
// ownership of the result, which is null only for a null name.
NDAttribute *NDAttributeList::add(const char *name, const char *description, NDAttrDataType_t dataType,
                                  const void *pValue)
{
    if (!name)
        return nullptr;
    if (NDAttribute *existing = find(name)) {
        existing->setValue(dataType, pValue);
        existing->setDescription(description);
        return existing;
    }
    NDAttribute *attribute = nullptr;
    if (!mSpare.empty()) {
        // Prefer the spare that last held this name: its texts already fit.
        size_t pick = mSpare.size() - 1;
        // Without a match, pick stays at the last spare.
        for (size_t i = 0; i < mSpare.size(); ++i) {
            if (mSpare[i]->mName == name) {
                pick = i;
                break;
            }
        }
        attribute = mSpare[pick];
        // The last spare fills the gap, which avoids shifting; the order of spares carries no
        // meaning.
        mSpare[pick] = mSpare.back();
        mSpare.pop_back();
        // A spare still holds its former name, description and value, so all are replaced before
        // it becomes active.
        attribute->mName = name;
        attribute->setDescription(description);
        attribute->setValue(dataType, pValue);
    } else {
        attribute = new NDAttribute(name, description, dataType, pValue);
    }
    mActive.push_back(attribute);
    return attribute;
}

NDAttribute *NDAttributeList::find(const char *name) const
{
    if (!name)
        return nullptr;
    for (NDAttribute *a : mActive)
        if (a->mName == name)
            return a;
    return nullptr;
}

// Walks in the order of mActive: null gives the first attribute, and passing each result back
// gives the following one. An attribute no longer active gives null, so fetch the next one before
// removing the current one.
NDAttribute *NDAttributeList::next(NDAttribute *pAttribute) const
{
    if (!pAttribute)
        return mActive.empty() ? nullptr : mActive.front();
    for (size_t i = 0; i + 1 < mActive.size(); ++i)
        if (mActive[i] == pAttribute)
            return mActive[i + 1];
    return nullptr;
}

int NDAttributeList::count() const { return static_cast<int>(mActive.size()); }

int NDAttributeList::remove(const char *name)
{
    for (size_t i = 0; i < mActive.size(); ++i) {
        if (name && mActive[i]->mName == name) {
            // Parked, not freed: an old pointer to it still refers to an object, but a later add
            // may turn that into a different attribute.
            mSpare.push_back(mActive[i]);
            mActive.erase(mActive.begin() + static_cast<std::ptrdiff_t>(i));
            return 0;
        }
    }
    return -1;
}

// Keeps the objects as spares, so refilling the list with as many attributes allocates no new
// ones.
void NDAttributeList::clear()
{
    mSpare.insert(mSpare.end(), mActive.begin(), mActive.end());
    mActive.clear();
}

// Merges into pOut: attributes of the same name are overwritten and others already there stay.
int NDAttributeList::copy(NDAttributeList *pOut) const
{
    if (!pOut || pOut == this)
        return -1;
    for (const NDAttribute *a : mActive) {
        // Values are copied as stored, numbers without a round trip through a type.
        NDAttribute *out = pOut->add(a->getName(), a->getDescription(), NDAttrUndefined, nullptr);
        // These three belong together, since the type tells which of the other two holds the
        // value.
        out->mDataType = a->mDataType;
        out->mValue = a->mValue;
        out->mString = a->mString;
    }
    return 0;
}

void NDAttributeList::report(FILE *fp, int details) const
{
    if (!fp)
        fp = stdout;
    fprintf(fp, "NDAttributeList: %d attributes\n", count());
    for (const NDAttribute *a : mActive)
        fprintf(fp, "  %s (%s) = %s\n", a->getName(), a->getDescription(), a->toString().c_str());
}
