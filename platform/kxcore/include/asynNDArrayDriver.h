// Port driver that produces arrays: the array parameters, the pool and the
// configured attributes.
#pragma once
#include "NDArray.h"
#include "NDAttribute.h"
#include "asynPortDriver.h"

class asynNDArrayDriver : public asynPortDriver {
public:
    asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
                      int interfaceMask, int interruptMask, int asynFlags, int autoConnect,
                      int priority, int stackSize);
    ~asynNDArrayDriver() override;

    void report(FILE *fp, int details) override;
    using asynPortDriver::setIntegerParam;
    asynStatus setIntegerParam(int index, int value) override;

    // Adds the driver's configured attributes, with their current values, to pList.
    virtual int getAttributes(NDAttributeList *pList);
    // Configures an attribute that getAttributes adds to every frame.
    int addConfiguredAttribute(const char *name, const char *description, NDAttrDataType_t dataType,
                               const void *pValue);

    NDArrayPool *arrayPool;

protected:
    int ArraySizeX;       // "ARRAY_SIZE_X"
    int ArraySizeY;       // "ARRAY_SIZE_Y"
    int ArraySizeZ;       // "ARRAY_SIZE_Z"
    int ArraySize;        // "ARRAY_SIZE"
    int DataType;         // "DATA_TYPE"
    int ColorMode;        // "COLOR_MODE"
    int BitsPerPixel;     // "BITS_PER_PIXEL"
    int ArrayCounter;     // "ARRAY_COUNTER"
    int ArrayCallbacks;   // "ARRAY_CALLBACKS"
    int NDArrayData;      // "NDARRAY_DATA", generic pointer
    int DriverVersion;    // "DRIVER_VERSION"
    int Manufacturer;     // "MANUFACTURER"
    int Model;            // "MODEL"
    int SerialNumber;     // "SERIAL_NUMBER"
    int SDKVersion;       // "SDK_VERSION"
    int FirmwareVersion;  // "FIRMWARE_VERSION"

    NDAttributeList *pAttributeList; // configured attributes

    // The parameters of a pool's records: arrays made, free and in use, and the
    // memory limit and the memory held, in MB (1 MB = 2^20 bytes). Port lock held.
    struct PoolParams {
        int allocBuffers, freeBuffers, usedBuffers, maxMemory, usedMemory;
    };
    void setPoolParams(NDArrayPool &pool, const PoolParams &params);

private:
    std::unique_ptr<NDArrayPool> mPool;
};
