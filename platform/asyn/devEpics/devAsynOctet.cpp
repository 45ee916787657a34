// DTYP "asynOctetRead" (stringin, lsi, waveform of CHAR) and "asynOctetWrite"
// (stringout, lso, waveform of CHAR) on an Octet parameter. Texts longer than
// the record holds are cut to fit, always terminated.
#include <algorithm>
#include <cstring>

#include <epicsExport.h>
#include <lsiRecord.h>
#include <lsoRecord.h>
#include <menuFtype.h>
#include <stringinRecord.h>
#include <stringoutRecord.h>
#include <waveformRecord.h>

#include "devAsynRecord.h"

using devAsyn::Binding;
using devAsyn::Record;
using devAsyn::Value;

namespace {

// Copies text into a field of `size` bytes; returns the characters copied.
size_t copyText(char *field, size_t size, const std::string &text)
{
    // Without this test size - 1 would wrap round to a huge number.
    if (size == 0)
        return 0;
    // One byte is kept for the terminator: 50 characters into a field of 40 leave 39 and the '\0'.
    size_t n = std::min(text.size(), size - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
    return n;
}

// The direction picks the DTYP name, which is used in messages; read is set for outputs too, as
// attach needs it for the initial value and process() for the read-back.
Binding binding(bool output)
{
    Binding b;
    b.dtyp = output ? "asynOctetWrite" : "asynOctetRead";
    b.output = output;
    b.paramTypes = {asynParamOctet};
    b.read = devAsyn::readOctet;
    b.write = devAsyn::writeOctet;
    return b;
}

const size_t kStringSize = 40; // stringin/stringout VAL

long initStringin(stringinRecord *prec)
{
    Binding b = binding(false);
    // The cut to 39 characters happens here, not in the Value, which holds the full text.
    b.give = [](dbCommon *p, const Value &v) { copyText(reinterpret_cast<stringinRecord *>(p)->val, kStringSize, v.text); };
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
long readStringin(stringinRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

long initStringout(stringoutRecord *prec)
{
    Binding b = binding(true);
    b.take = [](dbCommon *p, Value &v) {
        const char *val = reinterpret_cast<stringoutRecord *>(p)->val;
        // strnlen bounds the scan, so a VAL without a terminator is read no further than its 40
        // bytes.
        v.text.assign(val, strnlen(val, kStringSize));
    };
    b.give = [](dbCommon *p, const Value &v) { copyText(reinterpret_cast<stringoutRecord *>(p)->val, kStringSize, v.text); };
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    // Set after a successful read in attach; if the link or the read failed, the database's VAL
    // stays.
    if (initial.readBack) {
        copyText(prec->val, kStringSize, initial.text);
        prec->udf = FALSE;
    }
    return 0;
}
long writeStringout(stringoutRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

long initLsi(lsiRecord *prec)
{
    Binding b = binding(false);
    b.give = [](dbCommon *p, const Value &v) {
        lsiRecord *lsi = reinterpret_cast<lsiRecord *>(p);
        // LEN counts the terminator: "abc" gives 4.
        lsi->len = static_cast<epicsUInt32>(copyText(lsi->val, lsi->sizv, v.text) + 1);
    };
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
// Results 0 and 1 both become 0; the value arrives through give before process() returns 0.
long readLsi(lsiRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

long initLso(lsoRecord *prec)
{
    Binding b = binding(true);
    b.take = [](dbCommon *p, Value &v) {
        lsoRecord *lso = reinterpret_cast<lsoRecord *>(p);
        // The text ends at the first '\0' within SIZV; LEN is not consulted.
        v.text.assign(lso->val, strnlen(lso->val, lso->sizv));
    };
    b.give = [](dbCommon *p, const Value &v) {
        lsoRecord *lso = reinterpret_cast<lsoRecord *>(p);
        // LEN must change together with VAL, also when a read-back or follow-up brings a shorter
        // text.
        lso->len = static_cast<epicsUInt32>(copyText(lso->val, lso->sizv, v.text) + 1);
    };
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    if (initial.readBack) {
        // The same steps as give, done here because attach hands the initial value back instead of
        // storing it in the record.
        prec->len = static_cast<epicsUInt32>(copyText(prec->val, prec->sizv, initial.text) + 1);
        prec->udf = FALSE;
    }
    return 0;
}
long writeLso(lsoRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

// A waveform of characters holds the text without its terminator when it fills
// NELM exactly; NORD is the text's length.
void giveWaveform(dbCommon *p, const Value &v)
{
    waveformRecord *wf = reinterpret_cast<waveformRecord *>(p);
    char *buffer = static_cast<char *>(wf->bptr);
    // With NELM 4, "abcd" fills the buffer and has no terminator, while "abc" leaves room for one;
    // NORD is 4 and 3.
    size_t n = std::min(v.text.size(), static_cast<size_t>(wf->nelm));
    memcpy(buffer, v.text.data(), n);
    // Terminates a shorter text, so that leftovers of a longer one are not read as part of it.
    if (n < wf->nelm)
        buffer[n] = '\0';
    wf->nord = static_cast<epicsUInt32>(n);
}

// Serves both directions, since a waveform has no OUT field: even the output form takes its link
// from INP. take is set for inputs as well, but process() calls it for outputs alone.
long initWaveform(waveformRecord *prec, bool output)
{
    Binding b = binding(output);
    b.give = giveWaveform;
    b.take = [](dbCommon *p, Value &v) {
        waveformRecord *wf = reinterpret_cast<waveformRecord *>(p);
        const char *buffer = static_cast<const char *>(wf->bptr);
        // Stops at the first '\0' or after NORD elements, so a buffer filled to the end needs no
        // terminator.
        v.text.assign(buffer, strnlen(buffer, wf->nord));
    };
    dbCommon *common = reinterpret_cast<dbCommon *>(prec);
    // The text is copied bytewise; with a wider element type nelm would not be the size of the
    // buffer in bytes.
    if (prec->ftvl != menuFtypeCHAR && prec->ftvl != menuFtypeUCHAR) {
        Record::complain(common, b.dtyp, "the waveform's FTVL must be CHAR or UCHAR");
        // With no types listed, attach refuses the parameter whatever its type and leaves the
        // record without a client, so process() raises LINK_ALARM.
        b.paramTypes.clear(); // binds nothing: the record stays in alarm
    }
    Value initial;
    // An input passes no place for an initial value, so attach skips the read and the block below
    // does not run.
    Record::attach(common, &prec->inp, b, output ? &initial : nullptr);
    if (initial.readBack) {
        giveWaveform(common, initial);
        prec->udf = FALSE;
    }
    return 0;
}
long initWaveformIn(waveformRecord *prec) { return initWaveform(prec, false); }
long initWaveformOut(waveformRecord *prec) { return initWaveform(prec, true); }
// Used for both directions; the Binding made in initWaveform tells process() which one applies.
long processWaveform(waveformRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

using devAsyn::dsetEntry;
using devAsyn::Dset5;

// The output waveform has its own table because its init function differs; the process entry is
// the same as for input.
Dset5 devSiAsynOctetRead = {5, nullptr, nullptr, dsetEntry(initStringin), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readStringin)};
Dset5 devSoAsynOctetWrite = {5, nullptr, nullptr, dsetEntry(initStringout), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeStringout)};
Dset5 devLsiAsynOctetRead = {5, nullptr, nullptr, dsetEntry(initLsi), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readLsi)};
Dset5 devLsoAsynOctetWrite = {5, nullptr, nullptr, dsetEntry(initLso), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeLso)};
Dset5 devWfAsynOctetRead = {5, nullptr, nullptr, dsetEntry(initWaveformIn), dsetEntry(devAsyn::ioIntInfo), dsetEntry(processWaveform)};
Dset5 devWfAsynOctetWrite = {5, nullptr, nullptr, dsetEntry(initWaveformOut), dsetEntry(devAsyn::ioIntInfo), dsetEntry(processWaveform)};

} // namespace

extern "C" {
// These names are the ones the device() entries of the database definition have to use.
epicsExportAddress(dset, devSiAsynOctetRead);
epicsExportAddress(dset, devSoAsynOctetWrite);
epicsExportAddress(dset, devLsiAsynOctetRead);
epicsExportAddress(dset, devLsoAsynOctetWrite);
epicsExportAddress(dset, devWfAsynOctetRead);
epicsExportAddress(dset, devWfAsynOctetWrite);
}
