// Array-producing port: array parameters, pool and configured attributes.
#include "asynNDArrayDriver.h"

// Sets up the state of an array-producing port: a pool for arrays, a list of configured
// attributes, and the parameters, whose indices createParam writes into the members.
// addConfiguredAttribute fills the list and getAttributes copies it into a caller's list, so
// callers work on their own copies. The driver owns both the pool, through mPool, and the list,
// which the destructor deletes.
asynNDArrayDriver::asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
                                     int interfaceMask, int interruptMask, int asynFlags,
                                     int autoConnect, int priority, int stackSize)
    : asynPortDriver(portName, maxAddr, interfaceMask, interruptMask, asynFlags, autoConnect, priority,
                     stackSize),
      arrayPool(nullptr), pAttributeList(new NDAttributeList), mPool(new NDArrayPool(this, maxMemory))
{
    // A plain alias: mPool keeps ownership, so nothing may delete the pool through arrayPool.
    arrayPool = mPool.get();
    createParam("ARRAY_SIZE_X", asynParamInt32, &ArraySizeX);
    createParam("ARRAY_SIZE_Y", asynParamInt32, &ArraySizeY);
    createParam("ARRAY_SIZE_Z", asynParamInt32, &ArraySizeZ);
    createParam("ARRAY_SIZE", asynParamInt32, &ArraySize);
    createParam("DATA_TYPE", asynParamInt32, &DataType);
    createParam("COLOR_MODE", asynParamInt32, &ColorMode);
    createParam("BITS_PER_PIXEL", asynParamInt32, &BitsPerPixel);
    createParam("ARRAY_COUNTER", asynParamInt32, &ArrayCounter);
    createParam("ARRAY_CALLBACKS", asynParamInt32, &ArrayCallbacks);
    createParam("NDARRAY_DATA", asynParamGenericPointer, &NDArrayData);
    createParam("DRIVER_VERSION", asynParamOctet, &DriverVersion);
    createParam("MANUFACTURER", asynParamOctet, &Manufacturer);
    createParam("MODEL", asynParamOctet, &Model);
    createParam("SERIAL_NUMBER", asynParamOctet, &SerialNumber);
    createParam("SDK_VERSION", asynParamOctet, &SDKVersion);
    createParam("FIRMWARE_VERSION", asynParamOctet, &FirmwareVersion);

    // Initial values must follow the createParam calls, which supply the indices used here.
    asynPortDriver::setIntegerParam(0, ArrayCounter, 0);
    asynPortDriver::setIntegerParam(0, ArrayCallbacks, 1);
    asynPortDriver::setIntegerParam(0, ArraySizeX, 0);
    asynPortDriver::setIntegerParam(0, ArraySizeY, 0);
    asynPortDriver::setIntegerParam(0, ArraySizeZ, 0);
    asynPortDriver::setIntegerParam(0, ArraySize, 0);
}

asynNDArrayDriver::~asynNDArrayDriver() { delete pAttributeList; }

void asynNDArrayDriver::setPoolParams(NDArrayPool &pool, const PoolParams &params)
{
    constexpr double kMegabyte = 1024.0 * 1024.0;
    const int made = pool.getNumBuffers(), free = pool.getNumFree();
    setIntegerParam(params.allocBuffers, made);
    setIntegerParam(params.freeBuffers, free);
    setIntegerParam(params.usedBuffers, made - free);
    setDoubleParam(params.maxMemory, static_cast<double>(pool.getMaxMemory()) / kMegabyte);
    setDoubleParam(params.usedMemory, static_cast<double>(pool.getMemorySize()) / kMegabyte);
}

// Shorthand that fixes the address at 0.
asynStatus asynNDArrayDriver::setIntegerParam(int index, int value)
{
    return asynPortDriver::setIntegerParam(0, index, value);
}

// Attributes already in pList under other names stay there; a null pList gives -1.
int asynNDArrayDriver::getAttributes(NDAttributeList *pList)
{
    if (!pList)
        return -1;
    return pAttributeList->copy(pList);
}

// A name configured before gets the new value and description, not a second entry. A null name
// gives -1.
int asynNDArrayDriver::addConfiguredAttribute(const char *name, const char *description,
                                              NDAttrDataType_t dataType, const void *pValue)
{
    return pAttributeList->add(name, description, dataType, pValue) ? 0 : -1;
}

void asynNDArrayDriver::report(FILE *fp, int details)
{
    if (!fp)
        fp = stdout;
    asynPortDriver::report(fp, details);
    arrayPool->report(fp, details);
    if (details > 0 && pAttributeList->count() > 0)
        pAttributeList->report(fp, details);
}
