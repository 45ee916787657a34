// Detector driver base of the framework: the standard detector parameters.
#pragma once
#include "asynNDArrayDriver.h"

typedef enum {
    KxImageSingle = 0,
    KxImageMultiple = 1,
    KxImageContinuous = 2
} KxImageMode_t;

typedef enum {
    KxStatusIdle = 0,
    KxStatusAcquire = 1,
    KxStatusReadout = 2,
    KxStatusCorrect = 3,
    KxStatusSaving = 4,
    KxStatusAborting = 5,
    KxStatusError = 6,
    KxStatusWaiting = 7,
    KxStatusInitializing = 8,
    KxStatusDisconnected = 9,
    KxStatusAborted = 10
} KxStatus_t;

class KxDriver : public asynNDArrayDriver {
public:
    // Creates the port and the standard parameters before it returns.
    KxDriver(const char *portName, int maxAddr, int numParams, int maxBuffers, size_t maxMemory,
             int interfaceMask, int interruptMask, int asynFlags, int autoConnect, int priority,
             int stackSize);

    // Default handling of the framework's own integer parameters: stores the value
    // and publishes it.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    void report(FILE *fp, int details) override;

protected:
    int Gain;              // "GAIN"
    int BinX;              // "BIN_X"
    int BinY;              // "BIN_Y"
    int MinX;              // "MIN_X"
    int MinY;              // "MIN_Y"
    int SizeX;             // "SIZE_X"
    int SizeY;             // "SIZE_Y"
    int MaxSizeX;          // "MAX_SIZE_X"
    int MaxSizeY;          // "MAX_SIZE_Y"
    int ReverseX;          // "REVERSE_X"
    int ReverseY;          // "REVERSE_Y"
    int ImageMode;         // "IMAGE_MODE"
    int TriggerMode;       // "TRIGGER_MODE"
    int NumImages;         // "NUM_IMAGES"
    int NumImagesCounter;  // "NUM_IMAGES_COUNTER"
    int AcquireTime;       // "ACQ_TIME"
    int AcquirePeriod;     // "ACQ_PERIOD"
    int TimeRemaining;     // "TIME_REMAINING"
    int Status;            // "STATUS"
    int Acquire;           // "ACQUIRE"
    int TemperatureActual; // "TEMPERATURE_ACTUAL"
    int ReadStatus;        // "READ_STATUS"
    int StringToServer;    // "STRING_TO_SERVER"
    int StringFromServer;  // "STRING_FROM_SERVER"
};
