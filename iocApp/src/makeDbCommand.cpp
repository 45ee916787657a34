/*
 * Turns a camera's feature descriptions into the text of an EPICS database and writes it to a
 * file. aravisMakeDbRun gets the descriptions from describeFeatures, keeps the implemented ones
 * and hands them to makedb::database, which picks unique record names and emits, through
 * RecordWriter, the setting and read-back records that each feature's access and type allow. The
 * text is complete in memory before replaceFile is called, so an error while gathering features
 * leaves an existing file untouched.
 */
#include "makeDbCommand.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "toolFiles.h"
#include "kxConsole.h"

using kxaravis::FeatureDescription;
using kxaravis::FeatureInterface;

namespace makedb {

namespace {

// Field sizes of base's records, terminating NUL excluded.
constexpr size_t kDescLength = 40;
constexpr size_t kEguLength = 15;
// Seconds a record waits for the port (the TIMEOUT macro's default).
constexpr const char *kTimeout = "1";

// A text as a quoted field value. Control characters become spaces and '$' a
// '?', so that neither breaks the line nor starts a macro.
std::string fieldText(const std::string &text, size_t maxLength)
{
    std::string plain;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        plain += std::iscntrl(u) ? ' ' : c == '$' ? '?' : c;
    }
    // Trimmed before the length is measured, so that outer blanks do not use up the limit; a text
    // of blanks alone becomes empty, where substr(npos) would throw.
    size_t begin = plain.find_first_not_of(' ');
    plain = begin == std::string::npos ? std::string() : plain.substr(begin);
    while (!plain.empty() && plain.back() == ' ')
        plain.pop_back();
    // Cut before the escaping below, so that the limit counts the characters the record stores and
    // no escape is split: with a limit of 40, a 50-character text keeps 37 and gets three dots.
    if (plain.size() > maxLength)
        plain = plain.substr(0, maxLength - 3) + "...";
    std::string quoted = "\"";
    for (char c : plain) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Different names can give the same body, "Gain.A" and "Gain-A" both Gain_A; recordNames tells
// them apart.
std::string sanitized(const std::string &name)
{
    std::string body;
    for (char c : name)
        body += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
    return body.empty() ? "_" : body;
}

// Appends records to one string: begin, then the fields, then end. field() takes a value already
// quoted and escaped, as fieldText returns it, while plain() just adds the quotes, so its value
// must hold no quote or backslash.
struct RecordWriter {
    std::string text;
    void begin(const char *type, const std::string &name)
    {
        text += std::string("record(") + type + ", \"" + name + "\") {\n";
    }
    void field(const char *field, const std::string &quotedValue)
    {
        text += std::string("    field(") + field + ", " + quotedValue + ")\n";
    }
    void plain(const char *name, const std::string &value) { field(name, "\"" + value + "\""); }
    void end() { text += "}\n"; }
};

// Record types and DTYP strings for the two directions of one feature. A null `in` makes
// database() leave out the read-back record whatever the access says, as for commands.
struct Types {
    const char *out;
    const char *in;
    const char *dtypOut;
    const char *dtypIn;
};

Types typesOf(FeatureInterface interface)
{
    switch (interface) {
    case FeatureInterface::Integer: return {"int64out", "int64in", "asynInt64", "asynInt64"};
    case FeatureInterface::Float: return {"ao", "ai", "asynFloat64", "asynFloat64"};
    case FeatureInterface::Enumeration: return {"mbbo", "mbbi", "asynInt32", "asynInt32"};
    case FeatureInterface::Boolean: return {"bo", "bi", "asynInt32", "asynInt32"};
    case FeatureInterface::String: return {"stringout", "stringin", "asynOctetWrite", "asynOctetRead"};
    case FeatureInterface::Command: return {"bo", nullptr, "asynInt32", nullptr};
    }
    return {nullptr, nullptr, nullptr, nullptr};
}

// The driver's parameter of a float feature on one of these nodes holds
// seconds where the node holds microseconds, so the records' limits and unit
// are the parameter's, not the camera's.
bool inSeconds(const FeatureDescription &d)
{
    return d.interface == FeatureInterface::Float &&
           (d.name == "ExposureTime" || d.name == "ExposureTimeAbs" || d.name == "TriggerDelay");
}

void commonFields(RecordWriter &w, const FeatureDescription &d, bool output)
{
    const std::string &desc = !d.toolTip.empty() ? d.toolTip : !d.description.empty() ? d.description : d.name;
    w.field("DESC", fieldText(desc, kDescLength));
    switch (d.interface) {
    case FeatureInterface::Integer:
    case FeatureInterface::Float: {
        const bool seconds = inSeconds(d);
        if (seconds)
            w.plain("EGU", "s");
        else if (!d.unit.empty())
            w.field("EGU", fieldText(d.unit, kEguLength));
        // Six decimals resolve one microsecond in a value held in seconds.
        if (d.interface == FeatureInterface::Float)
            w.plain("PREC", seconds ? "6" : "3");
        // Without a usable range the limit fields keep the record's defaults; unit and precision
        // are already written by then.
        if (!d.hasRange || d.maximum < d.minimum)
            break;
        const double divisor = seconds ? 1e6 : 1.0;
        // Integer limits are printed from the integer members, since a double cannot hold every
        // 64-bit value beyond 2^53. Times are scaled: a maximum of 10000000 microseconds becomes
        // 10 seconds.
        const std::string lo = d.interface == FeatureInterface::Integer
                                   ? std::to_string(static_cast<long long>(d.intMinimum))
                                   : kxaravis::formatDouble(d.minimum / divisor);
        const std::string hi = d.interface == FeatureInterface::Integer
                                   ? std::to_string(static_cast<long long>(d.intMaximum))
                                   : kxaravis::formatDouble(d.maximum / divisor);
        // Drive limits bound what is written to the camera; the input record types have no such
        // fields, and naming one would make the database fail to load.
        if (output) {
            w.plain("DRVL", lo);
            w.plain("DRVH", hi);
        }
        w.plain("LOPR", lo);
        w.plain("HOPR", hi);
        break;
    }
    case FeatureInterface::Boolean:
        w.plain("ZNAM", "false");
        w.plain("ONAM", "true");
        break;
    case FeatureInterface::Command:
        w.plain("ZNAM", "Done");
        w.plain("ONAM", "Execute");
        break;
    default: break;
    }
}

} // namespace

std::vector<std::string> recordNames(const std::vector<FeatureDescription> &features)
{
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const FeatureDescription &d : features) {
        const std::string base = sanitized(d.name);
        std::string candidate = base;
        // Both forms must be free, whichever feature comes first: Gain_RBV after Gain becomes
        // Gain_RBV_2, and Gain after Gain_RBV becomes Gain_2.
        for (int n = 2; taken.count(candidate) || taken.count(candidate + "_RBV"); ++n)
            candidate = base + "_" + std::to_string(n);
        // Both are reserved even when the access yields one record, so a feature's name does not
        // depend on the access of those before it.
        taken.insert(candidate);
        taken.insert(candidate + "_RBV");
        names.push_back(candidate);
    }
    return names;
}

std::string database(const std::string &port, const std::vector<FeatureDescription> &features,
                     const std::vector<std::string> &header)
{
    RecordWriter w;
    for (const std::string &line : header)
        w.text += "# " + line + "\n";
    const std::vector<std::string> names = recordNames(features);
    const std::string prefix = "$(P=" + port + ":)$(R=)";
    for (size_t i = 0; i < features.size(); ++i) {
        const FeatureDescription &d = features[i];
        const Types t = typesOf(d.interface);
        // The link ends in the feature's own name, not the sanitized one, because it has to match
        // the driver's parameter. The macros carry defaults, so for port CAM1 it starts
        // @asyn($(PORT=CAM1),$(ADDR=0),$(TIMEOUT=1)).
        const std::string link = std::string("@asyn($(PORT=") + port + "),$(ADDR=0),$(TIMEOUT=" + kTimeout + "))GC_" +
                                 kxaravis::typeLetter(d.interface) + "_" + d.name;
        w.text += "\n# " + (d.category.empty() ? d.name : d.category + "/" + d.name) + ": " +
                  kxaravis::interfaceName(d.interface) + " " + d.access;
        if (!d.selectedBy.empty()) {
            w.text += ", selected by";
            for (const auto &s : d.selectedBy)
                w.text += " " + s;
        }
        w.text += "\n";
        // Tested by exclusion: an access other than RO and WO allows both records.
        const bool writable = d.access != "RO";
        const bool readable = d.access != "WO" && t.in != nullptr;
        if (writable) {
            w.begin(t.out, prefix + names[i]);
            commonFields(w, d, true);
            w.plain("DTYP", t.dtypOut);
            w.field("OUT", "\"" + link + "\"");
            // Starts from the camera's value and follows changes made elsewhere.
            w.text += "    info(asyn:READBACK, \"1\")\n";
            w.end();
        }
        if (readable) {
            w.begin(t.in, prefix + names[i] + "_RBV");
            commonFields(w, d, false);
            w.plain("DTYP", t.dtypIn);
            w.field("INP", "\"" + link + "\"");
            // I/O Intr processes the record when the driver reports a new value; PINI adds one
            // processing during iocInit.
            w.plain("SCAN", "I/O Intr");
            w.plain("PINI", "YES");
            w.end();
        }
    }
    return w.text;
}

} // namespace makedb

namespace {

bool fail(const std::string &message)
{
    kxConsoleError("aravisMakeDb", nullptr, "%s", message.c_str());
    return false;
}

} // namespace

bool aravisMakeDbRun(const char *portName, const char *path, const char *pattern)
{
    if (portName == nullptr || *portName == '\0' || path == nullptr || *path == '\0')
        return fail("usage: aravisMakeDb PORT FILE [PATTERN]");
    const std::string port = portName;
    const bool filtered = pattern != nullptr && *pattern != '\0';
    std::vector<FeatureDescription> all;
    std::string error;
    if (!kxaravis::describeFeatures(port, filtered ? pattern : "", &all, &error))
        return fail(port + ": " + error);
    std::vector<FeatureDescription> features;
    // Kept descriptions are moved out, so `all` must not be read after this loop. If none remain,
    // the file holds just the header and the command still succeeds.
    for (auto &d : all)
        if (d.implemented)
            features.push_back(std::move(d));

    const std::vector<std::string> header = {
        "Records for the features of port " + port + "'s camera" +
            (filtered ? std::string(" matching ") + pattern : std::string()) + ", written by aravisMakeDb, " +
            utcNow() + ".",
        "NAME sets a feature, NAME_RBV reads it back; names are the feature names with every",
        "character other than a letter, digit or underscore made _, and _2, _3 ... added to",
        "a name already taken. Load with dbLoadRecords(\"FILE\", \"P=...,R=...,PORT=...\")",
        "(defaults: P=" + port + ":, R= empty, PORT=" + port + ")."};
    const std::string text = makedb::database(port, features, header);

    std::string writeError;
    if (!replaceFile(path, text, &writeError))
        return fail(port + ": " + writeError);
    size_t records = 0;
    // Matches at line starts only: fieldText turns line breaks into spaces, so a tooltip
    // containing "record(" adds nothing to the count.
    for (size_t at = text.find("\nrecord("); at != std::string::npos; at = text.find("\nrecord(", at + 1))
        ++records;
    kxConsoleInfo("aravisMakeDb", portName, "%zu records for %zu features written to %s", records,
                  features.size(), path);
    return true;
}

namespace {

const iocshArg makeDbArg0 = {"port", iocshArgString};
const iocshArg makeDbArg1 = {"file", iocshArgString};
const iocshArg makeDbArg2 = {"pattern", iocshArgString};
const iocshArg *const makeDbArgs[] = {&makeDbArg0, &makeDbArg1, &makeDbArg2};

void makeDbCall(const iocshArgBuf *args)
{
    // An omitted argument arrives as null, which aravisMakeDbRun checks; the status set here is
    // how a script learns that the line failed.
    iocshSetError(aravisMakeDbRun(args[0].sval, args[1].sval, args[2].sval) ? 0 : 1);
}

void makeDbRegister()
{
    static const iocshFuncDef def = {"aravisMakeDb", 3, makeDbArgs};
    iocshRegister(&def, makeDbCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(makeDbRegister);
}
