// The shutter, and the settings the camera has only one value of.
//
// SHUTTER_MODE picks who drives the shutter:
// - None: nothing; a client cannot open a shutter that is not there.
// - EPICS: the records' links (ShutterOpenEPICS, ShutterCloseEPICS) are
//   processed with SHUTTER_CONTROL_EPICS, which the driver sets to 1 when an
//   acquisition a client asked for starts and to 0 when it ends, however it
//   ends. The camera starts SHUTTER_OPEN_DELAY seconds after the open, so that
//   no frame is taken through a shutter still opening; the acquisition counts
//   as ended (ACQUIRE_BUSY, which a put with completion waits for, drops)
//   SHUTTER_CLOSE_DELAY seconds after the close, once the shutter is shut.
//   The close itself comes at once with the end: the last frame's exposure is
//   over when its frame has arrived, and a sample is not exposed any longer
//   than that. Both waits are the supervisor's (it starts the camera or ends
//   the acquisition when they are over); no thread waits with the port lock.
//   Each delay counts from the command, or, once the records say the links
//   were processed (SHUTTER_EPICS_SENT, from the fanout's last link), from then
//   if that is later.
// - Detector output: the camera's own output line, with LineSource
//   ExposureActive, opens the shutter for each exposure; set once when the
//   mode is chosen, given back as it was when another mode is.
//
// Internal stops and starts of capture (a pixel format changed, a restart of
// the stream) keep ACQUIRE at 1 and leave the shutter alone.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "KxAravis.h"
#include "KxAravisFeatureValues.h"
#include "KxAravisPrivate.h"
#include "kxConsole.h"

using kxaravis::driverName;
using Clock = std::chrono::steady_clock;

namespace {

// Longest delay taken: a longer one is a typing error, and would hold an
// acquisition for days (and overflow the clock beyond that).
const double kMaxShutterDelaySeconds = 3600.0;

Clock::time_point afterSeconds(Clock::time_point t, double seconds)
{
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The entry of LineSource that follows the exposure: SFNC's ExposureActive,
// else one that names it (a vendor's "Line1ExposureActive", say).
std::string exposureActiveSource(const std::vector<std::string> &sources)
{
    for (const std::string &s : sources)
        if (s == "ExposureActive")
            return s;
    for (const std::string &s : sources) {
        std::string lower(s);
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (lower.find("exposureactive") != std::string::npos)
            return s;
    }
    return "";
}

std::string joinedOrNone(const std::vector<std::string> &names)
{
    return names.empty() ? "none" : kxaravis::detail::joined(names);
}

} // namespace

std::vector<std::string> KxAravis::availableEntries(const char *feature, GErrorHelper &err)
{
    std::vector<std::string> entries;
    guint n = 0;
    const char **values = arv_device_dup_available_enumeration_feature_values_as_strings(mDevice, feature, &n,
                                                                                         err.get());
    for (guint i = 0; values && i < n; i++)
        entries.emplace_back(values[i]);
    g_free(values);
    return entries;
}

asynStatus KxAravis::refuseShutter(asynUser *pasynUser, const std::string &why)
{
    const char *name = "unknownReason";
    getParamName(pasynUser->reason, &name);
    asynSetErrorMessage(pasynUser, "%s: %s", name, why.c_str());
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:%s: %s refused: %s\n", driverName, "shutter", name, why.c_str());
    return asynError;
}

bool KxAravis::writeShutterInt(asynUser *pasynUser, int function, epicsInt32 value, asynStatus *status)
{
    int mode = ShutterModeNone, acquire = 0;
    getIntegerParam(ShutterMode, &mode);
    getIntegerParam(Acquire, &acquire);
    if (function == FrameType) {
        *status = value == 0 ? setIntegerParam(function, value)
                             : refuseShutter(pasynUser, "the camera has no frame types; its frames are Normal (0)");
    } else if (function == NumExposures) {
        *status = value == 1 ? setIntegerParam(function, value)
                             : refuseShutter(pasynUser, "the camera takes one exposure a frame; it has no feature for more");
    } else if (function == ShutterStatusEPICS) {
        *status = setIntegerParam(function, value != 0 ? 1 : 0);
    } else if (function == ShutterEPICSSent) {
        // The links were processed with this state: a delay counts from then
        // (a few milliseconds after the driver asked), never from before.
        int commanded = 0;
        getIntegerParam(ShutterControlEPICS, &commanded);
        if (mShutterStep != ShutterStep::None && (value != 0) == (commanded != 0)) {
            mShutterDue = std::max(mShutterDue, afterSeconds(Clock::now(), mShutterStepDelay));
            wakeSupervisor(WakeShutter);
        }
        *status = asynSuccess;
    } else if (function == ShutterControl) {
        if (value != 0 && value != 1)
            *status = refuseShutter(pasynUser, std::to_string(value) + " is neither 0 (close) nor 1 (open)");
        else if (mode == ShutterModeNone && value == 1)
            *status = refuseShutter(pasynUser, "ShutterMode is None: there is no shutter to open");
        else if (mode == ShutterModeDetector && value != 0)
            *status = refuseShutter(pasynUser, "the camera's output line " + (mShutterLine ? mShutterLine->line : "") +
                                                   " opens and closes the shutter with each exposure; it takes no "
                                                   "command by hand");
        else if (mode == ShutterModeDetector)
            *status = asynSuccess;
        else {
            setIntegerParam(ShutterControl, value);
            if (mode == ShutterModeEPICS)
                setIntegerParam(ShutterControlEPICS, value);
            *status = asynSuccess;
        }
    } else if (function == ShutterMode) {
        if (value < ShutterModeNone || value > ShutterModeDetector) {
            *status = refuseShutter(pasynUser, std::to_string(value) +
                                                   " is none of 0 (None), 1 (EPICS), 2 (Detector output)");
        } else if (value == mode) {
            *status = asynSuccess;
        } else if (acquire != 0 || mShutterClosing) {
            *status = refuseShutter(pasynUser, "the shutter mode cannot change during an acquisition");
        } else if (value == ShutterModeDetector) {
            *status = chooseExposureOutputLine(pasynUser);
            if (*status != asynSuccess) {
                kxConsoleError(driverName, portName, "%s", pasynUser->errorMessage);
            } else {
                setIntegerParam(ShutterControl, 0);
                setShutterEPICS(0);
                setIntegerParam(ShutterMode, value);
            }
        } else {
            releaseExposureOutputLine();
            // A shutter left open by hand is closed: once the driver no longer
            // drives the links, nothing would close it.
            setIntegerParam(ShutterControl, 0);
            setShutterEPICS(0);
            setIntegerParam(ShutterMode, value);
            *status = asynSuccess;
        }
    } else {
        return false;
    }
    callParamCallbacks();
    return true;
}

bool KxAravis::writeShutterFloat(asynUser *pasynUser, int function, epicsFloat64 value, asynStatus *status)
{
    if (function != ShutterOpenDelay && function != ShutterCloseDelay)
        return false;
    if (!std::isfinite(value) || value < 0.0 || value > kMaxShutterDelaySeconds) {
        char why[96];
        snprintf(why, sizeof why, "the delay must be 0 to %g s, not %g", kMaxShutterDelaySeconds, value);
        *status = refuseShutter(pasynUser, why);
    } else {
        *status = setDoubleParam(function, value);
    }
    callParamCallbacks();
    return true;
}

void KxAravis::setShutterEPICS(int open)
{
    int current = 0;
    getIntegerParam(ShutterControlEPICS, &current);
    if (current != open)
        setIntegerParam(ShutterControlEPICS, open);
}

asynStatus KxAravis::startWithShutter(asynUser *pasynUser, epicsInt32 value)
{
    int mode = ShutterModeNone;
    getIntegerParam(ShutterMode, &mode);
    if (mode != ShutterModeEPICS)
        return KxGenICam::writeInt32(pasynUser, value);
    double delay = 0.0;
    getDoubleParam(ShutterOpenDelay, &delay);
    // A new acquisition during the last one's close delay opens the shutter again.
    mShutterClosing = false;
    mShutterStep = ShutterStep::None;
    if (delay <= 0.0 || !mWakeQ) {
        mShutterHeld = true;
        setIntegerParam(ShutterControl, 1);
        setShutterEPICS(1);
        return KxGenICam::writeInt32(pasynUser, value);
    }
    setIntegerParam(Acquire, value);
    mShutterHeld = true;
    setIntegerParam(ShutterControl, 1);
    setShutterEPICS(1);
    setIntegerParam(NumImagesCounter, 0);
    setIntegerParam(NumExposuresCounter, 0);
    setIntegerParam(Status, KxStatusWaiting);
    setStatusMessage("Waiting for the shutter to open");
    setParamStatus(AcquireBusy, asynSuccess);
    mShutterStep = ShutterStep::StartCamera;
    mShutterStepDelay = delay;
    mShutterDue = afterSeconds(Clock::now(), delay);
    wakeSupervisor(WakeShutter);
    callParamCallbacks();
    return asynSuccess;
}

bool KxAravis::shutterFollowsAcquire(int acquire)
{
    int mode = ShutterModeNone;
    getIntegerParam(ShutterMode, &mode);
    if (mShutterHeld && acquire == 0) {
        mShutterHeld = false;
        if (mShutterStep == ShutterStep::StartCamera)
            mShutterStep = ShutterStep::None;
        setIntegerParam(ShutterControl, 0);
        setShutterEPICS(0);
        double delay = 0.0;
        getDoubleParam(ShutterCloseDelay, &delay);
        if (delay > 0.0 && mWakeQ) {
            mShutterClosing = true;
            mShutterStep = ShutterStep::EndAcquisition;
            mShutterStepDelay = delay;
            mShutterDue = afterSeconds(Clock::now(), delay);
            wakeSupervisor(WakeShutter);
        }
    }
    int open = 0;
    if (mode == ShutterModeEPICS)
        getIntegerParam(ShutterStatusEPICS, &open);
    else if (mode == ShutterModeDetector)
        open = acquire != 0 && mCapturing ? 1 : 0;
    int shown = -1;
    getIntegerParam(ShutterStatus, &shown);
    if (shown != open)
        setIntegerParam(ShutterStatus, open);
    return acquire != 0 || mShutterClosing;
}

bool KxAravis::shutterStepPending(Clock::time_point *due) const
{
    if (mShutterStep == ShutterStep::None)
        return false;
    *due = mShutterDue;
    return true;
}

void KxAravis::runShutterStep(Clock::time_point now)
{
    if (mShutterStep == ShutterStep::None || now < mShutterDue)
        return;
    const ShutterStep step = mShutterStep;
    mShutterStep = ShutterStep::None;
    int acquire = 0;
    getIntegerParam(Acquire, &acquire);
    if (step == ShutterStep::StartCamera) {
        // A capture running already was started by a pause's resume meanwhile.
        if (acquire != 0 && !mCapturing)
            startCapture();
    } else {
        mShutterClosing = false;
        int status = KxStatusIdle;
        getIntegerParam(Status, &status);
        if (acquire == 0 && status == KxStatusIdle)
            setStatusMessage("Idle");
    }
    callParamCallbacks();
}

// The first output line (its LineMode Output, or able to be set so) whose
// LineSource offers an exposure-active source is set to follow the exposure.
asynStatus KxAravis::chooseExposureOutputLine(asynUser *pasynUser)
{
    if (!isConnected() || !mDevice)
        return refuseShutter(pasynUser, "Detector output needs the camera, which is not connected");
    if (mHealth.unresponsive())
        return refuseShutter(pasynUser, "Detector output needs the camera, which does not answer: " +
                                            mHealth.reason());
    std::vector<std::string> missing;
    for (const char *feature : {"LineSelector", "LineMode", "LineSource"})
        if (!arv_device_get_feature(mDevice, feature))
            missing.emplace_back(feature);
    if (!missing.empty())
        return refuseShutter(pasynUser, "Detector output needs the camera's output line features, and it has no " +
                                            joinedOrNone(missing));

    GErrorHelper err;
    const char *selected = arv_device_get_string_feature_value(mDevice, "LineSelector", err.get());
    const std::string before = selected ? selected : "";
    std::vector<std::string> lines = availableEntries("LineSelector", err);
    std::vector<std::string> tried;
    for (const std::string &line : lines) {
        arv_device_set_string_feature_value(mDevice, "LineSelector", line.c_str(), err.get());
        if (mHealth.note(err))
            return refuseShutter(pasynUser, mHealth.reason());
        if (err)
            continue;
        const char *modeNow = arv_device_get_string_feature_value(mDevice, "LineMode", err.get());
        const std::string mode = modeNow ? modeNow : "";
        std::vector<std::string> modes = availableEntries("LineMode", err);
        // A line fixed as an input offers no Output, or does not take it.
        if (mode != "Output" && std::find(modes.begin(), modes.end(), "Output") == modes.end()) {
            tried.push_back(line + " (no output)");
            continue;
        }
        if (mode != "Output") {
            arv_device_set_string_feature_value(mDevice, "LineMode", "Output", err.get());
            const char *taken = err ? nullptr : arv_device_get_string_feature_value(mDevice, "LineMode", err.get());
            if (!taken || strcmp(taken, "Output") != 0) {
                tried.push_back(line + " (LineMode Output not taken" + (err ? std::string(": ") + err.message() : "") +
                                ")");
                continue;
            }
        }
        // Sources the line offers as an output.
        const std::string source = exposureActiveSource(availableEntries("LineSource", err));
        if (source.empty()) {
            if (mode != "Output")
                arv_device_set_string_feature_value(mDevice, "LineMode", mode.c_str(), err.get());
            tried.push_back(line + " (no exposure-active source)");
            continue;
        }
        const char *sourceNow = arv_device_get_string_feature_value(mDevice, "LineSource", err.get());
        OutputLine chosen{line, mode, sourceNow ? sourceNow : ""};
        arv_device_set_string_feature_value(mDevice, "LineSource", source.c_str(), err.get());
        const std::string refused = err ? err.message() : "";
        const char *readBack = refused.empty() ? arv_device_get_string_feature_value(mDevice, "LineSource", err.get())
                                               : nullptr;
        if (!readBack || source != readBack) {
            tried.push_back(line + " (LineSource " + source + " not taken: " +
                            (!refused.empty() ? refused : readBack ? std::string("reads ") + readBack : err.message()) +
                            ")");
            if (mode != "Output")
                arv_device_set_string_feature_value(mDevice, "LineMode", mode.c_str(), err.get());
            continue;
        }
        mShutterLine = chosen;
        setStatusMessage("Shutter: output line " + line + " follows " + source);
        asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: output line %s drives the shutter with %s\n", driverName,
                  "shutter", line.c_str(), source.c_str());
        return asynSuccess;
    }
    if (!before.empty())
        arv_device_set_string_feature_value(mDevice, "LineSelector", before.c_str(), err.get());
    return refuseShutter(pasynUser, "Detector output needs an output line with an exposure-active LineSource, "
                                    "and the camera has none (lines: " + joinedOrNone(tried) + ")");
}

void KxAravis::releaseExposureOutputLine()
{
    if (!mShutterLine)
        return;
    const OutputLine line = *mShutterLine;
    mShutterLine.reset();
    if (!isConnected() || !mDevice || mHealth.unresponsive())
        return;
    GErrorHelper err;
    arv_device_set_string_feature_value(mDevice, "LineSelector", line.line.c_str(), err.get());
    if (!line.previousSource.empty())
        arv_device_set_string_feature_value(mDevice, "LineSource", line.previousSource.c_str(), err.get());
    if (!line.previousMode.empty() && line.previousMode != "Output")
        arv_device_set_string_feature_value(mDevice, "LineMode", line.previousMode.c_str(), err.get());
    if (err)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: output line %s not given back as it was: %s\n",
                  driverName, "shutter", line.line.c_str(), err.message());
}

// A camera that comes back (restarted, or power-cycled) holds its own line
// settings again: the line is set anew, or the mode falls back to None, said,
// rather than claim a shutter that no exposure opens.
void KxAravis::reapplyExposureOutputLine()
{
    int mode = ShutterModeNone;
    getIntegerParam(ShutterMode, &mode);
    if (mode != ShutterModeDetector || !mShutterLine)
        return;
    const OutputLine line = *mShutterLine;
    GErrorHelper err;
    const char *source = nullptr;
    arv_device_set_string_feature_value(mDevice, "LineSelector", line.line.c_str(), err.get());
    if (!err)
        arv_device_set_string_feature_value(mDevice, "LineMode", "Output", err.get());
    std::vector<std::string> sources;
    if (!err)
        sources = availableEntries("LineSource", err);
    const std::string wanted = exposureActiveSource(sources);
    if (!err && !wanted.empty()) {
        arv_device_set_string_feature_value(mDevice, "LineSource", wanted.c_str(), err.get());
        source = err ? nullptr : arv_device_get_string_feature_value(mDevice, "LineSource", err.get());
    }
    if (source && wanted == source)
        return;
    mShutterLine.reset();
    setIntegerParam(ShutterMode, ShutterModeNone);
    const std::string why = "Shutter mode None: the camera came back and its output line " + line.line +
                            " no longer follows the exposure (" + (err ? err.message() : "no exposure-active source") +
                            ")";
    setStatusMessage(why);
    kxConsoleError(driverName, portName, "%s", why.c_str());
}
