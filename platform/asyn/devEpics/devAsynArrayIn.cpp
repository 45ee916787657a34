// DTYP "asynInt8ArrayIn", "asynInt16ArrayIn", "asynInt32ArrayIn",
// "asynFloat32ArrayIn", "asynFloat64ArrayIn": waveform records reading an
// array. FTVL must have the interface's element size. On a port that cannot
// block the values go straight from the port into the record's buffer, at most
// NELM of them (the port converts and cuts); on one that can, they wait in a
// buffer of the record's own size until the record processes.
#include <cstring>

#include <epicsExport.h>
#include <menuFtype.h>
#include <waveformRecord.h>

#include "devAsynRecord.h"

using devAsyn::Binding;
using devAsyn::Record;
using devAsyn::Value;

namespace {

// Ties one DTYP to the port's array type, the bytes per element and the two FTVL choices with that
// element layout; initArray checks them and copies type and size into the Record.
struct ArrayKind {
    const char *dtyp;
    asynParamType type;
    size_t size;
    menuFtype ftvl[2];
};

const ArrayKind kInt8 = {"asynInt8ArrayIn", asynParamInt8Array, 1, {menuFtypeCHAR, menuFtypeUCHAR}};
const ArrayKind kInt16 = {"asynInt16ArrayIn", asynParamInt16Array, 2, {menuFtypeSHORT, menuFtypeUSHORT}};
const ArrayKind kInt32 = {"asynInt32ArrayIn", asynParamInt32Array, 4, {menuFtypeLONG, menuFtypeULONG}};
const ArrayKind kFloat32 = {"asynFloat32ArrayIn", asynParamFloat32Array, 4, {menuFtypeFLOAT, menuFtypeFLOAT}};
const ArrayKind kFloat64 = {"asynFloat64ArrayIn", asynParamFloat64Array, 8, {menuFtypeDOUBLE, menuFtypeDOUBLE}};

// Port side: into the record's buffer (port cannot block, record locked) or
// into the waiting buffer (request thread).
asynStatus readArray(asynParamClient &client, dbCommon *prec, Value &v)
{
    Record *record = devAsyn::recordOf(prec);
    size_t nIn = 0;
    asynStatus status;
    // process() reads a port that cannot block while it holds the record lock, so bptr is filled
    // here without a further lock.
    if (record->arrayDirect) {
        status = client.readArray(record->arrayType, reinterpret_cast<waveformRecord *>(prec)->bptr,
                                  record->arrayElements, &nIn);
    } else {
        // Record::onArray fills this same buffer from the publishing thread, so data and
        // arrayCount must change together under arrayMutex.
        std::lock_guard<std::mutex> guard(record->arrayMutex);
        status = client.readArray(record->arrayType, record->arrayBuffer.data(), record->arrayElements, &nIn);
        record->arrayCount = status == asynSuccess ? std::min(nIn, record->arrayElements) : 0;
    }
    // The count travels in i64, cut to NELM: 250 elements reported for a record of 100 give 100,
    // so NORD cannot pass the buffer's end.
    v.i64 = static_cast<epicsInt64>(std::min(nIn, record->arrayElements));
    v.time = client.user()->timestamp;
    v.alarmStatus = client.user()->alarmStatus;
    v.alarmSeverity = client.user()->alarmSeverity;
    return status;
}

void giveArray(dbCommon *prec, const Value &v)
{
    waveformRecord *wf = reinterpret_cast<waveformRecord *>(prec);
    Record *record = devAsyn::recordOf(prec);
    if (record->arrayDirect) {
        wf->nord = static_cast<epicsUInt32>(v.i64);
        return;
    }
    std::lock_guard<std::mutex> guard(record->arrayMutex);
    // The count comes from arrayCount, not from v, because a newer array may have replaced the
    // buffer since v was made. 100 Int16 elements copy 200 bytes.
    memcpy(wf->bptr, record->arrayBuffer.data(), record->arrayCount * record->elementSize);
    wf->nord = static_cast<epicsUInt32>(record->arrayCount);
}

long initArray(waveformRecord *prec, const ArrayKind &kind)
{
    Binding b;
    b.dtyp = kind.dtyp;
    b.output = false;
    // The parameter may have another array type than the DTYP, since readArray asks the port for
    // kind.type.
    b.paramTypes = {asynParamInt8Array, asynParamInt16Array, asynParamInt32Array, asynParamFloat32Array,
                    asynParamFloat64Array, asynParamGenericPointer};
    b.read = readArray;
    b.give = giveArray;
    dbCommon *common = reinterpret_cast<dbCommon *>(prec);
    if (prec->ftvl != kind.ftvl[0] && prec->ftvl != kind.ftvl[1]) {
        Record::complain(common, kind.dtyp, "the waveform's FTVL does not have this interface's element type");
        // With no type left to match, attach() fails and the record stays without a client, so
        // process() raises LINK_ALARM and no elements of the wrong size are stored.
        b.paramTypes.clear();
    }
    // attach() returns a Record even when binding fails, so the fields below can be set unchecked;
    // only client() may be null.
    Record *record = Record::attach(common, &prec->inp, b, nullptr);
    // Record::ioIntInfo subscribes to arrays only when arrayType is set, so this must come before
    // I/O Intr scanning starts.
    record->arrayType = kind.type;
    record->elementSize = kind.size;
    record->arrayElements = prec->nelm;
    record->arrayDirect = record->client() && !record->client()->canBlock();
    // Sized for the full NELM at once, so copies cut to arrayElements fit: 1000 Float64 elements
    // take 8000 bytes.
    if (record->client() && !record->arrayDirect)
        record->arrayBuffer.resize(prec->nelm * kind.size);
    return 0;
}

long initInt8(waveformRecord *prec) { return initArray(prec, kInt8); }
long initInt16(waveformRecord *prec) { return initArray(prec, kInt16); }
long initInt32(waveformRecord *prec) { return initArray(prec, kInt32); }
long initFloat32(waveformRecord *prec) { return initArray(prec, kFloat32); }
long initFloat64(waveformRecord *prec) { return initArray(prec, kFloat64); }
// process() gives 1 while a request is under way; that is no error, so it becomes 0 and PACT marks
// the record busy.
long readWaveform(waveformRecord *prec) { return devAsyn::recordOf(prec)->process() < 0 ? -1 : 0; }

using devAsyn::dsetEntry;
using devAsyn::Dset5;

Dset5 devWfAsynInt8ArrayIn = {5, nullptr, nullptr, dsetEntry(initInt8), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readWaveform)};
Dset5 devWfAsynInt16ArrayIn = {5, nullptr, nullptr, dsetEntry(initInt16), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readWaveform)};
Dset5 devWfAsynInt32ArrayIn = {5, nullptr, nullptr, dsetEntry(initInt32), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readWaveform)};
Dset5 devWfAsynFloat32ArrayIn = {5, nullptr, nullptr, dsetEntry(initFloat32), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readWaveform)};
Dset5 devWfAsynFloat64ArrayIn = {5, nullptr, nullptr, dsetEntry(initFloat64), dsetEntry(devAsyn::ioIntInfo), dsetEntry(readWaveform)};

} // namespace

extern "C" {
epicsExportAddress(dset, devWfAsynInt8ArrayIn);
epicsExportAddress(dset, devWfAsynInt16ArrayIn);
epicsExportAddress(dset, devWfAsynInt32ArrayIn);
epicsExportAddress(dset, devWfAsynFloat32ArrayIn);
epicsExportAddress(dset, devWfAsynFloat64ArrayIn);
}
