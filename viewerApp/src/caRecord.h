// One record of the IOC over Channel Access: its connection, value, alarm and,
// for menus, its choices; writes go to the record. Channel Access reconnects by
// itself when the IOC comes back.
#pragma once
#include <atomic>
#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

namespace kxview {

// The one Channel Access context of the viewer, with preemptive callbacks so
// that records update without the GUI thread polling. Made on the GUI thread
// before any record, ended after the last.
class CaContext {
public:
    CaContext();
    ~CaContext();
    CaContext(const CaContext &) = delete;
    CaContext &operator=(const CaContext &) = delete;
    // For threads other than the one that made the context (Channel Access
    // calls from them need it attached).
    static void attach();
};

// Alarm severities as records have them (NO_ALARM .. INVALID_ALARM).
enum class Severity { None = 0, Minor = 1, Major = 2, Invalid = 3 };

class CaRecord : public QObject {
    Q_OBJECT
public:
    // Starts connecting at once; GUI thread.
    CaRecord(const QString &name, QObject *parent = nullptr);
    ~CaRecord() override;

    const QString &name() const { return mName; }
    bool connected() const { return mConnected; }
    bool everConnected() const { return mEverConnected; }
    // The value as text (a menu's choice by name), its number and its alarm.
    const QString &text() const { return mText; }
    double number() const { return mNumber; }
    Severity severity() const { return mSeverity; }
    const QStringList &choices() const { return mChoices; }
    bool isMenu() const { return mMenu; }

    // Writes; false (with the reason in `error`) when the record is not
    // connected or refuses the request. GUI thread.
    bool put(double value, QString *error = nullptr);
    bool put(const QString &value, QString *error = nullptr);

signals:
    void connectionChanged(bool connected);
    void valueChanged();

private:
    struct Channel;
    void onConnection(bool connected, int nativeType);
    void onValue(QString text, double number, int severity);
    void onChoices(QStringList choices);

    const QString mName;
    // Owned by Channel Access callbacks until cleared in the destructor.
    std::unique_ptr<Channel> mChannel;
    // GUI thread only: what the last events said.
    bool mConnected = false;
    bool mEverConnected = false;
    bool mMenu = false;
    QString mText;
    double mNumber = 0.0;
    Severity mSeverity = Severity::Invalid;
    QStringList mChoices;
};

} // namespace kxview
