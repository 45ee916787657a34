/*
 * Draws 256 bin counts as bars of logarithmic height, with a vertical line at each of two sample
 * levels. setHistogram copies its input and asks for a repaint; paintEvent works from those copies
 * alone.
 */
#include "histogramView.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

namespace kxview {

HistogramView::HistogramView(QWidget *parent) : QWidget(parent)
{
    setMinimumHeight(70);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HistogramView::setHistogram(const std::array<uint32_t, 256> &bins, double low, double high, double black,
                                 double white)
{
    mBins = bins;
    mLow = low;
    // An empty range is widened to one unit, because paintEvent divides by mHigh - mLow.
    mHigh = high > low ? high : low + 1;
    mBlack = black;
    mWhite = white;
    update();
}

void HistogramView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(24, 24, 24));
    const uint32_t most = *std::max_element(mBins.begin(), mBins.end());
    if (most == 0)
        return;
    const double top = std::log1p(static_cast<double>(most));
    const double w = width() / 256.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(170, 190, 220));
    for (int i = 0; i < 256; ++i) {
        // With a highest count of 1000 in a view 70 pixels high, a count of 10 gets 2.40 / 6.91 *
        // 68, about 24 pixels; a linear scale would give it less than one.
        const double h = std::log1p(static_cast<double>(mBins[i])) / top * (height() - 2);
        painter.drawRect(QRectF(i * w, height() - h, std::max(w, 1.0), h));
    }
    auto at = [&](double v) { return (v - mLow) / (mHigh - mLow) * width(); };
    painter.setPen(QPen(QColor(90, 160, 255), 2));
    painter.drawLine(QPointF(at(mBlack), 0), QPointF(at(mBlack), height()));
    painter.setPen(QPen(QColor(255, 200, 60), 2));
    painter.drawLine(QPointF(at(mWhite), 0), QPointF(at(mWhite), height()));
}

} // namespace kxview
