// Connection, asynchronous processing, interrupts, follow-ups and choices of
// records bound to port parameters.
#include "devAsynRecord.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include <alarm.h>
#include <asLib.h>
#include <dbAccess.h>
#include <dbEvent.h>
#include <dbStaticLib.h>
#include <errlog.h>
#include <initHooks.h>
#include <menuScan.h>
#include <recGbl.h>

#include "asynPortDriver.h"
#include "devAsynLink.h"

namespace devAsyn {

namespace {

const char *typeName(asynParamType type) { return asynParamTypeName(type); }

// The record's info tag `name`, or "" when it has none.
std::string infoText(dbCommon *prec, const char *name)
{
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    std::string text;
    if (dbFindRecord(&entry, prec->name) == 0 && dbFindInfo(&entry, name) == 0) {
        const char *value = dbGetInfoString(&entry);
        text = value ? value : "";
    }
    dbFinishEntry(&entry);
    return text;
}

bool infoIsOne(dbCommon *prec, const char *name) { return infoText(prec, name) == "1"; }

// Input records show the driver's values only. A put to one would stay in
// VAL until the next value arrives (an I/O Intr record is not processed by a
// put), so they join an access security group that grants reads only. Access
// security is the one check both servers make before a put (base's Channel
// Access server and qsrv); it needs a loaded configuration that defines the
// group, which is checked once it is loaded.
const char kReadOnlyGroup[] = "KX_READONLY";
std::atomic<int> gReadOnlyRecords{0};
dbCommon *gReadOnlyExample = nullptr; // IOC init thread only

void checkReadOnlyGroup(initHookState state)
{
    // The configuration is read by iocInit just before the scan tasks start.
    if (state != initHookAfterScanInit || gReadOnlyRecords == 0 || !gReadOnlyExample)
        return;
    const ASGMEMBER *member = static_cast<const ASGMEMBER *>(gReadOnlyExample->asp);
    if (!asActive)
        errlogPrintf("devAsyn: access security is off: %d read-back records (ASG %s) accept puts; load an "
                     "access security file that defines ASG(%s) with asSetFilename before iocInit\n",
                     gReadOnlyRecords.load(), kReadOnlyGroup, kReadOnlyGroup);
    else if (!member || !member->pasg || strcmp(member->pasg->name, kReadOnlyGroup) != 0)
        errlogPrintf("devAsyn: the access security file defines no ASG(%s): %d read-back records are in "
                     "DEFAULT and accept the puts it allows\n",
                     kReadOnlyGroup, gReadOnlyRecords.load());
}

void joinReadOnlyGroup(dbCommon *prec)
{
    // A group the database gives the record is the site's choice.
    if (prec->asg[0] != '\0' && strcmp(prec->asg, "DEFAULT") != 0)
        return;
    strncpy(prec->asg, kReadOnlyGroup, sizeof prec->asg - 1);
    prec->asg[sizeof prec->asg - 1] = '\0';
    if (gReadOnlyRecords++ == 0) {
        gReadOnlyExample = prec;
        initHookRegister(checkReadOnlyGroup);
    }
}

// Copies the fields of all scalar types whatever the parameter's type is; the binding's give picks
// the one it needs. readBack marks the value as coming from the parameter.
Value fromUpdate(const asynParamValue &update)
{
    Value v;
    v.status = update.status;
    v.i32 = update.i32;
    v.i64 = update.i64;
    v.f64 = update.f64;
    v.text = update.octet;
    v.time = update.timeStamp;
    v.readBack = true;
    return v;
}

} // namespace

void Record::complain(dbCommon *prec, const char *dtyp, const std::string &why)
{
    errlogPrintf("%s (DTYP %s): %s\n", prec->name, dtyp, why.c_str());
}

// Maps a port status to an alarm of INVALID severity. recGblSetSevr replaces a pending alarm only
// by a more severe one, so the first INVALID alarm of a processing stands. output matters just for
// the default case, which tells write from read failures.
void Record::raise(dbCommon *prec, asynStatus status, bool output)
{
    switch (status) {
    case asynSuccess: return;
    case asynDisconnected: recGblSetSevr(prec, COMM_ALARM, INVALID_ALARM); return;
    case asynTimeout: recGblSetSevr(prec, TIMEOUT_ALARM, INVALID_ALARM); return;
    case asynParamUndefined: recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM); return;
    default: recGblSetSevr(prec, output ? WRITE_ALARM : READ_ALARM, INVALID_ALARM); return;
    }
}

Record::Record(dbCommon *prec, const Binding &binding) : mRec(prec), mBinding(binding)
{
    callbackSetCallback(choicesUp, &mChoicesCb);
    callbackSetUser(this, &mChoicesCb);
    scanIoInit(&mIoScan);
}

Record *Record::attach(dbCommon *prec, DBLINK *plink, const Binding &binding, Value *initial)
{
    // Records are never deleted while the IOC runs; neither is this.
    Record *self = new Record(prec, binding);
    prec->dpvt = self;
    if (!binding.output)
        joinReadOnlyGroup(prec);
    auto fail = [&](const std::string &why) {
        complain(prec, binding.dtyp, why);
        prec->stat = LINK_ALARM;
        prec->sevr = INVALID_ALARM;
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        return self;
    };

    if (plink->type != INST_IO)
        return fail("the link must be of the form @asyn(PORT[,ADDR[,TIMEOUT]])PARAMETER");
    Link link;
    std::string error;
    if (!parseLink(plink->value.instio.string, &link, &error))
        return fail(error);
    std::unique_ptr<asynParamClient> client =
        asynParamClient::connect(link.port.c_str(), link.drvInfo.c_str(), &error);
    if (!client)
        return fail(error);
    const std::vector<asynParamType> &types = binding.paramTypes;
    if (std::find(types.begin(), types.end(), client->type()) == types.end())
        return fail("parameter " + link.drvInfo + " of port " + link.port + " is " + typeName(client->type()) +
                    ", which " + binding.dtyp + " cannot serve");
    client->user()->timeout = link.timeout;
    self->mBatch = IntrBatch::of(client->port());
    self->mBatch->reserve();
    self->mClient = std::move(client);
    asynParamClient &c = *self->mClient;

    if (binding.output) {
        self->mFollowing = infoIsOne(prec, "asyn:READBACK");
        // The record starts from what the port holds: no write at iocInit.
        if (initial && binding.read) {
            initial->status = binding.read(c, prec, *initial);
            initial->readBack = initial->status == asynSuccess;
        }
        if (self->mFollowing)
            c.subscribeValue([self](const asynParamValue &update) { self->onValue(update); });
    }
    const std::string waitUntil = binding.output ? "" : infoText(prec, "asyn:WAIT_UNTIL");
    if (!waitUntil.empty()) {
        char *end = nullptr;
        const long target = strtol(waitUntil.c_str(), &end, 10);
        if (*end != '\0' || c.type() != asynParamInt32 || target < INT32_MIN || target > INT32_MAX) {
            self->mClient.reset();
            return fail("info asyn:WAIT_UNTIL \"" + waitUntil + "\" needs an integer and an Int32 parameter");
        }
        self->mWaits = true;
        self->mWaitUntil = static_cast<epicsInt32>(target);
        c.subscribeValue([self](const asynParamValue &update) { self->onWaitValue(update); });
    }
    if (binding.choices) {
        std::vector<asynEnumChoice> choices;
        // One more than the record holds, to know when there are too many.
        if (c.readEnum(&choices, binding.maxChoices + 1) == asynSuccess)
            self->applyChoices(std::move(choices));
        c.subscribeEnum([self](const std::vector<asynEnumChoice> &choices) { self->onChoices(choices); });
    }
    return self;
}

long Record::ioIntInfo(int cmd, IOSCANPVT *ppvt)
{
    if (!mClient) {
        // Not bound to anything: it would never be scanned.
        *ppvt = nullptr;
        return -1;
    }
    // Base passes 0 when the record joins the I/O Intr list and 1 when it leaves.
    bool on = cmd == 0;
    if (on && !mIntrOn.exchange(true)) {
        if (mBinding.output) {
            // An output record scanned on I/O Intr is one that follows.
        } else if (arrayType != asynParamNotDefined) {
            mClient->subscribeArray([this](const asynArrayValue &update) { onArray(update); });
        } else {
            mClient->subscribeValue([this](const asynParamValue &update) { onValue(update); });
        }
    }
    // Switching off just clears the flag; onValue and onArray then drop what still arrives.
    if (!on)
        mIntrOn = false;
    *ppvt = mIoScan;
    return 0;
}

// Publishing thread, port lock held: copy, flag, and ask for a scan or a
// follow-up; the latest value wins, so a burst may coalesce but never leaves the
// record behind.
void Record::onValue(const asynParamValue &update)
{
    if (mBinding.output) {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mFollowValue = fromUpdate(update);
            mFollowPending = true;
        }
        requestIntr();
        return;
    }
    if (!mIntrOn)
        return;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mIntrValue = fromUpdate(update);
        mIntrPending = true;
    }
    requestIntr();
}

void Record::onArray(const asynArrayValue &update)
{
    if (!mIntrOn)
        return;
    {
        size_t n = std::min(update.nElements, arrayElements);
        size_t copied = 0;
        if (!arrayDirect) {
            // The record's buffer is its own: the values wait here for it.
            std::lock_guard<std::mutex> arrays(arrayMutex);
            size_t bytes = update.elementType == arrayType ? n * elementSize : 0;
            if (bytes)
                memcpy(arrayBuffer.data(), update.data, bytes);
            arrayCount = copied = bytes ? n : 0;
        }
        std::lock_guard<std::mutex> guard(mMutex);
        mIntrValue = Value();
        mIntrValue.time = update.timeStamp;
        mIntrValue.i64 = static_cast<epicsInt64>(arrayDirect ? update.nElements : copied);
        mIntrPending = true;
    }
    requestIntr();
}

void Record::requestIntr()
{
    if (!mBatch)
        return;
    const int priority = mRec->prio < NUM_CALLBACK_PRIORITIES ? mRec->prio : NUM_CALLBACK_PRIORITIES - 1;
    mBatch->request(this, priority);
}

void Record::scanIntr()
{
    if (mBinding.output) {
        followUp();
        return;
    }
    dbScanLock(mRec);
    // A record taken off I/O Intr since its value came stays as it is.
    if (mIntrOn)
        dbProcess(mRec);
    dbScanUnlock(mRec);
}

namespace {
// The calling thread processes a batch of records inline now: it holds their
// locks by turns.
thread_local bool tScanningInline = false;
} // namespace

IntrBatch::IntrBatch()
{
    for (Lane &lane : mLanes) {
        callbackSetCallback(run, &lane.callback);
        callbackSetUser(&lane, &lane.callback);
    }
    callbackSetPriority(priorityLow, &mLanes[priorityLow].callback);
    callbackSetPriority(priorityMedium, &mLanes[priorityMedium].callback);
    callbackSetPriority(priorityHigh, &mLanes[priorityHigh].callback);
}

IntrBatch *IntrBatch::of(const void *port)
{
    // Filled by init_record on the IOC init thread only, read there too.
    static std::map<const void *, IntrBatch *> batches;
    IntrBatch *&batch = batches[port];
    if (!batch)
        batch = new IntrBatch();
    return batch;
}

void IntrBatch::reserve()
{
    ++mRecords;
    for (Lane &lane : mLanes) {
        std::lock_guard<std::mutex> guard(lane.mutex);
        lane.waiting.reserve(mRecords);
        lane.running.reserve(mRecords);
    }
}

void IntrBatch::request(Record *record, int priority)
{
    if (!interruptAccept)
        return;
    Lane &lane = mLanes[priority];
    bool queue = false;
    {
        std::lock_guard<std::mutex> guard(lane.mutex);
        // Listed once at most, so the capacity holds; a record already listed
        // takes its newest value when it runs.
        if (!record->mListed) {
            record->mListed = true;
            lane.waiting.push_back(record);
        }
        queue = !lane.queued;
        lane.queued = true;
    }
    // Values that records processed inline give (their writes to ports) go to
    // the callback thread: records that feed each other must not hold the
    // publishing thread in a loop.
    if (queue)
        asynAfterPortLocks(tScanningInline ? queueCallback : submit, &lane);
}

void IntrBatch::submit(void *user)
{
    Lane &lane = *static_cast<Lane *>(user);
    // The lane is this thread's (queued): no other runner until it is done.
    if (!tScanningInline && asynInlineScansAllowed())
        runLane(lane);
    else
        queueCallback(&lane);
}

void IntrBatch::queueCallback(void *user)
{
    Lane &lane = *static_cast<Lane *>(user);
    if (callbackRequest(&lane.callback) != 0) {
        std::lock_guard<std::mutex> guard(lane.mutex);
        lane.queued = false;
    }
}

void IntrBatch::run(CALLBACK *pcb)
{
    void *user;
    callbackGetUser(user, pcb);
    runLane(*static_cast<Lane *>(user));
}

void IntrBatch::runLane(Lane &lane)
{
    {
        std::lock_guard<std::mutex> guard(lane.mutex);
        lane.running.swap(lane.waiting);
        for (Record *record : lane.running)
            record->mListed = false;
    }
    const bool nested = tScanningInline;
    tScanningInline = true;
    for (Record *record : lane.running)
        record->scanIntr();
    tScanningInline = nested;
    lane.running.clear();
    // Values that came meanwhile (from another thread, or from what these
    // records wrote) go with a callback of their own, behind what else waits
    // for the lane's callback thread: never inline, as the records that gave
    // them may feed each other.
    bool queue = false;
    {
        std::lock_guard<std::mutex> guard(lane.mutex);
        queue = !lane.waiting.empty();
        lane.queued = queue;
    }
    if (queue)
        queueCallback(&lane);
}

// Record locked. The read and the flag are set under the port lock, which a
// publication holds too: a value published after the read finds the flag.
void Record::startWait()
{
    mRec->pact = TRUE;
    const bool queued = mClient->queueRequest([this] {
        Value v;
        v.status = mBinding.read(*mClient, mRec, v);
        const bool done = v.status != asynSuccess || v.i32 == mWaitUntil;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (done)
                mResult = std::move(v);
            mWaiting = !done;
        }
        if (done)
            callbackRequestProcessCallback(&mDone, mRec->prio, mRec);
    });
    if (!queued) {
        std::lock_guard<std::mutex> guard(mMutex);
        mResult = Value();
        mResult.status = asynDisconnected;
        callbackRequestProcessCallback(&mDone, mRec->prio, mRec);
    }
}

// Publishing thread, port lock held.
void Record::onWaitValue(const asynParamValue &update)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (!mWaiting || (update.status == asynSuccess && update.i32 != mWaitUntil))
            return;
        mWaiting = false;
        mResult = fromUpdate(update);
    }
    callbackRequestProcessCallback(&mDone, mRec->prio, mRec);
}

// Hands v to the port's queue and returns at once. mResult carries the value in and the result
// out; one place is enough, as process() starts no request while PACT is set.
void Record::startRequest(Value &&v)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mResult = std::move(v);
    }
    // Runs when the port takes the request. The value is moved out of mResult so that mMutex is
    // free during the I/O, which may last as long as the timeout; otherwise a publishing thread in
    // onValue would have to wait for it.
    bool queued = mClient->queueRequest([this] {
        Value work;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            work = std::move(mResult);
        }
        if (mBinding.output) {
            work.status = mBinding.write(*mClient, mRec, work);
            // Without a read-back finish() must not call give, which would put the value just
            // written into the record again.
            work.readBack = false;
            if (mFollowing && mBinding.read) {
                // The driver clamps: the record shows what the parameter took,
                // also after a refused write.
                Value back;
                // status is not copied: it stays the write's, so a refused write raises its alarm
                // although the record shows the parameter's value.
                if (mBinding.read(*mClient, mRec, back) == asynSuccess) {
                    work.i32 = back.i32;
                    work.i64 = back.i64;
                    work.f64 = back.f64;
                    work.text = back.text;
                    work.readBack = true;
                }
            }
        } else {
            work.status = mBinding.read(*mClient, mRec, work);
        }
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mResult = std::move(work);
        }
        // Processes the record a second time from a callback thread; process() then finds PACT set
        // and takes mResult.
        callbackRequestProcessCallback(&mDone, mRec->prio, mRec);
    });
    // A refused request ends the same way as one that ran, through the completion callback, so the
    // record raises its alarm there and does not stay busy.
    if (!queued) {
        std::lock_guard<std::mutex> guard(mMutex);
        mResult.status = asynDisconnected;
        mResult.readBack = false;
        callbackRequestProcessCallback(&mDone, mRec->prio, mRec);
    }
    // May follow the queueing because the caller holds the record's lock: the completion has to
    // take that lock first, and so finds PACT set.
    mRec->pact = TRUE;
}

int Record::process()
{
    dbCommon *prec = mRec;
    const bool output = mBinding.output;
    if (!mClient) {
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        return -1;
    }

    if (output && mInFollow) {
        // A follow-up: the value is already in the record; nothing is written.
        Value v;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            v.status = mFollowValue.status;
        }
        if (v.status != asynSuccess) {
            raise(prec, v.status, false);
            return -1;
        }
        return 0;
    }

    Value v;
    if (prec->pact) {
        bool again = false;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            v = std::move(mResult);
            if (output && mFollowing && mFollowPending) {
                // Published after the request's own read-back, so never older.
                mFollowPending = false;
                if (mFollowValue.status == asynSuccess) {
                    v.i32 = mFollowValue.i32;
                    v.i64 = mFollowValue.i64;
                    v.f64 = mFollowValue.f64;
                    v.text = mFollowValue.text;
                    v.readBack = true;
                }
            }
            // A value published while the request ran found the record busy,
            // and base skips the processing of a busy record: one more takes it.
            again = !output && mIntrPending && mIntrOn;
        }
        const int status = finish(v);
        if (again)
            requestIntr();
        return status;
    }

    if (mWaits) {
        startWait();
        return 1;
    }

    if (!output && prec->scan == menuScanI_O_Intr) {
        bool taken = false;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (mIntrPending) {
                v = std::move(mIntrValue);
                mIntrPending = false;
                taken = true;
            }
        }
        if (taken) {
            // Arrays still have to be copied into the record's buffer.
            if (arrayType != asynParamNotDefined && arrayDirect)
                v.status = mBinding.read(*mClient, prec, v);
            return finish(v);
        }
    }

    if (output && mBinding.admit && !mBinding.admit(prec)) {
        recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
        return -1;
    }
    if (output)
        mBinding.take(prec, v);
    if (mClient->canBlock()) {
        startRequest(std::move(v));
        return 1;
    }
    if (output) {
        v.status = mBinding.write(*mClient, prec, v);
        if (mFollowing && mBinding.read) {
            Value back;
            if (mBinding.read(*mClient, prec, back) == asynSuccess) {
                back.status = v.status;
                back.readBack = true;
                v = std::move(back);
            }
        }
    } else {
        v.status = mBinding.read(*mClient, prec, v);
    }
    return finish(v);
}

int Record::finish(Value &v)
{
    dbCommon *prec = mRec;
    if (mBinding.output) {
        if (v.readBack)
            mBinding.give(prec, v);
        if (v.status != asynSuccess) {
            raise(prec, v.status, true);
            return -1;
        }
        return 0;
    }
    if (v.status != asynSuccess && v.status != asynOverflow) {
        raise(prec, v.status, false);
        return -1;
    }
    mBinding.give(prec, v);
    if (v.alarmSeverity)
        recGblSetSevr(prec, v.alarmStatus, v.alarmSeverity);
    if (prec->tse == epicsTimeEventDeviceTime && (v.time.secPastEpoch || v.time.nsec))
        prec->time = v.time;
    prec->udf = FALSE;
    return 0;
}

// Callback thread: a value the parameter published reaches an output record
// that follows it, without writing it back.
void Record::followUp()
{
    dbCommon *prec = mRec;
    dbScanLock(prec);
    Value v;
    bool pending;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // While a write is under way its completion takes the value.
        pending = mFollowPending && !prec->pact;
        if (pending) {
            v = mFollowValue;
            mFollowPending = false;
        }
    }
    if (pending) {
        if (v.status == asynSuccess)
            mBinding.give(prec, v);
        mInFollow = true;
        dbProcess(prec);
        mInFollow = false;
    }
    dbScanUnlock(prec);
}

void Record::onChoices(const std::vector<asynEnumChoice> &choices)
{
    // As in onValue, one callback serves a burst and the newest list wins.
    bool queue = false;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mNewChoices = choices;
        queue = !mChoicesQueued;
        mChoicesQueued = true;
    }
    if (queue) {
        callbackSetPriority(priorityLow, &mChoicesCb);
        if (callbackRequest(&mChoicesCb) != 0) {
            std::lock_guard<std::mutex> guard(mMutex);
            mChoicesQueued = false;
        }
    }
}

void Record::choicesUp(CALLBACK *pcb)
{
    void *user;
    callbackGetUser(user, pcb);
    Record *self = static_cast<Record *>(user);
    std::vector<asynEnumChoice> choices;
    {
        std::lock_guard<std::mutex> guard(self->mMutex);
        // Empties mNewChoices and clears the flag in one step; a list published later queues its
        // own callback.
        choices.swap(self->mNewChoices);
        self->mChoicesQueued = false;
    }
    dbScanLock(self->mRec);
    self->applyChoices(std::move(choices));
    // Tells clients that watch properties to fetch the state names again.
    db_post_events(self->mRec, nullptr, DBE_PROPERTY);
    dbScanUnlock(self->mRec);
}

// The caller holds the record's lock, except during attach at initialisation. A parameter with 20
// choices on an mbbi ends up with 16, and the complaint is printed once per record.
void Record::applyChoices(std::vector<asynEnumChoice> choices)
{
    if (choices.size() > mBinding.maxChoices) {
        if (!mWarnedChoices)
            complain(mRec, mBinding.dtyp,
                     "the parameter has more than " + std::to_string(mBinding.maxChoices) +
                         " choices; the record shows the first " + std::to_string(mBinding.maxChoices));
        mWarnedChoices = true;
        choices.resize(mBinding.maxChoices);
    }
    mBinding.choices(mRec, choices);
}

// The entry in the device support tables; it finds the record's object and passes the call on.
long ioIntInfo(int cmd, dbCommon *prec, IOSCANPVT *ppvt)
{
    Record *record = recordOf(prec);
    // Without the object there is no scan list to join, so the call fails.
    if (!record) {
        *ppvt = nullptr;
        return -1;
    }
    return record->ioIntInfo(cmd, ppvt);
}

// ---- reads and writes by interface --------------------------------------------

asynStatus readInt32(asynParamClient &client, dbCommon *, Value &v)
{
    // The reads store the client's timestamp even after a failure; finish() uses it just for
    // values it accepts.
    asynStatus status = client.readInt32(&v.i32);
    v.time = client.user()->timestamp;
    return status;
}

asynStatus writeInt32(asynParamClient &client, dbCommon *, const Value &v) { return client.writeInt32(v.i32); }

asynStatus readInt64(asynParamClient &client, dbCommon *, Value &v)
{
    asynStatus status = client.readInt64(&v.i64);
    v.time = client.user()->timestamp;
    return status;
}

asynStatus writeInt64(asynParamClient &client, dbCommon *, const Value &v) { return client.writeInt64(v.i64); }

asynStatus readFloat64(asynParamClient &client, dbCommon *, Value &v)
{
    asynStatus status = client.readFloat64(&v.f64);
    v.time = client.user()->timestamp;
    return status;
}

// The writes leave the Value unchanged: what the driver made of it is seen by a read-back.
asynStatus writeFloat64(asynParamClient &client, dbCommon *, const Value &v)
{
    return client.writeFloat64(v.f64);
}

asynStatus readOctet(asynParamClient &client, dbCommon *, Value &v)
{
    // Takes the full text; cutting it to the record's size is left to give.
    asynStatus status = client.readOctet(&v.text);
    v.time = client.user()->timestamp;
    return status;
}

asynStatus writeOctet(asynParamClient &client, dbCommon *, const Value &v) { return client.writeOctet(v.text); }

} // namespace devAsyn
