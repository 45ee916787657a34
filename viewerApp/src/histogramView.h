// The histogram of the frame on the screen (logarithmic counts), with the black
// and white levels drawn over it.
#pragma once
#include <array>
#include <cstdint>

#include <QWidget>

namespace kxview {

class HistogramView : public QWidget {
    Q_OBJECT
public:
    explicit HistogramView(QWidget *parent = nullptr);
    // Bins over [low, high) of sample values; levels in the same units.
    void setHistogram(const std::array<uint32_t, 256> &bins, double low, double high, double black, double white);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    std::array<uint32_t, 256> mBins{};
    double mLow = 0, mHigh = 1, mBlack = 0, mWhite = 1;
};

} // namespace kxview
