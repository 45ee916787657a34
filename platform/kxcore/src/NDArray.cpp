// Frames and the pool that recycles them.
#include "NDArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "epicsGuard.h"
#include "epicsMutex.h"
#include "kxConsole.h"

size_t NDDataTypeSize(NDDataType_t dataType)
{
    switch (dataType) {
    case NDInt8:
    case NDUInt8: return 1;
    case NDInt16:
    case NDUInt16: return 2;
    case NDInt32:
    case NDUInt32:
    case NDFloat32: return 4;
    case NDInt64:
    case NDUInt64:
    case NDFloat64: return 8;
    }
    return 0;
}

NDArray::NDArray() : pAttributeList(new NDAttributeList) {}

NDArray::~NDArray()
{
    delete pAttributeList;
    if (mAllocatedSize > 0)
        free(pData);
}

int NDArray::reserve()
{
    if (pNDArrayPool)
        return pNDArrayPool->reserve(this);
    return ++mReferenceCount;
}

int NDArray::release()
{
    if (pNDArrayPool)
        return pNDArrayPool->release(this);
    return --mReferenceCount;
}

int NDArray::getReferenceCount() const { return mReferenceCount.load(); }

size_t NDArray::getTotalBytes() const
{
    size_t bytes = NDDataTypeSize(dataType);
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; ++i)
        bytes *= dims[i].size;
    return ndims > 0 ? bytes : 0;
}

void NDArray::report(FILE *fp, int details) const
{
    if (!fp)
        fp = stdout;
    fprintf(fp, "NDArray %p: uniqueId %d, ndims %d, dims [", static_cast<const void *>(this), uniqueId,
            ndims);
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; ++i)
        fprintf(fp, "%s%zu", i ? " " : "", dims[i].size);
    fprintf(fp, "], dataType %d, dataSize %zu, pData %p, references %d, timeStamp %.6f\n",
            static_cast<int>(dataType), dataSize, pData, getReferenceCount(), timeStamp);
    if (details > 0 && pAttributeList)
        pAttributeList->report(fp, details);
}

struct NDArrayPool::Impl {
    Impl(asynNDArrayDriver *d, size_t max) : driver(d), maxMemory(max) {}

    asynNDArrayDriver *const driver;
    const size_t maxMemory;

    epicsMutex mutex;
    // Protected by mutex.
    std::vector<NDArray *> all;  // every array made, owned by the pool
    std::vector<NDArray *> free; // released arrays, with their memory kept
    size_t memorySize = 0;       // pool-owned bytes, in use and free
    long numAllocations = 0;     // blocks of memory taken from the system

    bool fits(size_t extra) const { return maxMemory == 0 || memorySize + extra <= maxMemory; }

    void freeMemory(NDArray *array)
    {
        if (array->mAllocatedSize == 0)
            return;
        ::free(array->pData);
        memorySize -= array->mAllocatedSize;
        array->pData = nullptr;
        array->mAllocatedSize = 0;
    }

    // Frees the memory of unused arrays, largest first, until `extra` more bytes
    // fit under the limit. False when even that is not enough. `keep` is spared.
    bool makeRoom(size_t extra, NDArray *keep)
    {
        while (!fits(extra)) {
            NDArray *largest = nullptr;
            for (NDArray *a : free)
                if (a != keep && a->mAllocatedSize > 0 &&
                    (!largest || a->mAllocatedSize > largest->mAllocatedSize))
                    largest = a;
            if (!largest)
                return false;
            freeMemory(largest);
        }
        return true;
    }

    // A new array object without memory of its own, owned by the pool.
    NDArray *newArray(NDArrayPool *pool)
    {
        NDArray *array = new NDArray;
        array->pNDArrayPool = pool;
        all.push_back(array);
        return array;
    }

    NDArray *takeFree(size_t i)
    {
        NDArray *array = free[i];
        free[i] = free.back();
        free.pop_back();
        return array;
    }
};

NDArrayPool::NDArrayPool(asynNDArrayDriver *driver, size_t maxMemory) : mImpl(new Impl(driver, maxMemory)) {}

NDArrayPool::~NDArrayPool()
{
    for (NDArray *array : mImpl->all)
        delete array;
}

NDArray *NDArrayPool::alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize, void *pData)
{
    if (ndims < 0 || ndims > ND_ARRAY_MAX_DIMS || (ndims > 0 && !dims))
        return nullptr;
    size_t needed = dataSize;
    if (needed == 0 && ndims > 0) {
        needed = NDDataTypeSize(dataType);
        // A product that wraps would hand out a small block for a huge frame.
        for (int i = 0; i < ndims; ++i)
            if (__builtin_mul_overflow(needed, dims[i], &needed))
                return nullptr;
    }

    Impl &impl = *mImpl;
    NDArray *array = nullptr;
    {
        epicsGuard<epicsMutex> guard(impl.mutex);
        if (pData) {
            // Caller memory: an array object without memory of its own, so that no
            // pool memory sits idle behind it.
            for (size_t i = 0; i < impl.free.size() && !array; ++i)
                if (impl.free[i]->mAllocatedSize == 0)
                    array = impl.takeFree(i);
        } else {
            // Best fit: the smallest free block that holds the frame, as long as at
            // least half of it is used. A block handed out for a much smaller frame
            // would stay out of reach while in use: under a memory limit, later
            // requests could then never get back the memory it wastes.
            size_t best = impl.free.size();
            for (size_t i = 0; i < impl.free.size(); ++i) {
                size_t size = impl.free[i]->mAllocatedSize;
                if (size >= needed && size / 2 <= needed &&
                    (best == impl.free.size() || size < impl.free[best]->mAllocatedSize))
                    best = i;
            }
            if (best < impl.free.size()) {
                array = impl.takeFree(best);
            } else {
                // Nothing fits: the array object of the largest unfitting block gets
                // new memory, so the number of arrays stays at the peak in use.
                size_t pick = impl.free.size();
                for (size_t i = 0; i < impl.free.size(); ++i)
                    if (pick == impl.free.size() ||
                        impl.free[i]->mAllocatedSize > impl.free[pick]->mAllocatedSize)
                        pick = i;
                NDArray *recycled = pick < impl.free.size() ? impl.free[pick] : nullptr;
                if (recycled)
                    impl.freeMemory(recycled);
                if (!impl.makeRoom(needed, recycled))
                    return nullptr;
                void *memory = nullptr;
                if (needed > 0 && posix_memalign(&memory, 64, needed) != 0)
                    return nullptr;
                array = recycled ? impl.takeFree(pick) : impl.newArray(this);
                array->pData = memory;
                array->mAllocatedSize = needed;
                impl.memorySize += needed;
                if (needed > 0)
                    ++impl.numAllocations;
            }
        }
        if (!array)
            array = impl.newArray(this);
        array->mReferenceCount.store(1);
    }

    array->uniqueId = 0;
    array->timeStamp = 0.0;
    array->epicsTS = {0, 0};
    array->ndims = ndims;
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) {
        array->dims[i].size = i < ndims ? dims[i] : 0;
        array->dims[i].offset = 0;
        array->dims[i].binning = 1;
        array->dims[i].reverse = 0;
    }
    array->dataType = dataType;
    array->dataSize = needed;
    if (pData)
        array->pData = pData;
    array->pAttributeList->clear();
    return array;
}

int NDArrayPool::reserve(NDArray *pArray)
{
    if (!pArray)
        return -1;
    return ++pArray->mReferenceCount;
}

int NDArrayPool::release(NDArray *pArray)
{
    if (!pArray)
        return -1;
    int count = pArray->mReferenceCount.load();
    do {
        if (count <= 0) {
            kxConsoleError("NDArrayPool::release", nullptr, "array %p has no reference left",
                           static_cast<void *>(pArray));
            return -1;
        }
    } while (!pArray->mReferenceCount.compare_exchange_weak(count, count - 1));
    if (count - 1 > 0)
        return count - 1;
    // Outside this pool's lock: the owner may push the array's memory back to
    // its user or release the array through this pool.
    if (NDArrayOwner *owner = pArray->mOwner.load(std::memory_order_acquire)) {
        owner->arrayReleased(*pArray);
        return 0;
    }
    NDArray *parent = nullptr;
    {
        epicsGuard<epicsMutex> guard(mImpl->mutex);
        if (pArray->mAllocatedSize == 0)
            pArray->pData = nullptr; // caller memory is never ours to keep
        parent = pArray->mViewOf;
        pArray->mViewOf = nullptr;
        mImpl->free.push_back(pArray);
    }
    // Outside this pool's lock: the parent may be of this pool too.
    if (parent)
        parent->release();
    return 0;
}

void NDArrayPool::setOwner(NDArray *pArray, NDArrayOwner *owner)
{
    if (pArray && pArray->pNDArrayPool == this)
        pArray->mOwner.store(owner, std::memory_order_release);
}

NDArray *NDArrayPool::allocView(NDArray *parent, int ndims, size_t *dims, size_t byteOffset)
{
    if (!parent || !parent->pData || byteOffset > parent->dataSize || ndims < 1 || ndims > ND_ARRAY_MAX_DIMS ||
        !dims)
        return nullptr;
    size_t needed = NDDataTypeSize(parent->dataType);
    for (int i = 0; i < ndims; ++i)
        if (__builtin_mul_overflow(needed, dims[i], &needed))
            return nullptr;
    if (needed == 0 || needed > parent->dataSize - byteOffset)
        return nullptr;
    NDArray *view = alloc(ndims, dims, parent->dataType, needed, static_cast<char *>(parent->pData) + byteOffset);
    if (!view)
        return nullptr;
    parent->reserve();
    view->mViewOf = parent;
    return view;
}

void NDArrayPool::report(FILE *fp, int details)
{
    if (!fp)
        fp = stdout;
    epicsGuard<epicsMutex> guard(mImpl->mutex);
    size_t freeBytes = 0;
    for (NDArray *a : mImpl->free)
        freeBytes += a->mAllocatedSize;
    fprintf(fp, "NDArrayPool:\n");
    fprintf(fp, "  arrays made: %zu, free: %zu\n", mImpl->all.size(), mImpl->free.size());
    fprintf(fp, "  memory in use: %zu bytes, free: %zu bytes, limit: ", mImpl->memorySize - freeBytes,
            freeBytes);
    if (mImpl->maxMemory == 0)
        fprintf(fp, "none\n");
    else
        fprintf(fp, "%zu bytes\n", mImpl->maxMemory);
    fprintf(fp, "  memory blocks taken from the system: %ld\n", mImpl->numAllocations);
    if (details > 1)
        for (NDArray *a : mImpl->all)
            a->report(fp, 0);
}

size_t NDArrayPool::getMaxMemory() const { return mImpl->maxMemory; }

size_t NDArrayPool::getMemorySize()
{
    epicsGuard<epicsMutex> guard(mImpl->mutex);
    return mImpl->memorySize;
}

int NDArrayPool::getNumBuffers()
{
    epicsGuard<epicsMutex> guard(mImpl->mutex);
    return static_cast<int>(mImpl->all.size());
}

int NDArrayPool::getNumFree()
{
    epicsGuard<epicsMutex> guard(mImpl->mutex);
    return static_cast<int>(mImpl->free.size());
}

long NDArrayPool::getNumAllocations()
{
    epicsGuard<epicsMutex> guard(mImpl->mutex);
    return mImpl->numAllocations;
}
