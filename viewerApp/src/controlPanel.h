// The camera's settings and state, each row bound to the driver's records:
// a setting record written from an editor, menu or button, and its read-back
// shown with its alarm. A row whose records are not connected is greyed; with
// no record connected the whole panel is, and its banner says why.
#pragma once
#include <vector>

#include <QLabel>
#include <QString>
#include <QWidget>

#include "caRecord.h"

namespace kxview {

class ControlPanel : public QWidget {
    Q_OBJECT
public:
    // `cam` prefixes every record name, e.g. "KX:cam1:". GUI thread.
    explicit ControlPanel(const QString &cam, QWidget *parent = nullptr);

    // Records connected now, and of how many.
    int connectedCount() const;
    int recordCount() const { return static_cast<int>(mRecords.size()); }
    // The record a row shows, by its name without the prefix; null if none.
    CaRecord *record(const QString &suffix) const;

signals:
    // A write that failed, or another message for the status bar.
    void message(QString text);
    // The panel's records all went or one came back.
    void iocChanged(bool connected);

private:
    struct Row;
    CaRecord *add(const QString &suffix);
    void refreshBanner();

    const QString mPrefix;
    std::vector<CaRecord *> mRecords; // children of the panel
    QLabel *mBanner = nullptr;
    QWidget *mBody = nullptr;
    bool mIocConnected = false;
};

} // namespace kxview
