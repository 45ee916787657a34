// Shell commands that browse, save and restore the features of a port's camera:
//   aravisFeatures PORT [PATTERN]      one line per feature of the GenICam tree
//   aravisSaveFeatures PORT FILE       every readable and writable feature's value
//   aravisLoadFeatures PORT FILE       writes a saved file back, in a safe order
// The file format is featureSettingsFile.h's.
#pragma once

// Each prints what it did, or why it could not, and returns false on failure
// (the shell commands then set the shell's error). Unknown feature names in a
// loaded file are reported and skipped and do not count as failures; values the
// camera refuses or does not read back, read-only features and lines that are
// no settings do.
// \context the IOC shell thread (or a test standing in for it), without the port lock
bool aravisFeaturesRun(const char *portName, const char *pattern);
bool aravisSaveFeaturesRun(const char *portName, const char *path);
bool aravisLoadFeaturesRun(const char *portName, const char *path);
