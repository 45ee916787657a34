// Frames from the image waveform over Channel Access (the records of an image
// array port: ArrayData with ArraySize0..2_RBV, ColorMode_RBV, DataType_RBV),
// for IOCs or sites without pvAccess. Channel Access hands the samples only for
// the length of its callback, so each frame is copied, into buffers that are
// reused once the display has let go of them.
#pragma once
#include <memory>

#include "imageSource.h"

namespace kxview {

class CaImageSource : public ImageSource {
    Q_OBJECT
public:
    // `records` is the records' prefix, e.g. "KX:image1:". GUI thread, with the
    // Channel Access context made.
    explicit CaImageSource(const QString &records, QObject *parent = nullptr);
    ~CaImageSource() override;
    QString channelName() const override { return mPrefix + "ArrayData"; }

private:
    struct Channels;
    const QString mPrefix;
    std::unique_ptr<Channels> mChannels;
};

} // namespace kxview
