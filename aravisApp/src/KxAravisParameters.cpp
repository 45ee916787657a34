// The port's parameters, one row each. The driver creates its own rows and
// gives every row its start value and access from here; tests check the port,
// the records in db/ and docs/parameters.md against the same rows.
//
// To add a parameter of the driver: a member for its index in KxAravis.h, a
// row here (in the place its index should take), its handling in the write
// that serves its type, and a record in a template of db/ or shell-only here.
#include <cstdlib>

#include "KxAravis.h"

namespace {

using P = KxAravis::Parameter;
using O = KxAravis::ParamOwner;
// These four names only make the two flag columns of the table readable. All are plain bool, so
// the compiler does not notice one put in the wrong column: RO and RW belong in the read-only
// column, Shell and Record in the shell-only column after it.
const bool RO = true;
const bool RW = false;
const bool Shell = true;
const bool Record = false;

// Start values written as numbers in the table.
static_assert(ARV_GV_STREAM_SOCKET_BUFFER_FIXED == 0, "ARAVIS_SOCKET_BUFFER starts fixed");
// The table holds start values as text, so the compiler cannot tie the "0" of
// ARAVIS_CONVERT_PIXEL_FORMAT and ARAVIS_SHIFT_DIR to the enumerators they stand for. If an
// enumerator were renumbered, the build stops here instead of the driver starting with another
// option.
static_assert(paramValue(AravisConvertPixelFormatMono16Low) == 0 && paramValue(AravisShiftNone) == 0,
              "pixel options start off");
// Guards the "2" in the IMAGE_MODE row in the same way.
static_assert(KxImageContinuous == 2, "IMAGE_MODE starts continuous");

} // namespace

// The rows are built once, on the first call, and every caller gets the same vector, so pointers
// to rows stay valid until the program ends. The index column holds pointers to members rather
// than indexes, so one table serves any number of driver objects: each applies the pointer to
// itself. The order of the Driver rows is the order of their creation, and the order of the stream
// counter rows is one that two methods below rely on.
const std::vector<KxAravis::Parameter> &KxAravis::parameters()
{
    // clang-format off
    static const std::vector<Parameter> rows = {
    // name, type, owner, index member, start value (null: none), read-only, shell-only,
    // stream counter of aravis (null: none), what it binds to
    // The detector framework's (created by the platform's KxDriver and asynNDArrayDriver).
    P{"GAIN", asynParamFloat64, O::Framework, &KxAravis::Gain, nullptr, RW, Record, nullptr, "Gain, else GainRaw or GainRawChannelA"},
    P{"BIN_X", asynParamInt32, O::Framework, &KxAravis::BinX, nullptr, RW, Record, nullptr, "BinningHorizontal"},
    P{"BIN_Y", asynParamInt32, O::Framework, &KxAravis::BinY, nullptr, RW, Record, nullptr, "BinningVertical"},
    P{"MIN_X", asynParamInt32, O::Framework, &KxAravis::MinX, nullptr, RW, Record, nullptr, "OffsetX"},
    P{"MIN_Y", asynParamInt32, O::Framework, &KxAravis::MinY, nullptr, RW, Record, nullptr, "OffsetY"},
    P{"SIZE_X", asynParamInt32, O::Framework, &KxAravis::SizeX, nullptr, RW, Record, nullptr, "Width"},
    P{"SIZE_Y", asynParamInt32, O::Framework, &KxAravis::SizeY, nullptr, RW, Record, nullptr, "Height"},
    P{"MAX_SIZE_X", asynParamInt32, O::Framework, &KxAravis::MaxSizeX, nullptr, RO, Record, nullptr, "WidthMax, else SensorWidth"},
    P{"MAX_SIZE_Y", asynParamInt32, O::Framework, &KxAravis::MaxSizeY, nullptr, RO, Record, nullptr, "HeightMax, else SensorHeight"},
    P{"REVERSE_X", asynParamInt32, O::Framework, &KxAravis::ReverseX, "0", RW, Record, nullptr, "ReverseX; without it only 0"},
    P{"REVERSE_Y", asynParamInt32, O::Framework, &KxAravis::ReverseY, "0", RW, Record, nullptr, "ReverseY; without it only 0"},
    P{"IMAGE_MODE", asynParamInt32, O::Framework, &KxAravis::ImageMode, "2", RW, Record, nullptr, "AcquisitionMode (0 single, 1 multiple, 2 continuous)"},
    P{"TRIGGER_MODE", asynParamInt32, O::Framework, &KxAravis::TriggerMode, nullptr, RW, Record, nullptr, "TriggerMode"},
    P{"NUM_IMAGES", asynParamInt32, O::Framework, &KxAravis::NumImages, "100", RW, Record, nullptr, "AcquisitionFrameCount; frames of a multiple acquisition"},
    P{"NUM_IMAGES_COUNTER", asynParamInt32, O::Framework, &KxAravis::NumImagesCounter, nullptr, RO, Record, nullptr, "driver: frames of the current acquisition"},
    P{"ACQ_TIME", asynParamFloat64, O::Framework, &KxAravis::AcquireTime, nullptr, RW, Record, nullptr, "ExposureTime or ExposureTimeAbs (s here, us on the camera)"},
    P{"ACQ_PERIOD", asynParamFloat64, O::Framework, &KxAravis::AcquirePeriod, nullptr, RW, Record, nullptr, "AcquisitionFrameRate or AcquisitionFrameRateAbs, inverted (s)"},
    P{"TIME_REMAINING", asynParamFloat64, O::Framework, &KxAravis::TimeRemaining, nullptr, RO, Record, nullptr, "framework"},
    P{"STATUS", asynParamInt32, O::Framework, &KxAravis::Status, nullptr, RO, Record, nullptr, "driver: 0 idle, 1 acquiring, 9 disconnected"},
    P{"ACQUIRE", asynParamInt32, O::Framework, &KxAravis::Acquire, nullptr, RW, Record, nullptr, "driver: capture start (1) and stop (0)"},
    P{"TEMPERATURE_ACTUAL", asynParamFloat64, O::Framework, &KxAravis::TemperatureActual, nullptr, RO, Record, nullptr, "DeviceTemperature"},
    P{"READ_STATUS", asynParamInt32, O::Framework, &KxAravis::ReadStatus, nullptr, RW, Record, nullptr, "driver: every feature read back"},
    P{"STRING_TO_SERVER", asynParamOctet, O::Framework, &KxAravis::StringToServer, nullptr, RW, Record, nullptr, "nothing"},
    P{"STRING_FROM_SERVER", asynParamOctet, O::Framework, &KxAravis::StringFromServer, nullptr, RW, Record, nullptr, "nothing"},
    P{"ARRAY_SIZE_X", asynParamInt32, O::Framework, &KxAravis::ArraySizeX, nullptr, RO, Record, nullptr, "frames: width"},
    P{"ARRAY_SIZE_Y", asynParamInt32, O::Framework, &KxAravis::ArraySizeY, nullptr, RO, Record, nullptr, "frames: height"},
    P{"ARRAY_SIZE_Z", asynParamInt32, O::Framework, &KxAravis::ArraySizeZ, nullptr, RO, Record, nullptr, "frames: colour planes (0 mono)"},
    P{"ARRAY_SIZE", asynParamInt32, O::Framework, &KxAravis::ArraySize, nullptr, RO, Record, nullptr, "frames: bytes"},
    P{"DATA_TYPE", asynParamInt32, O::Framework, &KxAravis::DataType, nullptr, RW, Record, nullptr, "frames: NDDataType_t"},
    P{"COLOR_MODE", asynParamInt32, O::Framework, &KxAravis::ColorMode, nullptr, RW, Record, nullptr, "frames: NDColorMode_t"},
    P{"BITS_PER_PIXEL", asynParamInt32, O::Framework, &KxAravis::BitsPerPixel, nullptr, RW, Shell, nullptr, "frames: bits per pixel"},
    P{"ARRAY_COUNTER", asynParamInt32, O::Framework, &KxAravis::ArrayCounter, nullptr, RW, Record, nullptr, "frames: published since start-up"},
    P{"ARRAY_CALLBACKS", asynParamInt32, O::Framework, &KxAravis::ArrayCallbacks, nullptr, RW, Record, nullptr, "frames: published to consumers (1) or not"},
    P{"NDARRAY_DATA", asynParamGenericPointer, O::Framework, &KxAravis::NDArrayData, nullptr, RW, Shell, nullptr, "frames: the arrays consumers subscribe to"},
    P{"DRIVER_VERSION", asynParamOctet, O::Framework, &KxAravis::DriverVersion, nullptr, RO, Record, nullptr, "driver: the project's version"},
    P{"MANUFACTURER", asynParamOctet, O::Framework, &KxAravis::Manufacturer, nullptr, RO, Record, nullptr, "DeviceVendorName"},
    P{"MODEL", asynParamOctet, O::Framework, &KxAravis::Model, nullptr, RO, Record, nullptr, "DeviceModelName"},
    P{"SERIAL_NUMBER", asynParamOctet, O::Framework, &KxAravis::SerialNumber, nullptr, RO, Record, nullptr, "DeviceSerialNumber, else DeviceID"},
    P{"SDK_VERSION", asynParamOctet, O::Framework, &KxAravis::SDKVersion, nullptr, RO, Record, nullptr, "aravis version of the build"},
    P{"FIRMWARE_VERSION", asynParamOctet, O::Framework, &KxAravis::FirmwareVersion, nullptr, RO, Record, nullptr, "DeviceFirmwareVersion"},
    // The GenICam layer's own (KxGenICam).
    P{"GC_FRAMERATE", asynParamFloat64, O::GenICam, &KxAravis::GCFrameRate, nullptr, RW, Record, nullptr, "AcquisitionFrameRate or AcquisitionFrameRateAbs (Hz)"},
    P{"GC_FRAMERATE_ENABLE", asynParamInt32, O::GenICam, &KxAravis::GCFrameRateEnable, nullptr, RW, Record, nullptr, "AcquisitionFrameRateEnable or AcquisitionFrameRateEnabled"},
    P{"GC_TRIGGER_SOURCE", asynParamInt32, O::GenICam, &KxAravis::GCTriggerSource, nullptr, RW, Record, nullptr, "TriggerSource"},
    P{"GC_TRIGGER_OVERLAP", asynParamInt32, O::GenICam, &KxAravis::GCTriggerOverlap, nullptr, RW, Record, nullptr, "TriggerOverlap"},
    P{"GC_TRIGGER_SOFTWARE", asynParamInt32, O::GenICam, &KxAravis::GCTriggerSoftware, nullptr, RW, Record, nullptr, "TriggerSoftware (command)"},
    P{"GC_EXPOSURE_MODE", asynParamInt32, O::GenICam, &KxAravis::GCExposureMode, nullptr, RW, Record, nullptr, "ExposureMode"},
    P{"GC_EXPOSURE_AUTO", asynParamInt32, O::GenICam, &KxAravis::GCExposureAuto, nullptr, RW, Record, nullptr, "ExposureAuto"},
    P{"GC_GAIN_AUTO", asynParamInt32, O::GenICam, &KxAravis::GCGainAuto, nullptr, RW, Record, nullptr, "GainAuto"},
    P{"GC_PIXEL_FORMAT", asynParamInt32, O::GenICam, &KxAravis::GCPixelFormat, nullptr, RW, Record, nullptr, "PixelFormat"},
    P{"TEMPERATURE", asynParamFloat64, O::GenICam, &KxAravis::Temperature, "0", RW, Record, nullptr, "DeviceTemperatureSetpoint, SensorTemperatureSetpoint, SensorTemperatureSetpointValue or TemperatureSetpoint (C); without one only 0"},
    // The driver's own, created in this order.
    P{"ARAVIS_COMPLETED", asynParamFloat64, O::Driver, &KxAravis::AravisCompleted, "0", RO, Record, nullptr, "stream: buffers completed"},
    P{"ARAVIS_FAILURES", asynParamFloat64, O::Driver, &KxAravis::AravisFailures, "0", RO, Record, nullptr, "stream: buffers failed"},
    P{"ARAVIS_UNDERRUNS", asynParamFloat64, O::Driver, &KxAravis::AravisUnderruns, "0", RO, Record, nullptr, "stream: frames without a free buffer"},
    P{"ARAVIS_FRAME_RETENTION", asynParamInt32, O::Driver, &KxAravis::AravisFrameRetention, "100000", RW, Record, nullptr, "stream property frame-retention (us)"},
    P{"ARAVIS_MISSING_PKTS", asynParamInt32, O::Driver, &KxAravis::AravisMissingPkts, "0", RO, Record, nullptr, "GigE Vision stream: packets missing"},
    P{"ARAVIS_RESENT_PKTS", asynParamInt32, O::Driver, &KxAravis::AravisResentPkts, "0", RO, Record, nullptr, "GigE Vision stream: packets resent"},
    P{"ARAVIS_PKT_RESEND", asynParamInt32, O::Driver, &KxAravis::AravisPktResend, "1", RW, Record, nullptr, "stream property packet-resend (0 never, 1 always)"},
    P{"ARAVIS_PKT_TIMEOUT", asynParamInt32, O::Driver, &KxAravis::AravisPktTimeout, "20000", RW, Record, nullptr, "stream property packet-timeout (us)"},
    P{"ARAVIS_CONVERT_PIXEL_FORMAT", asynParamInt32, O::Driver, &KxAravis::AravisConvertPixelFormat, "0", RW, Record, nullptr, "frames: 12-bit packed pixels in bits 0-11 (0) or 4-15 (1)"},
    P{"ARAVIS_SHIFT_DIR", asynParamInt32, O::Driver, &KxAravis::AravisShiftDir, "0", RW, Record, nullptr, "frames: 16-bit shift none (0), left (1), right (2)"},
    P{"ARAVIS_SHIFT_BITS", asynParamInt32, O::Driver, &KxAravis::AravisShiftBits, "4", RW, Record, nullptr, "frames: bits of the 16-bit shift"},
    P{"ARAVIS_CONNECTION", asynParamInt32, O::Driver, &KxAravis::AravisConnection, nullptr, RW, Record, nullptr, "driver: the connection check (a write reports it)"},
    P{"ARAVIS_RESET", asynParamInt32, O::Driver, &KxAravis::AravisReset, "0", RW, Record, nullptr, "driver: a write reconnects the camera"},
    P{"ARAVIS_AUTO_RECONNECT", asynParamInt32, O::Driver, &KxAravis::AravisAutoReconnect, "0", RW, Record, nullptr, "supervisor: reconnection after a loss (1) or not"},
    P{"ARAVIS_RECONNECT_PERIOD", asynParamFloat64, O::Driver, &KxAravis::AravisReconnectPeriod, "5", RW, Record, nullptr, "supervisor: seconds between attempts"},
    P{"ARAVIS_RECONNECTIONS", asynParamInt32, O::Driver, &KxAravis::AravisReconnections, "0", RO, Record, nullptr, "supervisor: reconnections made"},
    P{"ARAVIS_LOSSES", asynParamInt32, O::Driver, &KxAravis::AravisLosses, "0", RO, Record, nullptr, "supervisor: camera losses"},
    P{"ARAVIS_LAST_LOSS", asynParamOctet, O::Driver, &KxAravis::AravisLastLoss, "", RO, Record, nullptr, "supervisor: local time of the last loss"},
    P{"ARAVIS_WATCHDOG", asynParamFloat64, O::Driver, &KxAravis::AravisWatchdog, "0", RW, Record, nullptr, "supervisor: seconds without a buffer before a restart (0 off)"},
    P{"ARAVIS_STALLS", asynParamInt32, O::Driver, &KxAravis::AravisStalls, "0", RO, Record, nullptr, "supervisor: watchdog restarts"},
    P{"ARAVIS_SOCKET_BUFFER", asynParamInt32, O::Driver, &KxAravis::AravisSocketBuffer, "0", RW, Record, nullptr, "GigE Vision stream property socket-buffer (0 fixed, 1 auto)"},
    P{"ARAVIS_SOCKET_BUFFER_SIZE", asynParamInt32, O::Driver, &KxAravis::AravisSocketBufferSize, "0", RW, Record, nullptr, "GigE Vision stream property socket-buffer-size (bytes, 0 aravis's)"},
    P{"ARAVIS_PACKET_SIZE", asynParamInt32, O::Driver, &KxAravis::AravisPacketSize, "0", RO, Record, nullptr, "GigE Vision: packet size negotiated"},
    P{"ARAVIS_PACKET_DELAY", asynParamInt32, O::Driver, &KxAravis::AravisPacketDelay, "-1", RW, Record, nullptr, "GevSCPD, inter-packet delay (ns, -1 the camera's)"},
    P{"ARAVIS_TIMEOUTS", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_timeouts", "stream counter"},
    P{"ARAVIS_ABORTED", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_aborted", "stream counter"},
    P{"ARAVIS_MISSING_FRAMES", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_missing_frames", "stream counter"},
    P{"ARAVIS_SIZE_MISMATCHES", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_size_mismatch_errors", "stream counter"},
    P{"ARAVIS_RECEIVED_PKTS", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_received_packets", "stream counter"},
    P{"ARAVIS_ERROR_PKTS", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_error_packets", "stream counter"},
    P{"ARAVIS_IGNORED_PKTS", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_ignored_packets", "stream counter"},
    P{"ARAVIS_RESEND_REQUESTS", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_resend_requests", "stream counter"},
    P{"ARAVIS_RESEND_RATIO_REACHED", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_resend_ratio_reached", "stream counter"},
    P{"ARAVIS_RESEND_DISABLED", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_resend_disabled", "stream counter"},
    P{"ARAVIS_DUPLICATED_PKTS", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_duplicated_packets", "stream counter"},
    P{"ARAVIS_TRANSFERRED_BYTES", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_transferred_bytes", "stream counter"},
    P{"ARAVIS_IGNORED_BYTES", asynParamFloat64, O::Driver, nullptr, "0", RO, Record, "n_ignored_bytes", "stream counter"},
    P{"ARAVIS_FRAME_RATE", asynParamFloat64, O::Driver, &KxAravis::AravisFrameRate, "0", RO, Record, nullptr, "stream: completed frames a second, over at least 1 s"},
    P{"ARAVIS_BANDWIDTH", asynParamFloat64, O::Driver, &KxAravis::AravisBandwidth, "0", RO, Record, nullptr, "stream: MB a second, over at least 1 s"},
    P{"ACQUIRE_BUSY", asynParamInt32, O::Driver, &KxAravis::AcquireBusy, "0", RO, Record, nullptr, "driver: ACQUIRE, with an error status after an acquisition that failed"},
    P{"STATUS_MESSAGE", asynParamOctet, O::Driver, &KxAravis::StatusMessage, nullptr, RO, Record, nullptr, "driver: the last error or state as text"},
    P{"POOL_ALLOC_BUFFERS", asynParamInt32, O::Driver, &KxAravis::PoolAllocBuffers, nullptr, RO, Record, nullptr, "pool: arrays made"},
    P{"POOL_FREE_BUFFERS", asynParamInt32, O::Driver, &KxAravis::PoolFreeBuffers, nullptr, RO, Record, nullptr, "pool: arrays free for reuse"},
    P{"POOL_USED_BUFFERS", asynParamInt32, O::Driver, &KxAravis::PoolUsedBuffers, nullptr, RO, Record, nullptr, "pool: arrays in use"},
    P{"POOL_MAX_BUFFERS", asynParamInt32, O::Driver, &KxAravis::PoolMaxBuffers, nullptr, RO, Record, nullptr, "pool: limit of arrays (0 none)"},
    P{"POOL_MAX_MEMORY", asynParamFloat64, O::Driver, &KxAravis::PoolMaxMemory, nullptr, RO, Record, nullptr, "pool: memory limit (MB, 0 none)"},
    P{"POOL_USED_MEMORY", asynParamFloat64, O::Driver, &KxAravis::PoolUsedMemory, nullptr, RO, Record, nullptr, "pool: memory it holds, in use and free (MB)"},
    P{"SHUTTER_MODE", asynParamInt32, O::Driver, &KxAravis::ShutterMode, "0", RW, Record, nullptr, "shutter: 0 none, 1 EPICS links, 2 the camera's exposure-active output line (LineSelector, LineMode, LineSource)"},
    P{"SHUTTER_CONTROL", asynParamInt32, O::Driver, &KxAravis::ShutterControl, "0", RW, Record, nullptr, "shutter: commanded state, 0 closed, 1 open"},
    P{"SHUTTER_STATUS", asynParamInt32, O::Driver, &KxAravis::ShutterStatus, "0", RO, Record, nullptr, "shutter: 0 closed, 1 open (EPICS: SHUTTER_STATUS_EPICS; output line: while acquiring)"},
    P{"SHUTTER_CONTROL_EPICS", asynParamInt32, O::Driver, &KxAravis::ShutterControlEPICS, "0", RO, Record, nullptr, "shutter: state the EPICS links are processed with"},
    P{"SHUTTER_STATUS_EPICS", asynParamInt32, O::Driver, &KxAravis::ShutterStatusEPICS, "0", RW, Record, nullptr, "shutter: the EPICS shutter's read-back, from its record"},
    P{"SHUTTER_EPICS_SENT", asynParamInt32, O::Driver, &KxAravis::ShutterEPICSSent, "0", RW, Record, nullptr, "shutter: the state the EPICS links were processed with, from their fanout"},
    P{"SHUTTER_OPEN_DELAY", asynParamFloat64, O::Driver, &KxAravis::ShutterOpenDelay, "0", RW, Record, nullptr, "shutter: seconds from the open to the camera's start (EPICS)"},
    P{"SHUTTER_CLOSE_DELAY", asynParamFloat64, O::Driver, &KxAravis::ShutterCloseDelay, "0", RW, Record, nullptr, "shutter: seconds from the close to the acquisition's end (EPICS)"},
    P{"FRAME_TYPE", asynParamInt32, O::Driver, &KxAravis::FrameType, "0", RW, Record, nullptr, "nothing: only 0 (Normal)"},
    P{"NUM_EXPOSURES", asynParamInt32, O::Driver, &KxAravis::NumExposures, "1", RW, Record, nullptr, "nothing: only 1, one exposure a frame"},
    P{"NUM_EXPOSURES_COUNTER", asynParamInt32, O::Driver, &KxAravis::NumExposuresCounter, "0", RO, Record, nullptr, "driver: exposures of the current frame (1 once one is published)"},
    };
    // clang-format on
    return rows;
}

// Turns a row into the index this driver object uses for the parameter. It gives a useful answer
// only once the parameter exists: for the Framework and GenICam rows after the layers beneath have
// created theirs, for the Driver rows after the first loop of createParameters.
int KxAravis::indexOf(const Parameter &row)
{
    // The member is read from this object through the pointer in the row. Its value is returned as
    // it stands, with no lookup by name, so it must have been filled before.
    if (row.index)
        return this->*row.index;
    // Rows without a member, such as ARAVIS_TIMEOUTS, are looked up by name in the port's
    // parameter library. The name in the table therefore has to be exactly the one the parameter
    // was created with.
    int index = -1;
    // A name that is not found gives -1, which is no valid parameter index. A caller that may ask
    // before the parameters are created has to test for it.
    return findParam(row.name, &index) == asynSuccess ? index : -1;
}

// Works in two passes over the same rows. The first creates the driver's own parameters and stores
// their indexes; the second sets access and start values for the rows of all owners. It has to run
// after the layers beneath have created their parameters, and once for each object, since a second
// run would append the stream counters again.
void KxAravis::createParameters()
{
    for (const Parameter &row : parameters()) {
        // Framework and GenICam parameters exist already, made by the layers that own them.
        // Creating one again under the same name would be refused by asyn, so these rows only take
        // part in the second loop.
        if (row.owner != ParamOwner::Driver)
            continue;
        // Receives the number asyn gives the new parameter. asyn numbers them in order of
        // creation, so moving a Driver row in the table changes its index and that of the rows it
        // passes.
        int index = -1;
        createParam(row.name, row.type, &index);
        // Fills the member named in the row, for example AravisShiftBits for ARAVIS_SHIFT_BITS,
        // which publishFrame then uses to read the setting. Until this has run, the member holds
        // no usable index.
        if (row.index)
            this->*row.index = index;
        // Collects the indexes of the stream counters in table order. streamCounterRows picks its
        // rows from the same table in the same order, so entry i of one belongs to entry i of the
        // other: ARAVIS_TIMEOUTS is entry 0 in both and ARAVIS_ABORTED entry 1. This holds because
        // every row with a counter name is owned by Driver; a row of another owner would be
        // skipped here but listed there, and shift all that follow.
        if (row.streamInfo)
            AravisStreamCounters.push_back(index);
    }
    // A second loop, so that each index is known by the time it is asked for. Rows of every owner
    // pass through it, so a start value here also replaces one that a lower layer has set:
    // NUM_IMAGES begins at 100 and IMAGE_MODE at 2, whatever they held before.
    for (const Parameter &row : parameters()) {
        const int index = indexOf(row);
        // The mark does not keep the driver from setting the parameter itself: ARAVIS_COMPLETED is
        // read-only and still gets its start value a few lines below.
        if (row.readOnly)
            setReadOnly(index);
        // A row without a start value, such as BIN_X, keeps the state it has, which may be
        // undefined until something sets it. The test is also needed because strtol and strtod
        // must not be given a null pointer.
        if (!row.start)
            continue;
        // The type in the row decides how the text is converted and which setter is called. It has
        // to be the type the parameter was created with, since asyn refuses a value of another
        // type. For Framework and GenICam rows nothing here checks that the two agree.
        switch (row.type) {
        // Read as decimal with an optional sign: "100000" gives 100000 and the "-1" of
        // ARAVIS_PACKET_DELAY gives -1. Text that is not a number becomes 0 without any message,
        // so a typing error in the table shows only in the start value.
        case asynParamInt32: setIntegerParam(index, static_cast<int>(strtol(row.start, nullptr, 10))); break;
        // strtod follows the decimal separator of the current locale. The start values of the
        // Float64 rows are whole numbers, such as the "5" of ARAVIS_RECONNECT_PERIOD, so they read
        // the same under any locale.
        case asynParamFloat64: setDoubleParam(index, strtod(row.start, nullptr)); break;
        case asynParamOctet: setStringParam(index, row.start); break;
        // Other types have no conversion here. NDARRAY_DATA, a generic pointer, has no start value
        // and does not get this far; a start text added to such a row would be ignored.
        default: break;
        }
    }
}

// Gives the stream counter rows in table order, to be used side by side with AravisStreamCounters:
// the row supplies aravis's name of the counter and the vector the index of the parameter that
// shows it.
std::vector<const KxAravis::Parameter *> KxAravis::streamCounterRows()
{
    std::vector<const Parameter *> counters;
    // The counter name alone selects a row; the owner is not looked at. To add a counter, a Driver
    // row with its aravis name is enough for it to appear both here and among the indexes.
    for (const Parameter &row : parameters())
        if (row.streamInfo)
            counters.push_back(&row);
    // The vector is the caller's own copy, but its pointers lead into the shared table. They must
    // not be deleted, and they stay valid after the vector is gone.
    return counters;
}
