// The frame on the screen: zoom (wheel, about the cursor), pan (drag), fit to
// the window (double click, or whenever the frame changes size while fitting).
// It shows a picture of its own size, drawn for its zoom and pan, unscaled.
#pragma once
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QWidget>

namespace kxview {

class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget *parent = nullptr);

    // The frame shown is of `size`: the view fits it when it changes while fitting.
    void setFrameSize(QSize size);
    QSize frameSize() const { return mFrameSize; }
    // Shows `image`, the view's picture of the frame at the view's size in
    // device pixels (FrameRenderer::renderView) with the view's device pixel
    // ratio; the view keeps a shallow copy until the next call.
    void setImage(const QImage &image);
    // The size in device pixels a picture of the whole view has.
    QSize deviceSize() const;
    static QColor background() { return QColor(48, 48, 48); }

    void fit();
    bool fitting() const { return mFit; }
    // Screen pixels per frame pixel; 1 shows the frame as it is.
    void setZoom(double zoom);
    double zoom() const { return mZoom; }
    // Where the frame's pixel (0, 0) corner is drawn, in the widget.
    QPointF origin() const { return mOrigin; }

signals:
    // The frame pixel under the cursor, (-1, -1) when it leaves the frame.
    void hover(int x, int y);
    void zoomChanged(double zoom);
    // Zoom, pan or size changed: the picture is to be drawn again.
    void viewChanged();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    void zoomAbout(double zoom, QPointF at);
    void applyFit();
    void report(QPointF at);

    QSize mFrameSize;
    QImage mImage;
    bool mFit = true;
    double mZoom = 1.0;
    QPointF mOrigin;
    bool mDragging = false;
    QPointF mDragFrom;
};

} // namespace kxview
