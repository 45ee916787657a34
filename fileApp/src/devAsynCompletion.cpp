// DTYP "asynInt32Wait" for bo: processing completes when an Int32 parameter
// reads 0, so that a client's put with completion (caput -c, pvput) returns when
// the work it started has ended. It writes nothing: the record that starts the
// work (a bo on the same parameter) forward-links to it, and a put's completion
// waits for the records its processing reaches. The starting record itself
// never waits, so a put of 0 that stops the work reaches the port at once
// (a record that waited itself would hold a later put until it completed).
// The parameter's status when it reads 0 is the outcome: anything but success
// leaves the record in WRITE/MAJOR alarm.
//
// As base's asynchronous device support does: the first processing sets PACT
// and returns; the parameter's callback asks for a second processing, which
// completes the record.
#include <atomic>
#include <memory>
#include <string>

#include <alarm.h>
#include <boRecord.h>
#include <callback.h>
#include <dbAccess.h>
#include <devSup.h>
#include <epicsExport.h>
#include <recGbl.h>

#include "asynClient.h"
#include "asynPortDriver.h"
#include "devAsynLink.h"

namespace {

struct Completion {
    boRecord *prec = nullptr;
    std::unique_ptr<asynParamClient> client;
    epicsCallback callback{};
    // Idle -> Armed (parameter read 1) -> Done (parameter back to 0) -> Idle
    // (second processing). The parameter's callback and the record's
    // processing race only on Armed -> Done, decided by one exchange.
    enum State { Idle, Armed, Done };
    std::atomic<int> state{Idle};
    std::atomic<bool> failed{false};
};

void onValue(Completion *c, const asynParamValue &v)
{
    if (v.i32 != 0)
        return;
    int armed = Completion::Armed;
    if (c->state.compare_exchange_strong(armed, Completion::Done)) {
        c->failed = v.status != asynSuccess;
        callbackRequestProcessCallback(&c->callback, priorityMedium, c->prec);
    }
}

long initRecord(void *record)
{
    boRecord *prec = static_cast<boRecord *>(record);
    devAsyn::Link link;
    std::string error;
    std::unique_ptr<Completion> c(new Completion);
    c->prec = prec;
    if (prec->out.type != INST_IO || !devAsyn::parseLink(prec->out.value.instio.string, &link, &error) ||
        !(c->client = asynParamClient::connect(link.port.c_str(), link.drvInfo.c_str(), &error))) {
        printf("%s: asynInt32Wait: %s\n", prec->name, error.empty() ? "needs an INST_IO link" : error.c_str());
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        prec->dpvt = nullptr;
        return 0;
    }
    if (c->client->type() != asynParamInt32) {
        printf("%s: asynInt32Wait: %s is no Int32 parameter\n", prec->name, link.drvInfo.c_str());
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        prec->dpvt = nullptr;
        return 0;
    }
    Completion *raw = c.get();
    c->client->subscribeValue([raw](const asynParamValue &v) { onValue(raw, v); });
    prec->dpvt = c.release();
    return 0;
}

long writeBo(boRecord *prec)
{
    Completion *c = static_cast<Completion *>(prec->dpvt);
    if (!c) {
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        return -1;
    }
    if (prec->pact) {
        // The second processing: the work has ended.
        if (c->failed)
            recGblSetSevr(prec, WRITE_ALARM, MAJOR_ALARM);
        c->state = Completion::Idle;
        return 0;
    }
    c->failed = false;
    c->state = Completion::Armed;
    // The work may have ended already (before the callback could see it armed).
    epicsInt32 value = 1;
    asynStatus status = asynSuccess;
    if (c->client->readInt32(&value) == asynSuccess && value == 0) {
        int armed = Completion::Armed;
        if (c->state.compare_exchange_strong(armed, Completion::Idle)) {
            c->client->port()->getParamStatus(c->client->reason(), &status);
            if (status != asynSuccess)
                recGblSetSevr(prec, WRITE_ALARM, MAJOR_ALARM);
            return 0;
        }
    }
    prec->pact = 1;
    return 0;
}

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_bo;
} devBoAsynInt32Wait = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(initRecord), nullptr,
                              reinterpret_cast<DEVSUPFUN>(writeBo)};

} // namespace

extern "C" {
epicsExportAddress(dset, devBoAsynInt32Wait);
}
