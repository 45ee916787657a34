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

void ImageView::setImage(const QImage &image)
{
    const bool resized = image.size() != mImage.size();
    mImage = image;
    if (resized && mFit)
        applyFit();
    update();
}

void ImageView::fit()
{
    mFit = true;
    applyFit();
    update();
}

void ImageView::applyFit()
{
    if (mImage.isNull())
        return;
    const double z = std::min(width() / double(mImage.width()), height() / double(mImage.height()));
    mZoom = z > 0 ? z : 1.0;
    mOrigin = QPointF((width() - mImage.width() * mZoom) / 2, (height() - mImage.height() * mZoom) / 2);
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
    mZoom = zoom;
    mOrigin = at - frame * mZoom;
    mFit = false;
    emit zoomChanged(mZoom);
    update();
}

void ImageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(48, 48, 48));
    if (mImage.isNull())
        return;
    // Magnified pixels stay square blocks. Reduced frames are smoothed up to
    // 2 megapixels: beyond, smoothing costs more than a frame period at the
    // camera's rate, and nearest pixels keep the display at the screen's rate.
    painter.setRenderHint(QPainter::SmoothPixmapTransform,
                          mZoom < 1.0 && static_cast<qint64>(mImage.width()) * mImage.height() <= 2000000);
    const QRectF target(mOrigin, QSizeF(mImage.width() * mZoom, mImage.height() * mZoom));
    painter.drawImage(target, mImage);
}

void ImageView::resizeEvent(QResizeEvent *)
{
    if (mFit)
        applyFit();
}

void ImageView::wheelEvent(QWheelEvent *event)
{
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
        mDragFrom = event->position();
        mFit = false;
        update();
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
    const int x = static_cast<int>(std::floor(frame.x())), y = static_cast<int>(std::floor(frame.y()));
    if (mImage.isNull() || x < 0 || y < 0 || x >= mImage.width() || y >= mImage.height())
        emit hover(-1, -1);
    else
        emit hover(x, y);
}

} // namespace kxview
