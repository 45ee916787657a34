/*
 * Tags a parameter's value type for the port driver, its clients and device support alike.
 */
#pragma once

/* Zero means no type, so a zero-initialized tag matches no real one. */
typedef enum {
    asynParamNotDefined = 0,
    asynParamInt32 = 1,
    asynParamInt64 = 2,
    asynParamUInt32Digital = 3,
    asynParamFloat64 = 4,
    asynParamOctet = 5,
    asynParamInt8Array = 6,
    asynParamInt16Array = 7,
    asynParamInt32Array = 8,
    asynParamInt64Array = 9,
    asynParamFloat32Array = 10,
    asynParamFloat64Array = 11,
    asynParamGenericPointer = 12
} asynParamType;

const char *asynParamTypeName(asynParamType type);
