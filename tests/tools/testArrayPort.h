// A port that publishes arrays the test makes itself, the way a detector driver
// does: through "NDARRAY_DATA", on the caller's thread, with the port lock held.
#pragma once
#include <cstring>
#include <string>

#include "NDArray.h"
#include "asynNDArrayDriver.h"
#include "epicsTime.h"

class TestArrayPort : public asynNDArrayDriver {
public:
    explicit TestArrayPort(const std::string &name)
        : asynNDArrayDriver(name.c_str(), 1, 0, 0, asynGenericPointerMask, asynGenericPointerMask, 0, 1, 0, 0)
    {
    }

    // A frame of the given layout whose every byte differs from its neighbours
    // (so that swapped bytes, rows or samples show), with the attributes a
    // camera driver adds. The caller owns the one reference.
    NDArray *makeFrame(NDDataType_t type, NDColorMode_t colorMode, size_t width, size_t height, int uniqueId,
                       int bayerPattern = 0)
    {
        size_t dims[3];
        int ndims = 2;
        if (colorMode == NDColorModeRGB1) {
            dims[0] = 3;
            dims[1] = width;
            dims[2] = height;
            ndims = 3;
        } else {
            dims[0] = width;
            dims[1] = height;
        }
        NDArray *array = arrayPool->alloc(ndims, dims, type, 0, nullptr);
        if (!array)
            return nullptr;
        auto *bytes = static_cast<unsigned char *>(array->pData);
        for (size_t i = 0; i < array->dataSize; ++i)
            bytes[i] = static_cast<unsigned char>((i * 7 + static_cast<size_t>(uniqueId) * 13 + i / 251) & 0xFF);
        array->uniqueId = uniqueId;
        array->timeStamp = 1234.5 + uniqueId;
        epicsTimeGetCurrent(&array->epicsTS);
        epicsInt32 mode = colorMode, bayer = bayerPattern;
        array->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
        array->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &mode);
        return array;
    }

    void publish(NDArray *array)
    {
        lock();
        doCallbacksGenericPointer(array, NDArrayData, 0);
        unlock();
    }

    // Makes, publishes and drops one frame, as a driver does with a buffer.
    void publishFrame(NDDataType_t type, NDColorMode_t colorMode, size_t width, size_t height, int uniqueId)
    {
        NDArray *array = makeFrame(type, colorMode, width, height, uniqueId);
        publish(array);
        array->release();
    }
};
