/*
 * Builds the panel from a static table and keeps its widgets in step with the records. For each
 * table row the constructor makes the setting and read-back records, an editor suited to the row's
 * kind, and a label for the read-back. User actions call put on the setting record, with failures
 * going out through message; the records' valueChanged and connectionChanged signals update the
 * widgets. Each connection change also runs refreshBanner, which counts the connected records
 * again. Record events are queued, so none reaches a widget before the constructor has finished.
 */
#include "controlPanel.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kxview {

namespace {

// Chooses the editor in the constructor's switch; Show rows get none and only display their
// read-back.
enum class Kind { Number, Menu, Buttons, Show };

// Number, Menu and Buttons rows must name a setting, because the constructor uses its record
// without checking for null. Only Show rows may leave it empty.
struct RowSpec {
    const char *label;
    const char *setting;  // record written, "" for none
    const char *readback; // record shown, "" for none
    Kind kind;
    // Buttons: up to two, each writing its value to the setting.
    const char *button1 = nullptr;
    // Written as a number by a click on button1, so Start sends 1 to Acquire and Stop, through
    // value2, sends 0.
    double value1 = 0;
    const char *button2 = nullptr;
    double value2 = 0;
};

struct GroupSpec {
    const char *title;
    std::vector<RowSpec> rows;
};

// Units as the records have them: seconds for exposure and period, hertz for
// the frame rate, pixels for the region.
const std::vector<GroupSpec> &groups()
{
    // Built on the first call and then shared. The order here is the order on screen, and a
    // further row of an existing kind needs no other code. Rows that leave out the button fields
    // get null names, which the constructor skips.
    static const std::vector<GroupSpec> table = {
        {"Acquisition",
         {{"Acquire", "Acquire", "Acquire_RBV", Kind::Buttons, "Start", 1, "Stop", 0},
          {"Image mode", "ImageMode", "ImageMode_RBV", Kind::Menu},
          {"Number of images", "NumImages", "NumImages_RBV", Kind::Number},
          {"Exposure (s)", "AcquireTime", "AcquireTime_RBV", Kind::Number},
          {"Period (s)", "AcquirePeriod", "AcquirePeriod_RBV", Kind::Number},
          {"Frame rate (Hz)", "FrameRate", "FrameRate_RBV", Kind::Number},
          {"Gain", "Gain", "Gain_RBV", Kind::Number}}},
        {"Region",
         {{"Offset X", "MinX", "MinX_RBV", Kind::Number},
          {"Offset Y", "MinY", "MinY_RBV", Kind::Number},
          {"Width", "SizeX", "SizeX_RBV", Kind::Number},
          {"Height", "SizeY", "SizeY_RBV", Kind::Number},
          {"Binning X", "BinX", "BinX_RBV", Kind::Number},
          {"Binning Y", "BinY", "BinY_RBV", Kind::Number},
          {"Sensor width", "", "MaxSizeX_RBV", Kind::Show},
          {"Sensor height", "", "MaxSizeY_RBV", Kind::Show},
          {"Pixel format", "PixelFormat", "PixelFormat_RBV", Kind::Menu}}},
        {"Trigger",
         {{"Trigger mode", "TriggerMode", "TriggerMode_RBV", Kind::Menu},
          {"Trigger source", "TriggerSource", "TriggerSource_RBV", Kind::Menu},
          {"Software trigger", "TriggerSoftware", "", Kind::Buttons, "Trigger", 1}}},
        {"State",
         {{"Detector state", "", "DetectorState_RBV", Kind::Show},
          {"Status", "", "StatusMessage_RBV", Kind::Show},
          {"Frames (counter)", "", "ArrayCounter_RBV", Kind::Show},
          {"Images taken", "", "NumImagesCounter_RBV", Kind::Show},
          {"Camera", "", "Model_RBV", Kind::Show},
          {"Camera losses", "", "Losses_RBV", Kind::Show},
          {"Last loss", "", "LastLoss_RBV", Kind::Show}}},
        {"Stream",
         {{"Completed", "", "Completed_RBV", Kind::Show},
          {"Failed", "", "Failures_RBV", Kind::Show},
          {"Underruns", "", "Underruns_RBV", Kind::Show},
          {"Missing packets", "", "MissingPkts_RBV", Kind::Show},
          {"Resent packets", "", "ResentPkts_RBV", Kind::Show}}},
    };
    return table;
}

const char *severityName(Severity s)
{
    switch (s) {
    case Severity::None: return "no alarm";
    case Severity::Minor: return "MINOR alarm";
    case Severity::Major: return "MAJOR alarm";
    case Severity::Invalid: return "INVALID alarm";
    }
    return "";
}

// Alarm colours as operators know them from display managers.
QString severityStyle(Severity s)
{
    // No alarm gives an empty style sheet, which removes the colour that an earlier alarm set on
    // the label.
    switch (s) {
    case Severity::None: return QString();
    case Severity::Minor: return QStringLiteral("QLabel { background: #ffd34d; color: black; }");
    case Severity::Major: return QStringLiteral("QLabel { background: #e0312b; color: white; }");
    case Severity::Invalid: return QStringLiteral("QLabel { background: #c040c0; color: white; }");
    }
    return QString();
}

} // namespace

// Starts a connection for the prefixed name, e.g. "KX:cam1:" and "Gain" make "KX:cam1:Gain". The
// panel is the record's parent and deletes it, so mRecords holds plain pointers. Repeated suffixes
// are not merged: each call makes and counts another record.
CaRecord *ControlPanel::add(const QString &suffix)
{
    auto *record = new CaRecord(mPrefix + suffix, this);
    mRecords.push_back(record);
    connect(record, &CaRecord::connectionChanged, this, &ControlPanel::refreshBanner);
    return record;
}

// Compares full names one by one, so the suffix must match exactly, including its case and any
// "_RBV".
CaRecord *ControlPanel::record(const QString &suffix) const
{
    for (CaRecord *r : mRecords)
        if (r->name() == mPrefix + suffix)
            return r;
    return nullptr;
}

int ControlPanel::connectedCount() const
{
    int n = 0;
    // A connected record adds 1 and others 0, so settings and read-backs count separately.
    for (const CaRecord *r : mRecords)
        n += r->connected();
    return n;
}

ControlPanel::ControlPanel(const QString &cam, QWidget *parent) : QWidget(parent), mPrefix(cam)
{
    auto *outer = new QVBoxLayout(this);
    mBanner = new QLabel(this);
    mBanner->setObjectName("iocBanner");
    mBanner->setWordWrap(true);
    outer->addWidget(mBanner);
    mBody = new QWidget(this);
    mBody->setObjectName("controls");
    auto *body = new QVBoxLayout(mBody);
    body->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(mBody);

    for (const GroupSpec &group : groups()) {
        auto *box = new QGroupBox(group.title, mBody);
        auto *grid = new QGridLayout(box);
        grid->setColumnStretch(1, 1);
        grid->setColumnStretch(2, 1);
        int line = 0;
        for (const RowSpec &row : group.rows) {
            auto *label = new QLabel(row.label, box);
            grid->addWidget(label, line, 0);
            // The first character tells whether there is a name: it is the terminator for "", and
            // then no record is made.
            CaRecord *setting = *row.setting ? add(row.setting) : nullptr;
            CaRecord *readback = *row.readback ? add(row.readback) : nullptr;
            QWidget *editor = nullptr;
            switch (row.kind) {
            case Kind::Number: {
                auto *edit = new QLineEdit(box);
                // The setting's name identifies the editor and the read-back's name its label, so
                // that they can be found by object name.
                edit->setObjectName(row.setting);
                // Written on Return only: leaving the field does not write.
                connect(edit, &QLineEdit::returnPressed, this, [this, edit, setting] {
                    bool ok = false;
                    const double v = edit->text().trimmed().toDouble(&ok);
                    QString error;
                    if (!ok)
                        emit message(setting->name() + ": \"" + edit->text() + "\" is not a number");
                    else if (!setting->put(v, &error))
                        emit message(error);
                    else
                        emit message(QStringLiteral("%1 = %2").arg(setting->name(), edit->text().trimmed()));
                });
                // A new value from the record replaces the text unless the operator is in the
                // middle of typing, that is, the field has the focus and was edited. Without this
                // test an update would wipe out a half-typed number.
                connect(setting, &CaRecord::valueChanged, edit, [edit, setting] {
                    if (!edit->hasFocus() || !edit->isModified()) {
                        edit->setText(setting->text());
                        edit->setModified(false);
                    }
                });
                editor = edit;
                break;
            }
            case Kind::Menu: {
                auto *combo = new QComboBox(box);
                combo->setObjectName(row.setting);
                // activated comes from the user's choice and not from setCurrentIndex, so showing
                // a value from the record does not write it back. The entry's index is written,
                // which relies on the entries having the order of the record's choices.
                connect(combo, QOverload<int>::of(&QComboBox::activated), this, [this, setting](int index) {
                    QString error;
                    if (!setting->put(static_cast<double>(index), &error))
                        emit message(error);
                });
                connect(setting, &CaRecord::valueChanged, combo, [combo, setting] {
                    const QSignalBlocker blocker(combo);
                    QStringList items;
                    for (int i = 0; i < combo->count(); ++i)
                        items << combo->itemText(i);
                    // The list is refilled only when the choices differ, as valueChanged also
                    // comes for plain value changes. Until the choices arrive the list is empty
                    // and nothing can be selected; onChoices emits valueChanged again, and this
                    // then fills the list and selects the entry.
                    if (items != setting->choices()) {
                        combo->clear();
                        combo->addItems(setting->choices());
                    }
                    combo->setCurrentIndex(static_cast<int>(setting->number()));
                });
                editor = combo;
                break;
            }
            case Kind::Buttons: {
                editor = new QWidget(box);
                auto *buttons = new QHBoxLayout(editor);
                buttons->setContentsMargins(0, 0, 0, 0);
                const std::pair<const char *, double> pairs[] = {{row.button1, row.value1}, {row.button2, row.value2}};
                for (const auto &pair : pairs) {
                    // A row may have fewer than two buttons: "Software trigger" has only
                    // "Trigger", and its second pair is null.
                    if (!pair.first)
                        continue;
                    auto *button = new QPushButton(pair.first, editor);
                    // Setting and caption together keep the names apart within a row, e.g.
                    // "AcquireStart" and "AcquireStop".
                    button->setObjectName(QString(row.setting) + pair.first);
                    // Copied for the click handler, which runs long after the loop's pair is gone.
                    const double value = pair.second;
                    connect(button, &QPushButton::clicked, this, [this, setting, value] {
                        QString error;
                        if (!setting->put(value, &error))
                            emit message(error);
                    });
                    buttons->addWidget(button);
                }
                break;
            }
            case Kind::Show: break;
            }
            if (editor) {
                grid->addWidget(editor, line, 1);
                // Starts disabled because a record is unconnected when made; the first
                // connectionChanged(true) enables the editor. The setting alone decides this, so
                // the editor works even if the read-back is missing.
                editor->setEnabled(false);
                editor->setToolTip(setting->name() + ": not connected");
                connect(setting, &CaRecord::connectionChanged, editor, [editor, setting](bool up) {
                    editor->setEnabled(up);
                    editor->setToolTip(setting->name() + (up ? QString() : QStringLiteral(": not connected")));
                });
            }
            if (readback) {
                auto *value = new QLabel(QStringLiteral("not connected"), box);
                value->setObjectName(row.readback);
                value->setEnabled(false);
                value->setTextInteractionFlags(Qt::TextSelectableByMouse);
                value->setToolTip(readback->name() + ": not connected");
                // Serves both signals, so it looks at the connection first: without one, the last
                // value and its alarm colour must not stay on view as if current. everConnected
                // separates a record that was lost ("disconnected") from one that has not been
                // reached so far ("not connected"). The pointers are captured by value because the
                // constructor's locals are gone when it runs.
                auto show = [value, readback] {
                    if (!readback->connected()) {
                        value->setEnabled(false);
                        value->setStyleSheet(QString());
                        value->setText(readback->everConnected() ? QStringLiteral("disconnected")
                                                                 : QStringLiteral("not connected"));
                        value->setToolTip(readback->name() + (readback->everConnected()
                                                                  ? QStringLiteral(": disconnected")
                                                                  : QStringLiteral(": not connected (not served?)")));
                        return;
                    }
                    value->setEnabled(true);
                    value->setText(readback->text());
                    value->setStyleSheet(severityStyle(readback->severity()));
                    value->setToolTip(readback->name() + ": " + severityName(readback->severity()));
                };
                connect(readback, &CaRecord::valueChanged, value, show);
                connect(readback, &CaRecord::connectionChanged, value, show);
                // Without an editor the read-back takes column 1 and spans two columns; otherwise
                // it sits in column 2 beside the editor.
                grid->addWidget(value, line, editor ? 2 : 1, 1, editor ? 1 : 2);
            }
            ++line;
        }
        body->addWidget(box);
    }
    body->addStretch(1);
    // Sets the waiting text at the start. No record is connected yet and mIocConnected is false,
    // so iocChanged is not emitted here.
    refreshBanner();
}

void ControlPanel::refreshBanner()
{
    const int up = connectedCount();
    const bool connected = up > 0;
    // Disabling the body disables everything in it. Enabling it again leaves alone the widgets
    // that were disabled one by one, so rows with unconnected records stay grey.
    mBody->setEnabled(connected);
    if (connected) {
        mBanner->setText(QStringLiteral("IOC %1: %2 of %3 records connected").arg(mPrefix).arg(up).arg(recordCount()));
        mBanner->setStyleSheet(QString());
    } else {
        mBanner->setText(QStringLiteral("IOC %1: no record connected (IOC not running or not reachable); "
                                        "waiting for it")
                             .arg(mPrefix));
        mBanner->setStyleSheet(QStringLiteral("QLabel { background: #803030; color: white; padding: 4px; }"));
    }
    // Emits only when the count moves between zero and non-zero: going from 0 to 1 signals true,
    // from 1 to 47 nothing, and back to 0 false.
    if (connected != mIocConnected) {
        mIocConnected = connected;
        emit iocChanged(connected);
    }
}

} // namespace kxview
