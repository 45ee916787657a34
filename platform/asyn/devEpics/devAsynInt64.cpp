// DTYP "asynInt64": int64in, int64out, and ai/ao (VAL itself: a 64-bit value
// does not fit the records' 32-bit raw value, so no conversion is applied).
#include <cmath>

#include <aiRecord.h>
#include <aoRecord.h>
#include <epicsExport.h>
#include <int64inRecord.h>
#include <int64outRecord.h>

#include "devAsynRecord.h"

using devAsyn::Binding;
using devAsyn::Record;
using devAsyn::Value;

namespace {

// Shared by the four record types; their init functions add take and give, which hold the
// differences between a 64-bit VAL and a double.
Binding binding(bool output)
{
    Binding b;
    b.dtyp = "asynInt64";
    b.output = output;
    b.paramTypes = {asynParamInt64};
    b.read = devAsyn::readInt64;
    b.write = devAsyn::writeInt64;
    return b;
}

// Rounds to the nearest integer, halves away from zero (2.5 gives 3, -2.5 gives -3), and saturates
// at the ends of the range.
epicsInt64 toInt64(double value)
{
    // NaN is the one value unequal to itself; it becomes 0, since llround has no defined result
    // for it.
    if (!(value == value))
        return 0;
    // The bound is the last double below 2^63. Larger values must not reach llround, whose result
    // is unspecified when it does not fit.
    if (value >= 9.2233720368547748e18)
        return INT64_MAX;
    // This bound is -2^63, which a double holds exactly.
    if (value <= -9.2233720368547758e18)
        return INT64_MIN;
    return static_cast<epicsInt64>(std::llround(value));
}

long initInt64in(int64inRecord *prec)
{
    Binding b = binding(false);
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<int64inRecord *>(p)->val = v.i64; };
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
// A request under way (1) is reported as 0, like success.
long readInt64in(int64inRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

long initInt64out(int64outRecord *prec)
{
    Binding b = binding(true);
    b.take = [](dbCommon *p, Value &v) { v.i64 = reinterpret_cast<int64outRecord *>(p)->val; };
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<int64outRecord *>(p)->val = v.i64; };
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    // The record starts from the port's value and counts as defined; otherwise VAL and UDF stay
    // untouched.
    if (initial.readBack) {
        prec->val = initial.i64;
        prec->udf = FALSE;
    }
    return 0;
}
long writeInt64out(int64outRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

long initAi(aiRecord *prec)
{
    Binding b = binding(false);
    // A double holds integers exactly up to 2^53; beyond that VAL is rounded, so 9007199254740993
    // shows as 9007199254740992.
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<aiRecord *>(p)->val = static_cast<double>(v.i64); };
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
long readAi(aiRecord *prec)
{
    // A failure needs no handling here: process() has raised the alarm and VAL is unchanged.
    devAsyn::recordOf(prec)->process();
    return 2; // VAL is set, never converted
}

long initAo(aoRecord *prec)
{
    Binding b = binding(true);
    // OVAL may have a fraction or lie outside the 64-bit range, hence toInt64 instead of a plain
    // cast.
    b.take = [](dbCommon *p, Value &v) { v.i64 = toInt64(reinterpret_cast<aoRecord *>(p)->oval); };
    b.give = [](dbCommon *p, const Value &v) {
        aoRecord *ao = reinterpret_cast<aoRecord *>(p);
        ao->val = ao->oval = static_cast<double>(v.i64);
    };
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    if (initial.readBack) {
        prec->val = static_cast<double>(initial.i64);
        prec->udf = FALSE;
    }
    // 2 stops the record from overwriting VAL with a converted RVAL, which this support does not
    // use.
    return 2;
}
long writeAo(aoRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }
long linconv(void *, int) { return 0; }

using devAsyn::dsetEntry;
using devAsyn::Dset5;
using devAsyn::Dset6;

// The int64 records take five entries; ai and ao below need linconv as a sixth.
Dset5 devInt64inAsynInt64 = {5, nullptr, nullptr, dsetEntry(initInt64in), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readInt64in)};
Dset5 devInt64outAsynInt64 = {5, nullptr, nullptr, dsetEntry(initInt64out), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeInt64out)};
Dset6 devAiAsynInt64 = {6, nullptr, nullptr, dsetEntry(initAi), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readAi), dsetEntry(linconv)};
Dset6 devAoAsynInt64 = {6, nullptr, nullptr, dsetEntry(initAo), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeAo), dsetEntry(linconv)};

} // namespace

extern "C" {
epicsExportAddress(dset, devInt64inAsynInt64);
epicsExportAddress(dset, devInt64outAsynInt64);
epicsExportAddress(dset, devAiAsynInt64);
epicsExportAddress(dset, devAoAsynInt64);
}
