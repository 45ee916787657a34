// The frame on the screen: zoom (wheel, about the cursor), pan (drag), fit to
// the window (double click, or whenever the frame changes size while fitting).
#pragma once
#include <QImage>
#include <QPointF>
#include <QWidget>

namespace kxview {

class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget *parent = nullptr);

    // Shows `image` (the view keeps a shallow copy until the next call).
    void setImage(const QImage &image);
    const QImage &image() const { return mImage; }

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

    QImage mImage;
    bool mFit = true;
    double mZoom = 1.0;
    QPointF mOrigin;
    bool mDragging = false;
    QPointF mDragFrom;
};

} // namespace kxview
