/*
 * Builds the viewer's window and carries frames from the image source to the screen. frameReady()
 * leads to present(), at once or through mPresentTimer; present() takes a frame from the mailbox
 * into mFrame, analyses it and calls redraw(), which sets the levels and has drawView() render the
 * picture. Changed display controls enter at redraw(), zoom and pan at drawView(), and both work
 * on the held mFrame. everySecond() turns the counters into rates and log figures, while command()
 * drives the same widgets by object name.
 */
#include "mainWindow.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

#include <sys/resource.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

#include "caImageSource.h"
#include "controlPanel.h"
#include "histogramView.h"
#include "imageView.h"
#include "pvaImageSource.h"

namespace kxview {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since 1970 on the system clock, the base of a frame's time stamp, so that present() can
// subtract one from the other. The steady clock used for pacing has no such common base. A
// difference between the IOC's clock and this host's shows up in the latency.
double wallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The object name is how command() finds the field, so changing it changes the command interface
// too.
QLineEdit *field(const char *name, const QString &text, QWidget *parent, int width = 70)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setMaximumWidth(width);
    return edit;
}

// The second number in statm is the resident size in pages: 2500 pages of 4096 bytes give 2500 * 4
// = 10000 KiB. A file that cannot be opened or parsed gives 0.
long residentKiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// User plus system time of the whole process, all threads included, counted from its start. The
// load over an interval is the difference between two log lines divided by interval_s.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

} // namespace

MainWindow::MainWindow(const ViewerOptions &options, QWidget *parent) : QMainWindow(parent), mOptions(options)
{
    setWindowTitle(QStringLiteral("kxview %1").arg(options.cam));
    // From here on the window uses the source only through ImageSource, so both kinds share one
    // path. It must exist before the status bar is filled, which asks for its channel name.
    if (options.overCa)
        mSource = new CaImageSource(options.image, this);
    else
        mSource = new PvaImageSource(options.pvaChannel, this);

    auto *splitter = new QSplitter(Qt::Horizontal, this);
    auto *left = new QWidget(splitter);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(4, 4, 4, 4);

    auto *tools = new QHBoxLayout();
    auto *fit = new QPushButton(QStringLiteral("Fit"), left);
    fit->setObjectName("fit");
    auto *actual = new QPushButton(QStringLiteral("1:1"), left);
    actual->setObjectName("actualSize");
    mAuto = new QCheckBox(QStringLiteral("Auto"), left);
    mAuto->setObjectName("autoContrast");
    mAuto->setChecked(true);
    mAuto->setToolTip(QStringLiteral("Black and white from the percentiles of the frame's samples"));
    mLow = field("autoLow", QStringLiteral("0.5"), left, 50);
    mHigh = field("autoHigh", QStringLiteral("0.5"), left, 50);
    mLow->setToolTip(QStringLiteral("Percent of the samples shown black"));
    mHigh->setToolTip(QStringLiteral("Percent of the samples shown white"));
    mBlack = field("black", QStringLiteral("0"), left);
    mWhite = field("white", QStringLiteral("255"), left);
    mMap = new QComboBox(left);
    mMap->setObjectName("colourMap");
    // Entries go in by enum value, so an entry's index is its ColourMap; drawView() and
    // saveSnapshot() cast the index straight back. Sorting the list or inserting another entry
    // would select the wrong maps.
    for (int i = 0; i < kColourMapCount; ++i)
        mMap->addItem(colourMapName(static_cast<ColourMap>(i)));
    mDemosaic = new QCheckBox(QStringLiteral("Bayer in colour"), left);
    mDemosaic->setObjectName("demosaic");
    mDemosaic->setChecked(true);
    auto *snapshot = new QPushButton(QStringLiteral("Snapshot…"), left);
    snapshot->setObjectName("snapshot");
    tools->addWidget(fit);
    tools->addWidget(actual);
    tools->addSpacing(8);
    tools->addWidget(mAuto);
    tools->addWidget(new QLabel(QStringLiteral("%↓"), left));
    tools->addWidget(mLow);
    tools->addWidget(new QLabel(QStringLiteral("%↑"), left));
    tools->addWidget(mHigh);
    tools->addWidget(new QLabel(QStringLiteral("Black"), left));
    tools->addWidget(mBlack);
    tools->addWidget(new QLabel(QStringLiteral("White"), left));
    tools->addWidget(mWhite);
    tools->addWidget(mMap);
    tools->addWidget(mDemosaic);
    tools->addStretch(1);
    tools->addWidget(snapshot);
    leftLayout->addLayout(tools);

    mView = new ImageView(left);
    mView->setObjectName("image");
    leftLayout->addWidget(mView, 1);
    mHistogram = new HistogramView(left);
    mHistogram->setObjectName("histogram");
    leftLayout->addWidget(mHistogram);

    mPanel = new ControlPanel(options.cam, splitter);
    auto *scroll = new QScrollArea(splitter);
    scroll->setWidget(mPanel);
    scroll->setWidgetResizable(true);
    scroll->setMinimumWidth(mPanel->sizeHint().width() + 24);
    // setWidget() has moved the panel out of the splitter into the scroll area. Adding the two
    // sides in this order makes the picture index 0 and the panel index 1, as the stretch factors
    // below expect: extra width goes to the picture.
    splitter->addWidget(left);
    splitter->addWidget(scroll);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    setCentralWidget(splitter);

    mChannelState = new QLabel(QStringLiteral("%1: connecting").arg(mSource->channelName()), this);
    mChannelState->setObjectName("channelState");
    mRates = new QLabel(this);
    mRates->setObjectName("rates");
    mFrameInfo = new QLabel(this);
    mFrameInfo->setObjectName("frameInfo");
    mPixel = new QLabel(this);
    mPixel->setObjectName("pixel");
    mProblem = new QLabel(this);
    mProblem->setObjectName("message");
    statusBar()->addWidget(mChannelState);
    statusBar()->addWidget(mRates);
    statusBar()->addWidget(mFrameInfo);
    statusBar()->addWidget(mPixel);
    statusBar()->addWidget(mProblem, 1);

    connect(fit, &QPushButton::clicked, mView, &ImageView::fit);
    connect(actual, &QPushButton::clicked, mView, [this] { mView->setZoom(1.0); });
    connect(mAuto, &QCheckBox::toggled, this, &MainWindow::redraw);
    for (QLineEdit *edit : {mLow, mHigh})
        connect(edit, &QLineEdit::returnPressed, this, &MainWindow::redraw);
    // Auto goes off first, because redraw() with Auto on would replace the typed levels with
    // percentiles. If the fields are refused, mLevels stays and the picture is drawn with the
    // earlier levels.
    for (QLineEdit *edit : {mBlack, mWhite})
        connect(edit, &QLineEdit::returnPressed, this, [this] {
            mAuto->setChecked(false);
            applyLevelsFromFields();
            redraw();
        });
    connect(mMap, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::redraw);
    connect(mDemosaic, &QCheckBox::toggled, this, &MainWindow::redraw);
    // An empty path means the dialog was cancelled; the message in the status bar is then left
    // alone.
    connect(snapshot, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the frame as PNG"),
                                                          QStringLiteral("kxview.png"), QStringLiteral("PNG (*.png)"));
        QString error;
        if (!path.isEmpty())
            mProblem->setText(saveSnapshot(path, &error) ? QStringLiteral("saved %1").arg(path) : error);
    });
    connect(mView, &ImageView::hover, this, &MainWindow::hover);
    // Zooming, panning and resizing draw the held frame again once the events
    // of the moment are handled: a drag's many moves make one picture.
    connect(mView, &ImageView::viewChanged, this, [this] {
        if (mViewRedrawQueued)
            return;
        mViewRedrawQueued = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before drawing, so that a change signalled while drawView() runs queues
            // another picture instead of being lost.
            mViewRedrawQueued = false;
            drawView(false);
        });
    });
    connect(mPanel, &ControlPanel::message, mProblem, &QLabel::setText);
    connect(mSource, &ImageSource::frameReady, this, &MainWindow::frameReady);
    connect(mSource, &ImageSource::stateChanged, this, [this](bool connected, QString message) {
        mImageConnected = connected;
        mChannelState->setText(message);
        mChannelState->setStyleSheet(connected ? QString() : QStringLiteral("QLabel { color: #c03030; }"));
    });
    connect(mSource, &ImageSource::frameRejected, this,
            [this](QString why) { mProblem->setText(QStringLiteral("frame not shown: %1").arg(why)); });

    // A window without a screen, or a screen reporting a rate outside 1 to 1000, counts as 60 Hz.
    // The negated test also catches NaN, which fails both comparisons. At 60 Hz mRefresh becomes
    // about 16.67 ms.
    double rate = screen() ? screen()->refreshRate() : 60.0;
    if (!(rate >= 1.0 && rate <= 1000.0))
        rate = 60.0;
    mRefresh = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    mPresentTimer.setSingleShot(true);
    mPresentTimer.setTimerType(Qt::PreciseTimer);
    connect(&mPresentTimer, &QTimer::timeout, this, &MainWindow::present);
    mLastSecond = Clock::now();
    connect(&mSecondTimer, &QTimer::timeout, this, &MainWindow::everySecond);
    mSecondTimer.start(1000);

    if (!options.statsLog.isEmpty()) {
        // The file is emptied at each start. Line buffering, set before the first write, lets a
        // reader follow the log as each line is finished. If it cannot be opened, mStats stays
        // null and the viewer runs without a log.
        mStats = fopen(options.statsLog.toLocal8Bit().constData(), "w");
        if (!mStats)
            fprintf(stderr, "kxview: cannot write %s\n", options.statsLog.toLocal8Bit().constData());
        else
            setvbuf(mStats, nullptr, _IOLBF, 0);
    }
    if (options.exitAfter > 0)
        QTimer::singleShot(static_cast<int>(options.exitAfter * 1000), qApp, &QApplication::quit);
    if (options.commands) {
        auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
            char line[4096];
            if (!fgets(line, sizeof line, stdin)) {
                // At the end of input the descriptor stays readable, so an enabled notifier would
                // fire without pause. The window itself stays open.
                notifier->setEnabled(false);
                return;
            }
            const QString reply = command(QString::fromLocal8Bit(line).trimmed());
            fprintf(stdout, "%s\n", reply.toLocal8Bit().constData());
            // Standard output to a pipe is block buffered; without the flush a script would wait
            // for a reply still held here.
            fflush(stdout);
        });
        // Without buffering, stdio takes no more than the line asked for. Otherwise two commands
        // arriving together could both be read into its buffer, and the notifier, which watches
        // the descriptor, would not fire for the second.
        setvbuf(stdin, nullptr, _IONBF, 0);
    }
    resize(1400, 900);
}

MainWindow::~MainWindow()
{
    if (mStats)
        fclose(mStats);
}

// Presents at once when a refresh interval has passed since the last picture, else arms the timer
// for the remainder. Frames that arrive while the timer runs do not restart it, so a fast source
// cannot keep pushing the picture back.
void MainWindow::frameReady()
{
    const Clock::time_point now = Clock::now();
    const Clock::duration since = now - mLastPresent;
    if (since >= mRefresh) {
        present();
    } else if (!mPresentTimer.isActive()) {
        // Rounded up to whole milliseconds: 5.2 ms left waits 6. Waking before the slot would make
        // present() take the early moment as its new base and shift the grid.
        mPresentTimer.start(
            static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(mRefresh - since).count())));
    }
}

// The old type, mode and size are copied first because take() writes the new frame over mFrame.
// When there is nothing to take, the method returns with the pacing and the counters unchanged.
void MainWindow::present()
{
    const SampleType oldType = mFrame.type;
    const ColourMode oldMode = mFrame.mode;
    const int oldW = mFrame.width, oldH = mFrame.height;
    if (!mSource->mailbox().take(&mFrame))
        return;
    // Frames are shown on a grid of screen refreshes: the timer that waits for
    // the next one wakes a little late, and counting from the moment it woke
    // would lose a refresh every few (55 frames/s on a 60 Hz screen). A grid
    // fallen more than a refresh behind (no frames for a while) starts again.
    const Clock::time_point now = Clock::now();
    // At 60 Hz, with the last slot at 0 ms and a wake at 17.5, the slot is 16.67 and the lateness
    // 0.83, so 16.67 is stored and the next picture is due at 33.33, not 34.17. A wake at 50 is
    // over a refresh late and stores 50.
    const Clock::time_point slot = mLastPresent + mRefresh;
    mLastPresent = now >= slot && now - slot < mRefresh ? slot : now;
    mLastFrameTime = now;
    // Must come before redraw(), which asks mRenderer for the percentiles and histogram of this
    // frame.
    mRenderer.analyse(mFrame);
    redraw();
    ++mShown;
    // Measured after redraw(), which repaints at once, so the drawing time is included. Frames
    // without a time stamp above 0 add no latency. The array is used as a ring: the 4097th value
    // since the last reset overwrites the first.
    if (mFrame.timeStamp > 0) {
        mLastLatency = wallNow() - mFrame.timeStamp;
        mLatencies[mLatencyCount % mLatencies.size()] = mLastLatency;
        ++mLatencyCount;
    }
    if (oldType != mFrame.type || oldMode != mFrame.mode || oldW != mFrame.width || oldH != mFrame.height ||
        mFrameInfo->text().isEmpty())
        mFrameInfo->setText(QStringLiteral("%1 x %2 %3 %4")
                                .arg(mFrame.width)
                                .arg(mFrame.height)
                                .arg(colourModeName(mFrame.mode), sampleTypeName(mFrame.type)));
    // The cursor may rest while the frame changes under it, so the pixel text is made again from
    // the new samples.
    if (mHoverX >= 0)
        hover(mHoverX, mHoverY);
}

// Changes mLevels only when both fields are numbers and white is strictly above black; equal
// values are refused. Otherwise the earlier levels stay in use and the status bar says why.
void MainWindow::applyLevelsFromFields()
{
    bool okBlack = false, okWhite = false;
    const double black = mBlack->text().toDouble(&okBlack), white = mWhite->text().toDouble(&okWhite);
    if (okBlack && okWhite && white > black) {
        mLevels = {black, white};
        mProblem->clear();
    } else {
        mProblem->setText(QStringLiteral("black and white must be numbers, white above black"));
    }
}

// Draws the held frame again with the controls as they stand; before the first valid frame it does
// nothing. With Auto off, mLevels is used as the fields last set it, or as Auto last left it.
void MainWindow::redraw()
{
    if (!mFrame.valid())
        return;
    if (mAuto->isChecked()) {
        bool okLow = false, okHigh = false;
        double low = mLow->text().toDouble(&okLow), high = mHigh->text().toDouble(&okHigh);
        // A share must lie from 0 to below 50 percent, so the black and white shares together stay
        // below 100. An entry such as 60 or abc counts as 0.5, while the field keeps its text.
        if (!okLow || low < 0 || low >= 50)
            low = 0.5;
        if (!okHigh || high < 0 || high >= 50)
            high = 0.5;
        mLevels = mRenderer.percentileLevels(low, high);
        for (auto [edit, value] : {std::pair(mBlack, mLevels.black), std::pair(mWhite, mLevels.white)}) {
            const QString text = QString::number(value, 'g', 6);
            // A field with the focus is left alone, so frames arriving during typing do not
            // overwrite the entry.
            if (!edit->hasFocus() && edit->text() != text)
                edit->setText(text);
        }
    }
    drawView(true);
    mHistogram->setHistogram(mRenderer.histogram(), mRenderer.histogramLow(), mRenderer.histogramHigh(), mLevels.black,
                             mLevels.white);
}

void MainWindow::drawView(bool now)
{
    if (!mFrame.valid())
        return;
    // The size goes in before zoom and origin are read below, since a view that is fitting changes
    // both with the frame's size.
    mView->setFrameSize(QSize(mFrame.width, mFrame.height));
    // Only the view's pixels are drawn, from the samples straight to the
    // screen's colours: a frame of many megapixels costs what the window shows.
    const qreal ratio = mView->devicePixelRatioF();
    // The view still holds the picture given last, so this one is free to draw into. Origin and
    // zoom are scaled to device pixels: at a ratio of 2, a zoom of 0.5 becomes 1 and an origin of
    // (10, 20) becomes (20, 40).
    QImage &image = mImages[mNext];
    mRenderer.renderView(mFrame, mLevels, static_cast<ColourMap>(std::max(0, mMap->currentIndex())),
                         mDemosaic->isChecked(), mView->deviceSize(), mView->origin() * ratio, mView->zoom() * ratio,
                         ImageView::background().rgb(), &image);
    image.setDevicePixelRatio(ratio);
    mView->setImage(image);
    // Switches between 0 and 1 once the view holds the picture just drawn.
    mNext ^= 1;
    // A new frame is on the screen when drawing ends (its latency counts to here).
    if (now)
        mView->repaint();
}

// The position is kept so that present() can call this again for each new frame; a negative x
// stops that once the cursor has left the frame.
void MainWindow::hover(int x, int y)
{
    mHoverX = x;
    mHoverY = y;
    mPixel->setText(QString::fromStdString(describePixel(mFrame, x, y)));
}

// Rates come from counter differences divided by the measured time, not by a nominal second, as
// the timer may run late. 120 received and 60 shown in 1.0 s read as 60.0 frames/s shown, 60.0/s
// dropped.
void MainWindow::everySecond()
{
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - mLastSecond).count();
    mLastSecond = now;
    const uint64_t received = mSource->mailbox().received(), rejected = mSource->rejected();
    const uint64_t newReceived = received - mLastReceived, newShown = mShown - mLastShown;
    // A frame received just before the last tick may be shown after it, giving 0 received and 1
    // shown. The counters are unsigned, so the plain difference would wrap to a huge number.
    const uint64_t dropped = newReceived > newShown ? newReceived - newShown : 0;
    QString text = QStringLiteral("%1 frames/s shown, %2/s dropped")
                       .arg(newShown / seconds, 0, 'f', 1)
                       .arg(dropped / seconds, 0, 'f', 1);
    if (rejected != mLastRejected)
        text += QStringLiteral(", %1/s not shown (bad)").arg((rejected - mLastRejected) / seconds, 0, 'f', 1);
    // Waiting for a first shown frame ensures that mLastFrameTime has been set.
    if (mImageConnected && mShown > 0 && newReceived == 0) {
        const double idle = std::chrono::duration<double>(now - mLastFrameTime).count();
        text += QStringLiteral(", no frame for %1 s").arg(idle, 0, 'f', 0);
    }
    mRates->setText(text);
    writeStats(seconds);
    mLastReceived = received;
    mLastShown = mShown;
    mLastRejected = rejected;
}

// Writes one line with running totals for the frame counters and CPU time, but latencies only of
// the frames shown since the previous line. Without a log it returns at once.
void MainWindow::writeStats(double seconds)
{
    if (!mStats)
        return;
    // Set on the first call, so the first line reads t=0.0 and later ones count from there.
    static const Clock::time_point start = Clock::now();
    const size_t n = std::min(mLatencyCount, mLatencies.size());
    double median = 0, p99 = 0;
    if (n > 0) {
        // Sorting in place loses the order of arrival, which is harmless because the count is
        // reset below and the array fills from the start again.
        std::sort(mLatencies.begin(), mLatencies.begin() + n);
        median = mLatencies[n / 2];
        // The smallest value with at least 99 percent of the values at or below it: for n = 100
        // the index is 99 - 1 = 98, for n = 1 it is 0.
        p99 = mLatencies[std::min(n - 1, static_cast<size_t>(std::ceil(n * 0.99)) - 1)];
    }
    mLatencyCount = 0;
    fprintf(mStats,
            "t=%.1f received=%llu shown=%llu rejected=%llu latency_median_ms=%.2f latency_p99_ms=%.2f "
            "latency_count=%zu rss_kib=%ld cpu_s=%.3f interval_s=%.3f\n",
            std::chrono::duration<double>(Clock::now() - start).count(),
            static_cast<unsigned long long>(mSource->mailbox().received()), static_cast<unsigned long long>(mShown),
            static_cast<unsigned long long>(mSource->rejected()), median * 1e3, p99 * 1e3, n, residentKiB(),
            cpuSeconds(), seconds);
}

// Renders the whole frame into a picture of its own, apart from the view's two, so zoom and pan
// have no effect on the file. On failure it returns false with the reason in error; on success
// error is not touched.
bool MainWindow::saveSnapshot(const QString &path, QString *error)
{
    if (!mFrame.valid()) {
        *error = QStringLiteral("no frame to save yet");
        return false;
    }
    QImage shown;
    mRenderer.render(mFrame, mLevels, static_cast<ColourMap>(std::max(0, mMap->currentIndex())),
                     mDemosaic->isChecked(), &shown);
    if (shown.isNull()) {
        *error = QStringLiteral("no memory for a %1 x %2 picture").arg(mFrame.width).arg(mFrame.height);
        return false;
    }
    if (!shown.save(path, "PNG")) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

// Splits the line at spaces: "set black 12" gives verb set, name black and rest 12, and rest keeps
// its own spaces. The caller adds the line end to the reply.
QString MainWindow::command(const QString &line)
{
    const QString verb = line.section(' ', 0, 0);
    const QString name = line.section(' ', 1, 1);
    const QString rest = line.section(' ', 2);
    if (verb == "state") {
        const QPointF o = mView->origin();
        // The part of the frame visible in the view, grown outward to whole pixels and then
        // clipped to the widget. An origin of 10.4 with a drawn width of 100 covers 10 to 111, so
        // 101 pixels. The reply gives its corner in screen coordinates.
        const QRect drawn = QRectF(o, QSizeF(mFrame.width * mView->zoom(), mFrame.height * mView->zoom()))
                                .toAlignedRect()
                                .intersected(mView->rect());
        const QPoint g = mView->mapToGlobal(drawn.topLeft());
        return QStringLiteral("state image=%1 ioc=%2/%3 panel=%4 shown=%5 received=%6 rejected=%7 frame=%8x%9 "
                              "mode=%10 type=%11 id=%12 view=%13,%14,%15,%16 black=%17 white=%18")
            .arg(mImageConnected ? "connected" : "disconnected")
            .arg(mPanel->connectedCount())
            .arg(mPanel->recordCount())
            .arg(mPanel->findChild<QWidget *>("controls")->isEnabled() ? "enabled" : "disabled")
            .arg(mShown)
            .arg(mSource->mailbox().received())
            .arg(mSource->rejected())
            .arg(mFrame.width)
            .arg(mFrame.height)
            .arg(colourModeName(mFrame.mode), sampleTypeName(mFrame.type))
            .arg(mFrame.uniqueId)
            .arg(g.x())
            .arg(g.y())
            .arg(drawn.width())
            .arg(drawn.height())
            .arg(mLevels.black)
            .arg(mLevels.white);
    }
    if (verb == "quit") {
        // Quitting waits for the next turn of the event loop, so the reply is written first.
        QTimer::singleShot(0, qApp, &QApplication::quit);
        return QStringLiteral("ok");
    }
    if (verb == "snapshot" || verb == "grab") {
        QString error;
        if (verb == "grab")
            return grab().save(name, "PNG") ? QStringLiteral("ok") : QStringLiteral("error cannot write ") + name;
        return saveSnapshot(name, &error) ? QStringLiteral("ok") : QStringLiteral("error ") + error;
    }
    QWidget *widget = findChild<QWidget *>(name);
    if (!widget)
        return QStringLiteral("error no widget %1").arg(name);
    if (verb == "value") {
        QString text;
        if (auto *label = qobject_cast<QLabel *>(widget))
            text = label->text();
        else if (auto *edit = qobject_cast<QLineEdit *>(widget))
            text = edit->text();
        else if (auto *combo = qobject_cast<QComboBox *>(widget))
            text = combo->currentText();
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            text = button->isChecked() ? "checked" : "unchecked";
        // The text goes in last, so a percent sign and digit within it are not taken for a place
        // to fill.
        return QStringLiteral("value %1 enabled=%2 style=%3 text=%4")
            .arg(name)
            .arg(widget->isEnabled() ? 1 : 0)
            .arg(widget->styleSheet().isEmpty() ? "plain" : "alarm")
            .arg(text);
    }
    // Checked after "value", so a greyed widget can still be read but not operated.
    if (!widget->isEnabled())
        return QStringLiteral("error %1 is greyed").arg(name);
    if (verb == "click") {
        if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            button->click();
            return QStringLiteral("ok");
        }
    } else if (verb == "set") {
        // As a person would: type the text, then Return; or choose the entry.
        if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            // insert() replaces the selected text and obeys the field's validator, which setText()
            // does not. Return is then signalled by hand, and giving up the focus lets redraw()
            // update the field again.
            edit->setFocus();
            edit->selectAll();
            edit->insert(rest);
            emit edit->returnPressed();
            edit->clearFocus();
            return QStringLiteral("ok");
        }
        if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            const int index = combo->findText(rest);
            if (index < 0)
                return QStringLiteral("error %1 has no entry %2").arg(name, rest);
            combo->setCurrentIndex(index);
            // Qt emits activated() only for a person's choice, so it is sent by hand for slots
            // that listen to it. It goes out even when the entry was already current.
            emit combo->activated(index);
            return QStringLiteral("ok");
        }
        if (auto *box = qobject_cast<QCheckBox *>(widget)) {
            box->setChecked(rest == "1" || rest == "on" || rest == "true");
            return QStringLiteral("ok");
        }
    }
    return QStringLiteral("error cannot %1 %2").arg(verb, name);
}

} // namespace kxview
