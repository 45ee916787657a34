// Named, typed attributes that travel with an array.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "epicsTypes.h"

typedef enum {
    NDAttrInt8 = 0,
    NDAttrUInt8 = 1,
    NDAttrInt16 = 2,
    NDAttrUInt16 = 3,
    NDAttrInt32 = 4,
    NDAttrUInt32 = 5,
    NDAttrInt64 = 6,
    NDAttrUInt64 = 7,
    NDAttrFloat32 = 8,
    NDAttrFloat64 = 9,
    NDAttrString = 10,
    NDAttrUndefined = 11
} NDAttrDataType_t;

class NDAttribute {
public:
    NDAttribute(const char *name, const char *description, NDAttrDataType_t dataType,
                const void *pValue);
    const char *getName() const { return mName.c_str(); }
    const char *getDescription() const { return mDescription.c_str(); }
    NDAttrDataType_t getDataType() const { return mDataType; }
    // Copies the value (a NUL-terminated text for NDAttrString).
    void setValue(NDAttrDataType_t dataType, const void *pValue);
    void setDescription(const char *description);
    // Copies the value converted to `dataType`; a text for NDAttrString goes to
    // pValue with at most dataSize bytes. 0 on success, -1 when not convertible.
    int getValue(NDAttrDataType_t dataType, void *pValue, size_t dataSize = 0) const;
    // The value as text (integers in decimal, floats in shortest exact form).
    std::string toString() const;

private:
    friend class NDAttributeList;
    std::string mName;
    std::string mDescription;
    NDAttrDataType_t mDataType;
    union {
        epicsInt64 i64;
        epicsUInt64 u64;
        double f64;
    } mValue;
    std::string mString;
};

// Attributes by name, in insertion order. Storage of removed attributes is kept
// for reuse, so a list refilled with the same names every frame allocates nothing.
class NDAttributeList {
public:
    NDAttributeList();
    ~NDAttributeList();
    NDAttributeList(const NDAttributeList &) = delete;
    NDAttributeList &operator=(const NDAttributeList &) = delete;

    // Adds the attribute, or replaces the value and description of the one of
    // that name; the value is copied. Returns the attribute.
    NDAttribute *add(const char *name, const char *description, NDAttrDataType_t dataType,
                     const void *pValue);
    NDAttribute *find(const char *name) const;
    // Iteration: next(nullptr) gives the first attribute, null after the last.
    NDAttribute *next(NDAttribute *pAttribute) const;
    int count() const;
    int remove(const char *name);
    void clear();
    // Adds (or replaces) every attribute of this list into pOut.
    int copy(NDAttributeList *pOut) const;
    void report(FILE *fp, int details) const;

private:
    std::vector<NDAttribute *> mActive;
    std::vector<NDAttribute *> mSpare;
};
