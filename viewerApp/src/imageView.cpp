/*
 * Shows a picture already rendered for the view, and turns mouse and wheel input into a zoom and
 * an origin for the next one. A frame pixel p lies at mOrigin + p * mZoom in widget coordinates,
 * while the picture is measured in device pixels. viewChanged tells the owner that the picture no
 * longer matches the view. mFit keeps the whole frame in view until the user zooms or drags.
 */
#include "imageView.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace kxview {

ImageView::ImageView(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setMinimumSize(160, 120);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ImageView::setFrameSize(QSize size)
{
    // An unchanged size returns early, so a stream of equal frames leaves the zoom alone and sends
    // no signals.
    if (size == mFrameSize)
        return;
    mFrameSize = size;
    if (mFit)
        applyFit();
}

void ImageView::setImage(const QImage &image)
{
    mImage = image;
    update();
}

QSize ImageView::deviceSize() const
{
    const qreal ratio = devicePixelRatioF();
    // Rounded up so that the picture reaches the far edge: 101 units at a ratio of 1.5 need 152
    // pixels.
    return QSize(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
}

void ImageView::fit()
{
    mFit = true;
    applyFit();
    emit viewChanged();
}

void ImageView::applyFit()
{
    if (mFrameSize.isEmpty())
        return;
    // The tighter side decides: a 1600 x 1000 frame in an 800 x 600 view gives min(0.5, 0.6) =
    // 0.5, and the 100 units left in height put the origin at y = 50.
    const double z = std::min(width() / double(mFrameSize.width()), height() / double(mFrameSize.height()));
    // A view without width or height would give zero, and zoomAbout and report divide by mZoom.
    mZoom = z > 0 ? z : 1.0;
    mOrigin = QPointF((width() - mFrameSize.width() * mZoom) / 2, (height() - mFrameSize.height() * mZoom) / 2);
    emit zoomChanged(mZoom);
}

void ImageView::setZoom(double zoom)
{
    zoomAbout(zoom, QPointF(width() / 2.0, height() / 2.0));
}

void ImageView::zoomAbout(double zoom, QPointF at)
{
    zoom = std::clamp(zoom, 1.0 / 64, 64.0);
    // The frame point under `at` stays under it.
    const QPointF frame = (at - mOrigin) / mZoom;
    // The frame point is worked out with the old zoom first. Going from 1 to 2 about x = 400 with
    // the origin at 0 moves the origin to 400 - 800 = -400.
    mZoom = zoom;
    mOrigin = at - frame * mZoom;
    mFit = false;
    emit zoomChanged(mZoom);
    emit viewChanged();
}

void ImageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The picture is the view's size in device pixels, already zoomed and
    // panned: drawn as it is, without scaling or smoothing, in one copy. Only
    // while a new size waits for its picture is some of the view bare.
    if (mImage.isNull() || mImage.size() != deviceSize())
        painter.fillRect(rect(), background());
    if (mImage.isNull())
        return;
    painter.drawImage(QPointF(0, 0), mImage);
}

void ImageView::resizeEvent(QResizeEvent *)
{
    if (mFit)
        applyFit();
    emit viewChanged();
}

void ImageView::wheelEvent(QWheelEvent *event)
{
    // A usual wheel notch is 120; finer devices send fractions, which the power turns into
    // proportionally smaller zoom steps.
    const double steps = event->angleDelta().y() / 120.0;
    zoomAbout(mZoom * std::pow(1.25, steps), event->position());
}

void ImageView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        mDragging = true;
        mDragFrom = event->position();
        setCursor(Qt::ClosedHandCursor);
    }
}

void ImageView::mouseMoveEvent(QMouseEvent *event)
{
    if (mDragging) {
        mOrigin += event->position() - mDragFrom;
        // Each move adds only the distance since the last one, so the start point must follow the
        // cursor.
        mDragFrom = event->position();
        mFit = false;
        emit viewChanged();
    }
    report(event->position());
}

void ImageView::mouseReleaseEvent(QMouseEvent *)
{
    mDragging = false;
    unsetCursor();
}

void ImageView::mouseDoubleClickEvent(QMouseEvent *) { fit(); }

void ImageView::leaveEvent(QEvent *) { emit hover(-1, -1); }

void ImageView::report(QPointF at)
{
    const QPointF frame = (at - mOrigin) / mZoom;
    // floor, not a plain cast: -0.4 would be cut to 0 and count as inside the frame.
    const int x = static_cast<int>(std::floor(frame.x())), y = static_cast<int>(std::floor(frame.y()));
    if (mFrameSize.isEmpty() || x < 0 || y < 0 || x >= mFrameSize.width() || y >= mFrameSize.height())
        emit hover(-1, -1);
    else
        emit hover(x, y);
}

} // namespace kxview
