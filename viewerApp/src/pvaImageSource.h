// Frames from the driver's pvAccess image channel (NTNDArray), through base's
// pvAccess client. The monitor's callbacks run on pvAccess's threads, where each
// structure is read into a Frame that shares the received array.
#pragma once
#include <memory>

#include "imageSource.h"

namespace kxview {

class PvaImageSource : public ImageSource {
    Q_OBJECT
public:
    // Starts searching at once; GUI thread.
    explicit PvaImageSource(const QString &channel, QObject *parent = nullptr);
    ~PvaImageSource() override;
    QString channelName() const override { return mName; }

private:
    struct Client;
    const QString mName;
    std::unique_ptr<Client> mClient;
};

} // namespace kxview
