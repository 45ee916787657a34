// Image channels of the IOC: the shell commands
//   pvaImageConfig PORT CHANNEL [MIN_TIME] [QUEUE] [CHANNEL_PORT]
//   pvaImageReport [CHANNEL]
//   pvaImageStop CHANNEL
// and the pvAccess provider "kxImage" that serves the channels. The provider is
// registered with pvAccess's server providers when the IOC's registrars run,
// so the server the IOC starts at iocInit serves it beside the records; a
// channel can be added before or after iocInit.
#pragma once
#include "pvaImageChannel.h"

constexpr const char *pvaImageProviderName = "kxImage";

// Registers the provider with pvAccess (the registrar does it; once is enough,
// again is harmless).
void pvaImageRegisterProvider();

// Serves the frames of port `portName` as NTNDArray on channel `channelName`.
// `minTimeText`: least seconds between two frames sent (null or empty: 0, every
// frame); `queueDepthText`: frames waiting at most (default 4); `ownPort`: the
// name of the channel's own port, for its records (null or empty: the
// channel's name). False, with a line on standard error, on bad arguments, an
// unknown port, a channel name already served or a port name already taken.
bool pvaImageConfig(const char *portName, const char *channelName, const char *minTimeText,
                    const char *queueDepthText, const char *ownPort = nullptr);
// Prints one line per channel (or the named one) with its counts; false for an
// unknown name.
bool pvaImageReport(const char *channelName);
// The counts of a channel; false for an unknown name.
bool pvaImageCounts(const char *channelName, PvaImageChannel::Counts *counts);
// Ends a channel (its clients are disconnected); false for an unknown name.
bool pvaImageRemove(const char *channelName);
