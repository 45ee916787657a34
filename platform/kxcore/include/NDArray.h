// N-dimensional frames and the pool they come from.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "NDAttribute.h"
#include "epicsTime.h"
#include "epicsTypes.h"

#define ND_ARRAY_MAX_DIMS 10

typedef enum {
    NDInt8 = 0,
    NDUInt8 = 1,
    NDInt16 = 2,
    NDUInt16 = 3,
    NDInt32 = 4,
    NDUInt32 = 5,
    NDInt64 = 6,
    NDUInt64 = 7,
    NDFloat32 = 8,
    NDFloat64 = 9
} NDDataType_t;

typedef enum {
    NDColorModeMono = 0,
    NDColorModeBayer = 1,
    NDColorModeRGB1 = 2,
    NDColorModeRGB2 = 3,
    NDColorModeRGB3 = 4,
    NDColorModeYUV444 = 5,
    NDColorModeYUV422 = 6,
    NDColorModeYUV411 = 7
} NDColorMode_t;

typedef enum {
    NDBayerRGGB = 0,
    NDBayerGBRG = 1,
    NDBayerGRBG = 2,
    NDBayerBGGR = 3
} NDBayerPattern_t;

// Bytes per element of a data type; 0 for an unknown type.
size_t NDDataTypeSize(NDDataType_t dataType);

typedef struct NDDimension {
    size_t size;
    size_t offset;
    int binning;
    int reverse;
} NDDimension_t;

class NDArrayPool;
class NDArray;

// Takes back the arrays bound to it (NDArrayPool::setOwner) when their last
// reference is released, in place of the pool's free list: memory that something
// else uses for as long as the array lives (a camera buffer that the camera
// fills) can go back to it as soon as the last consumer lets go.
class NDArrayOwner {
public:
    // The array has no reference left and is not on the free list. The owner
    // reserves it again to keep it, or unbinds it (setOwner null) and releases a
    // reference it reserved to hand it to the pool.
    // \context the thread that released the last reference, inside its release(),
    // holding no lock of the pool
    virtual void arrayReleased(NDArray &array) = 0;

protected:
    ~NDArrayOwner() = default;
};

// A frame. Reference counted: the pool hands it out holding one reference;
// every consumer that keeps it beyond a callback calls reserve() and later
// release(). reserve and release are safe between threads; the array goes back to
// its pool when the last reference is released.
class NDArray {
public:
    int reserve();
    int release();
    int getReferenceCount() const;
    // Total bytes of the data described by the dimensions and data type.
    size_t getTotalBytes() const;
    void report(FILE *fp, int details) const;

    int uniqueId = 0;
    double timeStamp = 0.0;
    epicsTimeStamp epicsTS = {0, 0};
    int ndims = 0;
    NDDimension_t dims[ND_ARRAY_MAX_DIMS] = {};
    NDDataType_t dataType = NDInt8;
    size_t dataSize = 0; // bytes available at pData
    void *pData = nullptr;
    NDAttributeList *pAttributeList;
    NDArrayPool *pNDArrayPool = nullptr;

    // The array whose memory this one shows (NDArrayPool::allocView), null for
    // an array with memory of its own or the caller's.
    const NDArray *viewOf() const { return mViewOf; }
    // The owner the array is bound to, null for none.
    NDArrayOwner *owner() const { return mOwner.load(std::memory_order_acquire); }

private:
    friend class NDArrayPool;
    NDArray();
    ~NDArray();
    std::atomic<int> mReferenceCount{0};
    size_t mAllocatedSize = 0; // pool-owned memory at pData; 0 for caller memory
    NDArray *mViewOf = nullptr; // holds one reference on it while in use
    // Set and cleared by a holder of a reference, read by the release that takes
    // the count to 0 on whichever thread that is.
    std::atomic<NDArrayOwner *> mOwner{nullptr};
};

class asynNDArrayDriver;

// Frames with pool-owned memory. Released arrays keep their memory and are
// reused, so a steady stream of frames of one size takes no new memory from the
// system. maxMemory limits the pool-owned bytes in use and free; 0 means no limit.
class NDArrayPool {
public:
    NDArrayPool(asynNDArrayDriver *driver, size_t maxMemory);
    ~NDArrayPool();
    NDArrayPool(const NDArrayPool &) = delete;
    NDArrayPool &operator=(const NDArrayPool &) = delete;

    // A new array holding one reference. pData null: the pool supplies memory of
    // dataSize bytes, or, when dataSize is 0, of the size the dimensions and type
    // need. pData given: the array uses that memory (dataSize bytes) and never
    // frees it. The attribute list starts empty. Null when the memory limit
    // would be exceeded (after freeing the memory of unused arrays) or on failure.
    NDArray *alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize, void *pData);
    // A new array (one reference) of `parent`'s data type whose data are the
    // parent's memory from byteOffset on: a part of a frame without a copy. It
    // holds a reference on the parent until it is released itself, so the
    // parent (of any pool) stays valid as long as the view. Null when the
    // dimensions do not fit inside the parent's memory.
    NDArray *allocView(NDArray *parent, int ndims, size_t *dims, size_t byteOffset);
    int reserve(NDArray *pArray);
    // The last release of an array bound to an owner hands it to the owner
    // instead of the free list (NDArrayOwner).
    int release(NDArray *pArray);
    // Binds an array of this pool to `owner`, or unbinds it (null). The owner must
    // outlive the binding.
    // \context a holder of a reference on the array
    void setOwner(NDArray *pArray, NDArrayOwner *owner);
    void report(FILE *fp, int details);

    size_t getMaxMemory() const;
    size_t getMemorySize();   // pool-owned bytes, in use and free
    int getNumBuffers();      // arrays made so far
    int getNumFree();         // arrays waiting for reuse
    long getNumAllocations(); // blocks of memory taken from the system so far

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
