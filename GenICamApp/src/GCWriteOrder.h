// The order in which settings go to a camera whose features bound one another:
// the one order of both the restore after a reconnection and the load of a
// settings file.
//
//  1. Pixel format, binning (with its modes) and decimation: they set the
//     largest width and height.
//  2. Width and height: they set the largest offsets.
//  3. OffsetX and OffsetY.
//  4. Selectors: they choose what the features after them mean.
//  5. Switches (AcquisitionFrameRateEnable, ExposureAuto, TriggerMode and every
//     other enumeration or boolean): they decide whether the values they govern
//     can be written.
//  6. The rest.
// Settings of one stage keep the order they were given in.
//
// Threads and locks: pure functions, any thread.
#pragma once
#include <string>

#include "GenICamFeature.h"

enum class GCWriteStage { FormatAndBinning, Size, Offsets, Selectors, Switches, Rest };

// The stage of node name, a node of type featureType; isSelector tells a
// selector node (the camera library knows; by name it ends in "Selector").
GCWriteStage gcWriteStage(const std::string &name, GCFeatureType_t featureType, bool isSelector);

// The name of a stage, for traces and tests: "format and binning", "size",
// "offsets", "selectors", "switches", "rest".
const char *gcWriteStageName(GCWriteStage stage);
