/*
 * Turns Channel Access callbacks into Qt signals on the record's own thread. The constructor
 * creates a channel; the first connection's callback subscribes with a request type chosen from
 * the field's native type, and the event callback converts what arrives to text, number and
 * severity. The callbacks queue calls of onConnection, onValue and onChoices on the owner, so the
 * members these write need no lock. Writes go the other way: put checks the connection, hands the
 * value to the library and flushes. A CaContext must exist before the first record is made.
 */
#include "caRecord.h"

#include <cstring>

#include <cadef.h>

namespace kxview {

namespace {
// Lets attach() join other threads to the context; null before the CaContext is made and after it
// is destroyed.
ca_client_context *gContext = nullptr;
}

CaContext::CaContext()
{
    ca_context_create(ca_enable_preemptive_callback);
    gContext = ca_current_context();
}

CaContext::~CaContext()
{
    ca_context_destroy();
    gContext = nullptr;
}

void CaContext::attach()
{
    // Does nothing without a context or on a thread that already has this one, so a thread may
    // call it repeatedly.
    if (gContext && ca_current_context() != gContext)
        ca_attach_context(gContext);
}

// What Channel Access callbacks see; they run on Channel Access's threads and
// only hand copies of what came to the record's thread.
struct CaRecord::Channel {
    CaRecord *owner = nullptr;
    chid id = nullptr;
    // Set once, by the first connection's callback: Channel Access keeps the
    // subscriptions across reconnections itself.
    std::atomic<bool> subscribed{false};
    std::atomic<int> nativeType{-1};
    bool longString = false;
};

namespace {

// Queued even if called on the owner's thread, so f runs from the event loop and not inside a
// Channel Access callback. f must capture copies: the event's data is gone by then.
void post(CaRecord *owner, std::function<void()> f)
{
    QMetaObject::invokeMethod(owner, std::move(f), Qt::QueuedConnection);
}

} // namespace

CaRecord::CaRecord(const QString &name, QObject *parent)
    : QObject(parent), mName(name), mChannel(std::make_unique<Channel>())
{
    mChannel->owner = this;
    const QByteArray latin = name.toLatin1();
    auto connection = [](struct connection_handler_args args) {
        auto *channel = static_cast<Channel *>(ca_puser(args.chid));
        const bool up = args.op == CA_OP_CONN_UP;
        const int type = up ? ca_field_type(args.chid) : -1;
        if (up && !channel->subscribed.exchange(true)) {
            // Stored before subscribing, because the event callback reads it to choose the number
            // format.
            channel->nativeType = type;
            auto event = [](struct event_handler_args ev) {
                auto *ch = static_cast<Channel *>(ev.usr);
                if (ev.status != ECA_NORMAL || !ev.dbr)
                    return;
                QString text;
                double number = 0.0;
                int severity = 3;
                switch (ev.type) {
                case DBR_TIME_STRING: {
                    const auto *v = static_cast<const dbr_time_string *>(ev.dbr);
                    text = QString::fromLatin1(v->value, static_cast<int>(strnlen(v->value, sizeof v->value)));
                    number = text.toDouble();
                    severity = v->severity;
                    break;
                }
                case DBR_TIME_CHAR: {
                    const auto *v = static_cast<const dbr_time_char *>(ev.dbr);
                    const char *s = reinterpret_cast<const char *>(&v->value);
                    // The characters start at the address of value and run on; the bound by
                    // ev.count matters when a full array holds no terminator.
                    text = QString::fromUtf8(s, static_cast<int>(strnlen(s, static_cast<size_t>(ev.count))));
                    severity = v->severity;
                    break;
                }
                case DBR_TIME_ENUM: {
                    const auto *v = static_cast<const dbr_time_enum *>(ev.dbr);
                    // Text stays empty here; onValue finds the choice's name by its index.
                    number = v->value;
                    severity = v->severity;
                    break;
                }
                case DBR_TIME_DOUBLE: {
                    const auto *v = static_cast<const dbr_time_double *>(ev.dbr);
                    number = v->value;
                    const int native = ch->nativeType;
                    // Integer fields arrive as doubles too. A DBF_LONG of 1234567 becomes
                    // "1234567", where six significant digits would give "1.23457e+06".
                    const bool integer = native == DBF_LONG || native == DBF_SHORT || native == DBF_CHAR;
                    text = integer ? QString::number(static_cast<long long>(number)) : QString::number(number, 'g', 6);
                    severity = v->severity;
                    break;
                }
                case DBR_CTRL_ENUM: {
                    const auto *v = static_cast<const dbr_ctrl_enum *>(ev.dbr);
                    QStringList choices;
                    for (int i = 0; i < v->no_str && i < MAX_ENUM_STATES; ++i)
                        choices << QString::fromLatin1(v->strs[i], static_cast<int>(strnlen(v->strs[i], MAX_ENUM_STRING_SIZE)));
                    CaRecord *owner = ch->owner;
                    post(owner, [owner, choices] { owner->onChoices(choices); });
                    // This event delivers choices only; going on to the post below would overwrite
                    // the value with an empty text, 0 and severity 3.
                    return;
                }
                default: return;
                }
                CaRecord *owner = ch->owner;
                post(owner, [owner, text, number, severity] { owner->onValue(text, number, severity); });
            };
            const unsigned long count = ca_element_count(args.chid);
            chtype request = DBR_TIME_DOUBLE;
            if (type == DBF_STRING)
                request = DBR_TIME_STRING;
            else if (type == DBF_ENUM)
                request = DBR_TIME_ENUM;
            else if (type == DBF_CHAR && count > 1)
                request = DBR_TIME_CHAR; // a long string in a character array
            evid ignored;
            // A count of 0 asks for the array's current length; the other types take the first
            // element only.
            ca_create_subscription(request, request == DBR_TIME_CHAR ? 0 : 1, args.chid,
                                   DBE_VALUE | DBE_ALARM, event, channel, &ignored);
            if (type == DBF_ENUM)
                ca_create_subscription(DBR_CTRL_ENUM, 1, args.chid, DBE_PROPERTY, event, channel, &ignored);
            ca_flush_io();
        }
        CaRecord *owner = channel->owner;
        post(owner, [owner, up, type] { owner->onConnection(up, type); });
    };
    ca_create_channel(latin.constData(), connection, mChannel.get(), CA_PRIORITY_DEFAULT, &mChannel->id);
    ca_flush_io();
}

CaRecord::~CaRecord()
{
    // Returns once no callback of the channel runs any more; events already
    // posted to this object are dropped with it.
    if (mChannel->id)
        ca_clear_channel(mChannel->id);
    ca_flush_io();
}

void CaRecord::onConnection(bool connected, int nativeType)
{
    // The menu flag changes on connecting only, since nativeType is -1 on a loss; the last value
    // and text stay as well.
    if (connected) {
        mEverConnected = true;
        mMenu = nativeType == DBF_ENUM;
    }
    if (connected == mConnected)
        return;
    mConnected = connected;
    emit connectionChanged(connected);
}

void CaRecord::onValue(QString text, double number, int severity)
{
    mNumber = number;
    mSeverity = static_cast<Severity>(severity < 0 || severity > 3 ? 3 : severity);
    // With the choices "Off" and "On", number 1 gives "On"; number 5, or a number that comes
    // before the choices, is shown as digits.
    if (mMenu) {
        const int index = static_cast<int>(number);
        mText = index >= 0 && index < mChoices.size() ? mChoices[index] : QString::number(index);
    } else {
        mText = text;
    }
    emit valueChanged();
}

// Choices may come after the value: a text of "1" is then replaced by the choice's name.
// valueChanged goes out even if the text stays the same, so that listeners can reload the choices.
void CaRecord::onChoices(QStringList choices)
{
    mChoices = std::move(choices);
    if (mMenu) {
        const int index = static_cast<int>(mNumber);
        if (index >= 0 && index < mChoices.size())
            mText = mChoices[index];
    }
    emit valueChanged();
}

namespace {
// ECA_NORMAL means that the library accepted the request; whether the record took the value is not
// waited for.
bool result(int status, const QString &name, QString *error)
{
    if (status == ECA_NORMAL) {
        ca_flush_io();
        return true;
    }
    if (error)
        *error = name + ": " + QString::fromLatin1(ca_message(status));
    return false;
}
} // namespace

bool CaRecord::put(double value, QString *error)
{
    if (!mConnected) {
        if (error)
            *error = mName + ": not connected";
        return false;
    }
    const dbr_double_t v = value;
    return result(ca_put(DBR_DOUBLE, mChannel->id, &v), mName, error);
}

bool CaRecord::put(const QString &value, QString *error)
{
    if (!mConnected) {
        if (error)
            *error = mName + ": not connected";
        return false;
    }
    // Zeroed so that the copied text ends in a terminator. The array has 40 bytes, so 39
    // characters fit and 40 are refused.
    dbr_string_t v = {};
    const QByteArray latin = value.toLatin1();
    if (latin.size() >= static_cast<int>(sizeof v)) {
        if (error)
            *error = mName + ": the text is longer than " + QString::number(sizeof v - 1) + " characters";
        return false;
    }
    memcpy(v, latin.constData(), static_cast<size_t>(latin.size()));
    return result(ca_put(DBR_STRING, mChannel->id, v), mName, error);
}

} // namespace kxview
