// The viewer's window: the frame with its display controls and histogram, the
// camera's control panel, and a status bar with the image channel's state,
// the frames shown and dropped per second and the pixel under the cursor.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>

#include "frame.h"
#include "frameRenderer.h"

namespace kxview {

class ControlPanel;
class HistogramView;
class ImageSource;
class ImageView;

struct ViewerOptions {
    QString cam;        // record prefix of the camera, e.g. "KX:cam1:"
    QString image;      // record prefix of the image waveform, e.g. "KX:image1:"
    QString pvaChannel; // pvAccess image channel, e.g. "KX:Pva1:Image"
    bool overCa = false;
    // A line of figures every second to this file (see docs/kxview.md).
    QString statsLog;
    // Ends the viewer after this many seconds (0: never).
    double exitAfter = 0;
    // Reads test and scripting commands from standard input.
    bool commands = false;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const ViewerOptions &options, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Saves the frame as shown (full resolution, levels and colour map applied).
    bool saveSnapshot(const QString &path, QString *error);
    // Runs one command line (see docs/kxview.md); returns the reply line.
    QString command(const QString &line);

private:
    void frameReady();
    void present();
    void everySecond();
    void applyLevelsFromFields();
    void redraw();
    // Draws the held frame for the view's zoom and pan; `now` paints it at once.
    void drawView(bool now);
    void hover(int x, int y);
    void writeStats(double seconds);

    const ViewerOptions mOptions;
    ImageSource *mSource = nullptr;
    ControlPanel *mPanel = nullptr;
    ImageView *mView = nullptr;
    HistogramView *mHistogram = nullptr;
    QCheckBox *mAuto = nullptr;
    QLineEdit *mLow = nullptr, *mHigh = nullptr, *mBlack = nullptr, *mWhite = nullptr;
    QComboBox *mMap = nullptr;
    QCheckBox *mDemosaic = nullptr;
    QLabel *mChannelState = nullptr, *mRates = nullptr, *mFrameInfo = nullptr, *mPixel = nullptr;
    QLabel *mProblem = nullptr;

    FrameRenderer mRenderer;
    Frame mFrame;
    // Two pictures of the view in turn: the view keeps a reference to the one
    // it shows, so drawing into the other never copies.
    std::array<QImage, 2> mImages;
    int mNext = 0;
    bool mViewRedrawQueued = false;
    Levels mLevels;
    bool mImageConnected = false;

    // The display draws at most once per screen refresh.
    std::chrono::steady_clock::duration mRefresh;
    std::chrono::steady_clock::time_point mLastPresent{};
    QTimer mPresentTimer;
    QTimer mSecondTimer;
    std::chrono::steady_clock::time_point mLastSecond;
    std::chrono::steady_clock::time_point mLastFrameTime;

    uint64_t mShown = 0;
    uint64_t mLastShown = 0, mLastReceived = 0, mLastRejected = 0;
    // Latencies of the frames shown this second (seconds), for the figures.
    std::array<double, 4096> mLatencies{};
    size_t mLatencyCount = 0;
    double mLastLatency = 0;
    FILE *mStats = nullptr;
    int mHoverX = -1, mHoverY = -1;
};

} // namespace kxview
