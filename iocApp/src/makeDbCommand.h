// Shell command `aravisMakeDb PORT FILE [PATTERN]`: writes an EPICS database
// with records for every feature of the port's camera (or those whose name
// matches the glob PATTERN), each bound through its "GC_<letter>_<node>" name.
#pragma once
#include <string>
#include <vector>

#include "KxAravisFeatures.h"

namespace makedb {

// The record name body of every feature, in order: the feature's name with
// each character other than a letter, digit or underscore made '_', and when
// that (or its "_RBV") is taken already, "_2", "_3" ... added, so no two
// features share a record.
std::vector<std::string> recordNames(const std::vector<kxaravis::FeatureDescription> &features);

// The database text for the features of `port`. Records are named
// $(P=<port>:)$(R=)<name> (setting) and <name>_RBV (read-back).
std::string database(const std::string &port, const std::vector<kxaravis::FeatureDescription> &features,
                     const std::vector<std::string> &header);

} // namespace makedb

// Prints what it wrote, or why it could not, and returns false on failure.
// \context the IOC shell thread (or a test standing in for it), without the port lock
bool aravisMakeDbRun(const char *portName, const char *path, const char *pattern);
