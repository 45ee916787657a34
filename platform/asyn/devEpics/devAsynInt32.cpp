// DTYP "asynInt32": ai, ao, longin, longout, bi, bo, mbbi, mbbo on an Int32
// parameter. ai/ao go through the record's raw value (RVAL) and its conversion;
// bi/bo/mbbi/mbbo take their states from the parameter's choices.
#include <cstring>

#include <aiRecord.h>
#include <aoRecord.h>
#include <biRecord.h>
#include <boRecord.h>
#include <epicsExport.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <mbbiRecord.h>
#include <mbboRecord.h>

#include "devAsynRecord.h"

using devAsyn::Binding;
using devAsyn::Record;
using devAsyn::Value;

namespace {

const int kStates = 16;
const size_t kStateText = 26; // ZRST...FFST, ZNAM, ONAM

// strncpy adds no terminator when the name fills the field, hence the explicit one: a name of 30
// characters keeps its first 25.
void copyName(char *field, const std::string &name)
{
    strncpy(field, name.c_str(), kStateText - 1);
    field[kStateText - 1] = '\0';
}

// The sixteen states of mbbi and mbbo lie one after the other in the record.
template <typename Rec> void setStates(Rec *prec, const std::vector<asynEnumChoice> &choices)
{
    // The first field of each group is indexed as an array of sixteen, which holds only while the
    // record type keeps each group contiguous and in state order.
    epicsUInt32 *values = &prec->zrvl;
    char(*names)[kStateText] = &prec->zrst;
    epicsEnum16 *severities = &prec->zrsv;
    bool defined = false;
    for (int i = 0; i < kStates; ++i) {
        if (static_cast<size_t>(i) < choices.size()) {
            values[i] = static_cast<epicsUInt32>(choices[i].value);
            copyName(names[i], choices[i].name);
            severities[i] = static_cast<epicsEnum16>(choices[i].severity);
            defined = true;
        } else {
            // Choices can change while the IOC runs, so unused slots are cleared: going from five
            // choices to three must not leave states 3 and 4 selectable.
            values[i] = 0;
            names[i][0] = '\0';
            severities[i] = 0;
        }
    }
    // An empty list leaves SDEF false, and stateOf and admitState then treat VAL as the raw value
    // itself.
    prec->sdef = defined;
}

// Only the position of a choice counts here, not its value: the first names state 0, the second
// state 1. Unlike setStates, a missing choice leaves the name from the database as it is.
template <typename Rec> void setNames(Rec *prec, const std::vector<asynEnumChoice> &choices)
{
    if (choices.size() > 0)
        copyName(prec->znam, choices[0].name);
    if (choices.size() > 1)
        copyName(prec->onam, choices[1].name);
}

// The state whose value is raw, or raw itself when the record defines none.
template <typename Rec> epicsEnum16 stateOf(Rec *prec, epicsUInt32 raw)
{
    if (!prec->sdef)
        return static_cast<epicsEnum16>(raw);
    const epicsUInt32 *values = &prec->zrvl;
    const char(*names)[kStateText] = &prec->zrst;
    // Unused slots hold value 0 too, so raw 0 matches a slot after the first only if that slot has
    // a name. With choices of values 1 and 2, raw 0 passes over the nameless slots 2 to 15 and
    // yields 65535.
    for (int i = 0; i < kStates; ++i)
        if (values[i] == raw && (raw != 0 || names[i][0] || i == 0))
            return static_cast<epicsEnum16>(i);
    return 65535; // the records' "no such state"
}

// Base's mbbo sends a state that has neither a name nor a value as raw value
// 0, which is the first entry: a write of an index past the choices would
// select that entry, with success. Such a state, or one past the sixteen, is
// refused; VAL and RVAL go back to what the record last showed.
bool admitState(dbCommon *p)
{
    mbboRecord *prec = reinterpret_cast<mbboRecord *>(p);
    if (!prec->sdef)
        return true; // no states: VAL is the raw value, the parameter judges it
    const epicsUInt32 *values = &prec->zrvl;
    const char(*names)[kStateText] = &prec->zrst;
    const epicsEnum16 state = prec->val;
    // The range test comes first because state indexes both arrays. With three choices, VAL 5
    // finds value 0 and no name and is refused, while a named state of value 0 passes.
    if (state < kStates && (values[state] != 0 || names[state][0] != '\0'))
        return true;
    prec->val = prec->mlst;
    prec->rval = prec->oraw;
    // On false, process() raises WRITE_ALARM and returns before take or write, so nothing reaches
    // the port.
    return false;
}

// Holds what the eight record types share; each init function adds its own give, take and choices.
// Output records need read as well, for their starting value and for the read-back after a write.
Binding binding(const char *dtyp, bool output)
{
    Binding b;
    b.dtyp = dtyp;
    b.output = output;
    b.paramTypes = {asynParamInt32};
    b.read = devAsyn::readInt32;
    b.write = devAsyn::writeInt32;
    return b;
}

// Input records: 0 convert RVAL, 2 leave VAL (failed, or under way).
long rawResult(int r) { return r == 0 ? 0 : 2; }

// ---- ai -------------------------------------------------------------------------
long initAi(aiRecord *prec)
{
    Binding b = binding("asynInt32", false);
    // Only RVAL is stored; the record computes VAL from it once readAi returns 0.
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<aiRecord *>(p)->rval = v.i32; };
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
long readAi(aiRecord *prec) { return rawResult(devAsyn::recordOf(prec)->process()); }
// The record calls this when its linear conversion settings change; there is nothing to recompute
// here, so ESLO and EOFF stay as set.
long linconv(void *, int) { return 0; }

// ---- ao -------------------------------------------------------------------------
long initAo(aoRecord *prec)
{
    Binding b = binding("asynInt32", true);
    // The record has already converted its output value into RVAL when writeAo runs, so the raw
    // value is what goes to the port.
    b.take = [](dbCommon *p, Value &v) { v.i32 = reinterpret_cast<aoRecord *>(p)->rval; };
    b.give = [](dbCommon *p, const Value &v) {
        aoRecord *ao = reinterpret_cast<aoRecord *>(p);
        ao->rval = v.i32;
        ao->val = ao->oval = v.i32;
    };
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    // readBack is set only when attach() bound the record and its first read succeeded. Otherwise
    // 2 tells the record to skip the conversion, so VAL keeps what the database gave it.
    if (!initial.readBack)
        return 2;
    prec->rval = initial.i32;
    return 0; // the record converts RVAL into VAL
}
long writeAo(aoRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

// ---- longin / longout -------------------------------------------------------------
long initLongin(longinRecord *prec)
{
    Binding b = binding("asynInt32", false);
    // This record type has no raw value, so VAL is set directly and readLongin needs no "do not
    // convert" result.
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<longinRecord *>(p)->val = v.i32; };
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
long readLongin(longinRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

long initLongout(longoutRecord *prec)
{
    Binding b = binding("asynInt32", true);
    b.take = [](dbCommon *p, Value &v) { v.i32 = reinterpret_cast<longoutRecord *>(p)->val; };
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<longoutRecord *>(p)->val = v.i32; };
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    // With no conversion step to do it, VAL is filled and UDF cleared here; without a value from
    // the port both stay as they were.
    if (initial.readBack) {
        prec->val = initial.i32;
        prec->udf = FALSE;
    }
    return 0;
}
long writeLongout(longoutRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

// ---- bi / bo ----------------------------------------------------------------------
long initBi(biRecord *prec)
{
    Binding b = binding("asynInt32", false);
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<biRecord *>(p)->rval = static_cast<epicsUInt32>(v.i32); };
    b.choices = [](dbCommon *p, const std::vector<asynEnumChoice> &c) { setNames(reinterpret_cast<biRecord *>(p), c); };
    // attach() asks for one choice more than this, so a parameter with three or more gets a
    // warning and the record shows the first two.
    b.maxChoices = 2;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
long readBi(biRecord *prec) { return rawResult(devAsyn::recordOf(prec)->process()); }

long initBo(boRecord *prec)
{
    Binding b = binding("asynInt32", true);
    b.take = [](dbCommon *p, Value &v) { v.i32 = static_cast<epicsInt32>(reinterpret_cast<boRecord *>(p)->rval); };
    b.give = [](dbCommon *p, const Value &v) {
        boRecord *bo = reinterpret_cast<boRecord *>(p);
        bo->rval = static_cast<epicsUInt32>(v.i32);
        // A read-back or followed value arrives outside the record's own conversion, so VAL is
        // derived here: parameter value 7 gives RVAL 7 and VAL 1.
        bo->val = v.i32 != 0;
    };
    b.choices = [](dbCommon *p, const std::vector<asynEnumChoice> &c) { setNames(reinterpret_cast<boRecord *>(p), c); };
    b.maxChoices = 2;
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    // Without a value from the port, RVAL must not be turned into VAL.
    if (!initial.readBack)
        return 2;
    prec->rval = static_cast<epicsUInt32>(initial.i32);
    return 0;
}
long writeBo(boRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

// ---- mbbi / mbbo --------------------------------------------------------------------
long initMbbi(mbbiRecord *prec)
{
    Binding b = binding("asynInt32", false);
    // The record looks RVAL up among the states that setStates filled, so give does not choose a
    // state itself.
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<mbbiRecord *>(p)->rval = static_cast<epicsUInt32>(v.i32); };
    b.choices = [](dbCommon *p, const std::vector<asynEnumChoice> &c) { setStates(reinterpret_cast<mbbiRecord *>(p), c); };
    b.maxChoices = kStates;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
long readMbbi(mbbiRecord *prec) { return rawResult(devAsyn::recordOf(prec)->process()); }

long initMbbo(mbboRecord *prec)
{
    Binding b = binding("asynInt32", true);
    // The record has already replaced the state index in VAL by that state's value in RVAL, and
    // the port receives the value.
    b.take = [](dbCommon *p, Value &v) { v.i32 = static_cast<epicsInt32>(reinterpret_cast<mbboRecord *>(p)->rval); };
    b.give = [](dbCommon *p, const Value &v) {
        mbboRecord *mbbo = reinterpret_cast<mbboRecord *>(p);
        mbbo->rval = static_cast<epicsUInt32>(v.i32);
        epicsEnum16 state = stateOf(mbbo, mbbo->rval);
        // A value that matches no state leaves VAL alone: with states 0, 1 and 2, a parameter
        // value of 9 shows in RVAL while VAL keeps the last known state.
        if (state != 65535)
            mbbo->val = state;
    };
    b.choices = [](dbCommon *p, const std::vector<asynEnumChoice> &c) { setStates(reinterpret_cast<mbboRecord *>(p), c); };
    b.maxChoices = kStates;
    // process() calls this before take, so a refused VAL is put back before RVAL could be sent.
    b.admit = admitState;
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    if (!initial.readBack)
        return 2;
    prec->rval = static_cast<epicsUInt32>(initial.i32);
    return 0; // the record finds the state of RVAL
}
// A result of 1 means the write is queued; the record completes when the request's callback
// processes it again.
long writeMbbo(mbboRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

using devAsyn::dsetEntry;
using devAsyn::Dset5;
using devAsyn::Dset6;

// The leading number counts the entries after it, in the order base expects: report, init,
// init_record, get_ioint_info, read or write. Only ai and ao have the sixth, for linear
// conversion.
Dset6 devAiAsynInt32 = {6, nullptr, nullptr, dsetEntry(initAi), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readAi), dsetEntry(linconv)};
Dset6 devAoAsynInt32 = {6, nullptr, nullptr, dsetEntry(initAo), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeAo), dsetEntry(linconv)};
Dset5 devLiAsynInt32 = {5, nullptr, nullptr, dsetEntry(initLongin), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readLongin)};
Dset5 devLoAsynInt32 = {5, nullptr, nullptr, dsetEntry(initLongout), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeLongout)};
Dset5 devBiAsynInt32 = {5, nullptr, nullptr, dsetEntry(initBi), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readBi)};
Dset5 devBoAsynInt32 = {5, nullptr, nullptr, dsetEntry(initBo), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeBo)};
Dset5 devMbbiAsynInt32 = {5, nullptr, nullptr, dsetEntry(initMbbi), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readMbbi)};
Dset5 devMbboAsynInt32 = {5, nullptr, nullptr, dsetEntry(initMbbo), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeMbbo)};

} // namespace

extern "C" {
// Exporting makes each table findable by name, so these names must match the device() entries in
// the database definition.
epicsExportAddress(dset, devAiAsynInt32);
epicsExportAddress(dset, devAoAsynInt32);
epicsExportAddress(dset, devLiAsynInt32);
epicsExportAddress(dset, devLoAsynInt32);
epicsExportAddress(dset, devBiAsynInt32);
epicsExportAddress(dset, devBoAsynInt32);
epicsExportAddress(dset, devMbbiAsynInt32);
epicsExportAddress(dset, devMbboAsynInt32);
}
