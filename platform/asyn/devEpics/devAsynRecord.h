// The part of device support that every record kind shares: the link and the
// connection through drvUserCreate, processing that never waits for a port that
// can block (the request runs on the port's thread and the record completes
// with PACT set, as base's asynchronous device support does), I/O Intr scans
// from parameter callbacks, output records that follow their parameter
// (info tag asyn:READBACK "1"), input records whose processing lasts until
// their parameter holds a value (info tag asyn:WAIT_UNTIL "N"), choice lists
// of enumeration records, and the alarms that say why a value is not current.
//
// Threads: init_record on the IOC init thread (it waits for the port: the
// record's first value and choices); processing with the record locked;
// requests on the port's thread with the port lock held; parameter callbacks
// on the publishing thread with the port lock held (they only copy, flag and
// ask for a scan or a callback, never take a record lock).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <callback.h>
#include <dbCommon.h>
#include <devSup.h>
#include <dbScan.h>
#include <link.h>

#include "asynClient.h"

namespace devAsyn {

class Record;

// The I/O Intr scans of one port, one lane per callback priority: the records
// a publication (one callParamCallbacks, one array) gives values to, inputs on
// I/O Intr and outputs that follow their parameter, join the lane's list in
// the order their values arrive, and one callback request runs them all, each
// processed under its own record lock, as base's scan of an I/O Intr list
// would; a frame's records thus cost one wake-up of the callback thread, not
// one queued callback each. A publishing thread that may scan inline
// (asynAllowInlineScans) runs the lane itself once it lets its last port lock
// go, at its own priority, when no other runner has the lane and it is not
// processing records already; else the lane's callback thread does. Created
// at init_record, never deleted.
class IntrBatch {
public:
    static IntrBatch *of(const void *port);
    // Record side: one record more may join a lane (capacity reserved now, so
    // that a publication never allocates).
    void reserve();
    // Any thread: `record` waits for its scan, which runs (or is asked of base)
    // once the thread holds no port lock. Should base's callback queue be full, the
    // record stays listed and goes with the lane's next request. Before
    // iocInit's end nothing is listed (base's scanIoRequest does nothing then).
    void request(Record *record, int priority);

private:
    struct Lane {
        CALLBACK callback{};
        std::mutex mutex;
        std::vector<Record *> waiting; // guarded by mutex
        std::vector<Record *> running; // the runner's own
        bool queued = false;           // guarded by mutex: one runner (queued or running) at most
    };
    IntrBatch();
    // After the thread's last port lock: inline when the thread may, else
    // (and queueCallback always) one callback request.
    static void submit(void *lane);
    static void queueCallback(void *lane);
    static void run(CALLBACK *pcb);
    // The runner: every record waiting, in order; then hands what came
    // meanwhile to the callback thread.
    static void runLane(Lane &lane);
    Lane mLanes[NUM_CALLBACK_PRIORITIES];
    size_t mRecords = 0;
};

// A value on its way between a record and a parameter.
struct Value {
    asynStatus status = asynSuccess;
    epicsInt32 i32 = 0;
    epicsInt64 i64 = 0;
    epicsFloat64 f64 = 0.0;
    std::string text;
    epicsTimeStamp time = {0, 0};
    bool readBack = false; // an output's value came back from the parameter
    // Alarm the port gave the value (asynUser's alarmStatus/alarmSeverity).
    int alarmStatus = 0;
    int alarmSeverity = 0;
};

// What one record kind does; the dset's init_record fills it in.
struct Binding {
    const char *dtyp;
    bool output;
    // The parameter types the record may be bound to.
    std::vector<asynParamType> paramTypes;
    // Port side (request thread, port lock held): the parameter into v, v into it.
    asynStatus (*read)(asynParamClient &client, dbCommon *prec, Value &v) = nullptr;
    asynStatus (*write)(asynParamClient &client, dbCommon *prec, const Value &v) = nullptr;
    // Record side (record locked): the record's value into v; v into the record.
    void (*take)(dbCommon *prec, Value &v) = nullptr;
    void (*give)(dbCommon *prec, const Value &v) = nullptr;
    // Outputs (record locked), optional: false when the record's value is none
    // the parameter can take (a state without an entry). It has then put the
    // record back to the value it showed; nothing is written, and the record
    // goes into WRITE/INVALID alarm.
    bool (*admit)(dbCommon *prec) = nullptr;
    // Enumeration records: the choices into the record's state fields.
    void (*choices)(dbCommon *prec, const std::vector<asynEnumChoice> &choices) = nullptr;
    size_t maxChoices = 0;
};

class Record {
public:
    // init_record. Parses the link and connects; on any failure prints one line
    // naming the record and leaves it in LINK/INVALID alarm (every processing
    // then says so again): the IOC starts regardless. For an output record,
    // *initial receives the parameter's value when it has one.
    static Record *attach(dbCommon *prec, DBLINK *plink, const Binding &binding, Value *initial);

    // get_ioint_info.
    long ioIntInfo(int cmd, IOSCANPVT *ppvt);

    // read_xx / write_xx. 0: the record has its value (or wrote it) now; 1: a
    // request is under way (PACT set, the record completes later); -1: failed,
    // alarm raised.
    int process();

    asynParamClient *client() const { return mClient.get(); }
    dbCommon *record() const { return mRec; }
    const Binding &binding() const { return mBinding; }
    // The status of the value a follow-up processing brought (outputs).
    bool following() const { return mFollowing; }

    // Sets the alarm that says why a value is not current.
    static void raise(dbCommon *prec, asynStatus status, bool output);
    // One line on the IOC console about this record.
    static void complain(dbCommon *prec, const char *dtyp, const std::string &why);

private:
    Record(dbCommon *prec, const Binding &binding);
    void startRequest(Value &&v);
    int finish(Value &v);
    void onValue(const asynParamValue &update);
    void onChoices(const std::vector<asynEnumChoice> &choices);
    void onArray(const asynArrayValue &update);
    // asyn:WAIT_UNTIL: processing reads the parameter and, unless it holds the
    // value already, completes when a published value does.
    void startWait();
    void onWaitValue(const asynParamValue &update);
    // The batch's runner: the published value into an
    // output record that follows its parameter, without writing it back.
    void followUp();
    // Publishing thread: asks for an I/O Intr scan. The record stays listed in
    // its port's batch until the scan runs, also when base's callback queue is
    // full: then it goes with the port's next request.
    void requestIntr();
    friend class IntrBatch;
    // The batch's runner: the scan base would run, or an
    // output's follow-up.
    void scanIntr();
    static void choicesUp(CALLBACK *pcb);
    void applyChoices(std::vector<asynEnumChoice> choices);

    dbCommon *const mRec;
    const Binding mBinding;
    std::unique_ptr<asynParamClient> mClient;
    bool mFollowing = false; // asyn:READBACK "1" on an output record
    bool mWaits = false;     // asyn:WAIT_UNTIL on an input record
    epicsInt32 mWaitUntil = 0;
    IOSCANPVT mIoScan = nullptr;
    IntrBatch *mBatch = nullptr;
    bool mListed = false; // in a lane of mBatch, guarded by the lane's mutex
    std::atomic<bool> mIntrOn{false};
    CALLBACK mDone{};
    CALLBACK mChoicesCb{};

    // Handed between the threads above.
    std::mutex mMutex;
    Value mResult;              // the finished request's value
    bool mIntrPending = false;  // a published value the record has not taken
    Value mIntrValue;
    bool mFollowPending = false;
    Value mFollowValue;
    bool mChoicesQueued = false;
    std::vector<asynEnumChoice> mNewChoices;
    bool mWaiting = false; // a processing waits for mWaitUntil

    // Record lock: the processing in progress is a follow-up, not a write.
    bool mInFollow = false;
    bool mWarnedChoices = false;

public:
    // Arrays (waveform input): the record's buffer size in elements and bytes per
    // element, and a private buffer for ports that can block (a request or a
    // callback must not write the record's own buffer without its lock). Set by
    // init_record, constant afterwards except the buffer and its count.
    size_t arrayElements = 0;
    size_t elementSize = 0;
    asynParamType arrayType = asynParamNotDefined;
    bool arrayDirect = false; // the port cannot block: read straight into BPTR
    std::mutex arrayMutex;
    std::vector<char> arrayBuffer; // guarded by arrayMutex
    size_t arrayCount = 0;         // elements in arrayBuffer, guarded by arrayMutex
};

// The Record of a record whose init_record attached one (dpvt).
inline Record *recordOf(void *prec) { return static_cast<Record *>(static_cast<dbCommon *>(prec)->dpvt); }

// Common port-side reads and writes by interface.
asynStatus readInt32(asynParamClient &client, dbCommon *, Value &v);
asynStatus writeInt32(asynParamClient &client, dbCommon *, const Value &v);
asynStatus readInt64(asynParamClient &client, dbCommon *, Value &v);
asynStatus writeInt64(asynParamClient &client, dbCommon *, const Value &v);
asynStatus readFloat64(asynParamClient &client, dbCommon *, Value &v);
asynStatus writeFloat64(asynParamClient &client, dbCommon *, const Value &v);
asynStatus readOctet(asynParamClient &client, dbCommon *, Value &v);
asynStatus writeOctet(asynParamClient &client, dbCommon *, const Value &v);

// get_ioint_info of every dset here.
long ioIntInfo(int cmd, dbCommon *prec, IOSCANPVT *ppvt);

// The classic dset layouts of 7.0.3.1: five entries, ai and ao six.
struct Dset5 {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN io;
};
struct Dset6 {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN io;
    DEVSUPFUN special_linconv;
};

// A dset holds every routine as DEVSUPFUN; base calls each with its own
// signature. Through void (*)() the compiler knows the cast is meant.
template <typename F> DEVSUPFUN dsetEntry(F f)
{
    return reinterpret_cast<DEVSUPFUN>(reinterpret_cast<void (*)()>(f));
}

} // namespace devAsyn
