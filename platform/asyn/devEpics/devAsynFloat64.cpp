// DTYP "asynFloat64": ai and ao on a Float64 parameter, through VAL (ao: OVAL,
// after the record's drive limits and rate of change).
#include <aiRecord.h>
#include <aoRecord.h>
#include <epicsExport.h>

#include "devAsynRecord.h"

using devAsyn::Binding;
using devAsyn::Record;
using devAsyn::Value;

namespace {

// Sets what ai and ao share; initAi and initAo then add the functions that move a Value to or from
// their own fields.
Binding binding(bool output)
{
    Binding b;
    b.dtyp = "asynFloat64";
    b.output = output;
    b.paramTypes = {asynParamFloat64};
    b.read = devAsyn::readFloat64;
    b.write = devAsyn::writeFloat64;
    return b;
}

long initAi(aiRecord *prec)
{
    Binding b = binding(false);
    b.give = [](dbCommon *p, const Value &v) { reinterpret_cast<aiRecord *>(p)->val = v.f64; };
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, b, nullptr);
    return 0;
}
long readAi(aiRecord *prec)
{
    // The result is not needed: on a failure process() has raised the alarm itself and left VAL as
    // it was.
    devAsyn::recordOf(prec)->process();
    return 2; // VAL is set, never converted
}

long initAo(aoRecord *prec)
{
    Binding b = binding(true);
    b.take = [](dbCommon *p, Value &v) { v.f64 = reinterpret_cast<aoRecord *>(p)->oval; };
    b.give = [](dbCommon *p, const Value &v) {
        aoRecord *ao = reinterpret_cast<aoRecord *>(p);
        ao->val = ao->oval = v.f64;
    };
    Value initial;
    Record::attach(reinterpret_cast<dbCommon *>(prec), &prec->out, b, &initial);
    // Without a value from the port, VAL and UDF stay as the database set them.
    if (initial.readBack) {
        prec->val = initial.f64;
        prec->udf = FALSE;
    }
    // 2 keeps the record from deriving VAL from RVAL, which would overwrite the value just read.
    return 2;
}
// A result of 1, a request under way, is no error to the record.
long writeAo(aoRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }
long linconv(void *, int) { return 0; }

using devAsyn::dsetEntry;
using devAsyn::Dset6;

// The leading 6 counts the entries after it; the two nulls are the unused report and init.
Dset6 devAiAsynFloat64 = {6, nullptr, nullptr, dsetEntry(initAi), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readAi), dsetEntry(linconv)};
Dset6 devAoAsynFloat64 = {6, nullptr, nullptr, dsetEntry(initAo), dsetEntry(devAsyn::ioIntInfo), dsetEntry(writeAo), dsetEntry(linconv)};

} // namespace

extern "C" {
epicsExportAddress(dset, devAiAsynFloat64);
epicsExportAddress(dset, devAoAsynFloat64);
}
