// The parts of the feature commands that browse, save and load share: a
// port's driver, the kind and access of a node of aravis's GenICam tree
// (ArvGc), values as a settings file writes them, and the checked write of one
// value or selector.
//
// Threads and locks: the functions that take an ArvGc run inside
// KxAravis::withGenICam, with the port lock held; the others touch no camera.
#pragma once
#include <arv.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GLibHolders.h"
#include "KxAravis.h"
#include "KxAravisFeatures.h"

namespace kxaravis {
namespace detail {

extern const char *const kNotConnected;

std::string gerrorText(const GErrorHelper &err);
// The aravis driver of port; null with the reason in error.
KxAravis *driverOf(const std::string &port, std::string *error);
ArvGcFeatureNode *featureNode(ArvGc *genicam, const std::string &name);
// The interface a feature is used through; none for categories, enumeration
// entries and the register-level nodes that only serve other nodes.
std::optional<FeatureInterface> interfaceOf(ArvGcFeatureNode *node);
// "RO", "WO" or "RW": the access the node has now.
const char *accessText(ArvGcFeatureNode *node);
// A node query that counts an error as false.
bool flag(gboolean (*query)(ArvGcFeatureNode *, GError **), ArvGcFeatureNode *node);
bool parseInteger(const std::string &text, std::int64_t *value);
bool parseFloat(const std::string &text, double *value);
bool parseBoolean(const std::string &text, bool *value);
// The file's text of a value in the form readValue gives, or none when it is
// no value of that interface.
std::optional<std::string> canonical(FeatureInterface interface, const std::string &text);
// Reads the current value; false with aravis's reason in *text.
bool readValue(ArvGcFeatureNode *node, FeatureInterface interface, std::string *text);
std::vector<std::string> availableEntries(ArvGcEnumeration *enumeration);
bool hasEntry(ArvGcEnumeration *enumeration, const std::string &name);
std::string joined(const std::vector<std::string> &items);

// How a write ended; a refusal that another round may change (a limit, a lock,
// an unavailable node) asks to be tried again.
enum class WriteOutcome { Written, Unchanged, Refused, RetryLater };
struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Refused;
    std::string reason; // why, unless written or unchanged
    bool ok() const { return outcome == WriteOutcome::Written || outcome == WriteOutcome::Unchanged; }
};

// Writes text (already valid for the interface) to a writable feature. The
// checks before the write are the driver's own: aravis enforces neither lock nor
// availability nor increment.
WriteResult writeValue(ArvGcFeatureNode *node, FeatureInterface interface, const std::string &text);
// Writes a selector, only when it differs, so that a read-only or locked
// selector standing at the right value is no failure.
WriteResult setSelector(ArvGc *genicam, const std::string &name, const std::string &value);

// The tree from the root category, and for each selected feature its selectors.
// Structure only: no register is read.
struct TreeEntry {
    std::string category;
    std::string name;
};
struct Tree {
    std::vector<TreeEntry> features;
    std::map<std::string, std::vector<std::string>> selectorsOf;
    std::map<std::string, std::vector<std::string>> selectedBy;
};
// False while the port has no connected camera.
bool readTree(KxAravis *driver, Tree *tree);
// The driver of port with its camera's tree; null with the reason in error.
KxAravis *driverWithTree(const std::string &port, Tree *tree, std::string *error);

} // namespace detail
} // namespace kxaravis
