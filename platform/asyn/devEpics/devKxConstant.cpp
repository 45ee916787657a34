// DTYP "kxConstant" (bo, mbbo, longout, ao, stringout): a setting the camera
// or the driver does not have, kept for clients that expect the name. The
// value the database gives the record is the only one: a put of it succeeds,
// a put of another is refused with WRITE/INVALID alarm and the record goes
// back to that value (nothing else happens either way).
#include <cstring>
#include <string>

#include <alarm.h>
#include <aoRecord.h>
#include <boRecord.h>
#include <epicsExport.h>
#include <longoutRecord.h>
#include <mbboRecord.h>
#include <recGbl.h>
#include <stringoutRecord.h>

#include "devAsynRecord.h"

namespace {

// The record's value at init_record. Records are never deleted while the IOC
// runs; neither is this.
struct Held {
    double number = 0;
    std::string text;
};

Held *held(void *prec) { return static_cast<Held *>(static_cast<dbCommon *>(prec)->dpvt); }

long refuse(dbCommon *prec)
{
    recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
    return -1;
}

long initBo(boRecord *prec)
{
    prec->dpvt = new Held{static_cast<double>(prec->val), {}};
    return 2; // VAL as the database gives it
}
long writeBo(boRecord *prec)
{
    if (prec->val == static_cast<epicsEnum16>(held(prec)->number))
        return 0;
    prec->val = static_cast<epicsEnum16>(held(prec)->number);
    return refuse(reinterpret_cast<dbCommon *>(prec));
}

long initMbbo(mbboRecord *prec)
{
    prec->dpvt = new Held{static_cast<double>(prec->val), {}};
    return 2;
}
long writeMbbo(mbboRecord *prec)
{
    if (prec->val == static_cast<epicsEnum16>(held(prec)->number))
        return 0;
    prec->val = static_cast<epicsEnum16>(held(prec)->number);
    return refuse(reinterpret_cast<dbCommon *>(prec));
}

long initLongout(longoutRecord *prec)
{
    prec->dpvt = new Held{static_cast<double>(prec->val), {}};
    return 0;
}
long writeLongout(longoutRecord *prec)
{
    if (prec->val == static_cast<epicsInt32>(held(prec)->number))
        return 0;
    prec->val = static_cast<epicsInt32>(held(prec)->number);
    return refuse(reinterpret_cast<dbCommon *>(prec));
}

long initAo(aoRecord *prec)
{
    prec->dpvt = new Held{prec->val, {}};
    return 2;
}
long writeAo(aoRecord *prec)
{
    if (prec->oval == held(prec)->number)
        return 0;
    prec->val = prec->oval = held(prec)->number;
    return refuse(reinterpret_cast<dbCommon *>(prec));
}
long linconv(void *, int) { return 0; }

long initStringout(stringoutRecord *prec)
{
    prec->dpvt = new Held{0, prec->val};
    return 0;
}
long writeStringout(stringoutRecord *prec)
{
    const std::string &text = held(prec)->text;
    if (text == prec->val)
        return 0;
    strncpy(prec->val, text.c_str(), sizeof prec->val - 1);
    prec->val[sizeof prec->val - 1] = '\0';
    return refuse(reinterpret_cast<dbCommon *>(prec));
}

using devAsyn::dsetEntry;
using devAsyn::Dset5;
using devAsyn::Dset6;

Dset5 devBoKxConstant = {5, nullptr, nullptr, dsetEntry(initBo), nullptr, dsetEntry(writeBo)};
Dset5 devMbboKxConstant = {5, nullptr, nullptr, dsetEntry(initMbbo), nullptr, dsetEntry(writeMbbo)};
Dset5 devLoKxConstant = {5, nullptr, nullptr, dsetEntry(initLongout), nullptr, dsetEntry(writeLongout)};
Dset6 devAoKxConstant = {6, nullptr, nullptr, dsetEntry(initAo), nullptr, dsetEntry(writeAo), dsetEntry(linconv)};
Dset5 devSoKxConstant = {5, nullptr, nullptr, dsetEntry(initStringout), nullptr, dsetEntry(writeStringout)};

} // namespace

extern "C" {
epicsExportAddress(dset, devBoKxConstant);
epicsExportAddress(dset, devMbboKxConstant);
epicsExportAddress(dset, devLoKxConstant);
epicsExportAddress(dset, devAoKxConstant);
epicsExportAddress(dset, devSoKxConstant);
}
