// Detector driver base: the standard detector parameters and the detector report.
#include "KxDriver.h"

#include <string>

// Builds the standard detector parameters on top of the array driver and offers default write
// handling and a status report. The constructor's createParam calls fill the index members, and
// every later read, write or report goes through those indices. Writes are stored in the parameter
// library and then published; the report reads the same library back through two helpers that turn
// a failed read into a placeholder.
KxDriver::KxDriver(const char *portName, int maxAddr, int numParams, int maxBuffers, size_t maxMemory,
                   int interfaceMask, int interruptMask, int asynFlags, int autoConnect, int priority,
                   int stackSize)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, interfaceMask, interruptMask,
                        asynFlags, autoConnect, priority, stackSize)
{
    // numParams is extra capacity on other platforms; the parameter library grows.
    createParam("GAIN", asynParamFloat64, &Gain);
    createParam("BIN_X", asynParamInt32, &BinX);
    createParam("BIN_Y", asynParamInt32, &BinY);
    createParam("MIN_X", asynParamInt32, &MinX);
    createParam("MIN_Y", asynParamInt32, &MinY);
    createParam("SIZE_X", asynParamInt32, &SizeX);
    createParam("SIZE_Y", asynParamInt32, &SizeY);
    createParam("MAX_SIZE_X", asynParamInt32, &MaxSizeX);
    createParam("MAX_SIZE_Y", asynParamInt32, &MaxSizeY);
    createParam("REVERSE_X", asynParamInt32, &ReverseX);
    createParam("REVERSE_Y", asynParamInt32, &ReverseY);
    createParam("IMAGE_MODE", asynParamInt32, &ImageMode);
    createParam("TRIGGER_MODE", asynParamInt32, &TriggerMode);
    createParam("NUM_IMAGES", asynParamInt32, &NumImages);
    createParam("NUM_IMAGES_COUNTER", asynParamInt32, &NumImagesCounter);
    createParam("ACQ_TIME", asynParamFloat64, &AcquireTime);
    createParam("ACQ_PERIOD", asynParamFloat64, &AcquirePeriod);
    createParam("TIME_REMAINING", asynParamFloat64, &TimeRemaining);
    createParam("STATUS", asynParamInt32, &Status);
    createParam("ACQUIRE", asynParamInt32, &Acquire);
    createParam("TEMPERATURE_ACTUAL", asynParamFloat64, &TemperatureActual);
    createParam("READ_STATUS", asynParamInt32, &ReadStatus);
    createParam("STRING_TO_SERVER", asynParamOctet, &StringToServer);
    createParam("STRING_FROM_SERVER", asynParamOctet, &StringFromServer);

    // Defaults must come after the createParam calls, because the index members hold no usable
    // value until then. The leading 0 selects parameter list 0, so with maxAddr above 1 the other
    // lists get no defaults here.
    asynPortDriver::setIntegerParam(0, Acquire, 0);
    asynPortDriver::setIntegerParam(0, Status, KxStatusIdle);
    asynPortDriver::setIntegerParam(0, NumImagesCounter, 0);
    asynPortDriver::setIntegerParam(0, ImageMode, KxImageSingle);
    asynPortDriver::setIntegerParam(0, NumImages, 1);
    asynPortDriver::setIntegerParam(0, TriggerMode, 0);
    // Binning starts at 1, meaning no pixels are combined. The offsets, region size and sensor
    // size get no default here.
    asynPortDriver::setIntegerParam(0, BinX, 1);
    asynPortDriver::setIntegerParam(0, BinY, 1);
    asynPortDriver::setIntegerParam(0, ReverseX, 0);
    asynPortDriver::setIntegerParam(0, ReverseY, 0);
    asynPortDriver::setIntegerParam(0, ReadStatus, 0);
    asynPortDriver::setDoubleParam(0, TimeRemaining, 0.0);
}

// The parameter index arrives in pasynUser->reason. This method only records the value: writing 1
// to Acquire starts nothing here, so a driver that must act on a write overrides it.
asynStatus KxDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    asynStatus status = setIntegerParam(pasynUser->reason, value);
    // Runs even when the store failed; the caller gets the status of the store, not of the
    // publishing.
    callParamCallbacks();
    return status;
}

namespace {

std::string text(asynPortDriver &port, int index)
{
    std::string value;
    if (port.getStringParam(index, value) != asynSuccess)
        return "(unknown)";
    return value;
}

// Returns text rather than an int so that a failed read shows as "?" and cannot be mistaken for a
// real 0. value is uninitialised until the read succeeds.
std::string number(asynPortDriver &port, int index)
{
    int value;
    if (port.getIntegerParam(index, &value) != asynSuccess)
        return "?";
    return std::to_string(value);
}

} // namespace

void KxDriver::report(FILE *fp, int details)
{
    if (!fp)
        fp = stdout;
    fprintf(fp, "Detector port: %s\n", portName);
    // Each temporary string lives until its fprintf returns, which keeps the c_str() pointer
    // valid.
    fprintf(fp, "  Manufacturer:     %s\n", text(*this, Manufacturer).c_str());
    fprintf(fp, "  Model:            %s\n", text(*this, Model).c_str());
    fprintf(fp, "  Serial number:    %s\n", text(*this, SerialNumber).c_str());
    fprintf(fp, "  Firmware version: %s\n", text(*this, FirmwareVersion).c_str());
    fprintf(fp, "  SDK version:      %s\n", text(*this, SDKVersion).c_str());
    fprintf(fp, "  Driver version:   %s\n", text(*this, DriverVersion).c_str());
    fprintf(fp, "  Sensor size:      %s x %s\n", number(*this, MaxSizeX).c_str(),
            number(*this, MaxSizeY).c_str());
    fprintf(fp, "  Region:           offset %s,%s size %s x %s binning %s x %s\n",
            number(*this, MinX).c_str(), number(*this, MinY).c_str(), number(*this, SizeX).c_str(),
            number(*this, SizeY).c_str(), number(*this, BinX).c_str(), number(*this, BinY).c_str());
    fprintf(fp, "  Array size:       %s x %s x %s, %s bytes\n", number(*this, ArraySizeX).c_str(),
            number(*this, ArraySizeY).c_str(), number(*this, ArraySizeZ).c_str(),
            number(*this, ArraySize).c_str());
    // Printed as the raw NDDataType_t number, for example 3 for NDUInt16.
    fprintf(fp, "  Data type:        %s\n", number(*this, DataType).c_str());
    // details affects only the base report, which receives the stream already resolved to stdout
    // if fp was null.
    asynNDArrayDriver::report(fp, details);
}
