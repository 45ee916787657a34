#include "pvaImageSource.h"

#include <mutex>

#include <pv/pvData.h>
#include <pva/client.h>

#include "ntndarrayFrame.h"

namespace kxview {

struct PvaImageSource::Client : pvac::ClientChannel::MonitorCallback, pvac::ClientChannel::ConnectCallback {
    explicit Client(PvaImageSource *owner) : owner(owner) {}

    void connectEvent(const pvac::ConnectEvent &event) override
    {
        owner->report(event.connected, event.connected
                                           ? QStringLiteral("%1 connected (%2)").arg(owner->mName, QString::fromStdString(event.peerName))
                                           : QStringLiteral("%1 disconnected").arg(owner->mName));
    }

    void monitorEvent(const pvac::MonitorEvent &event) override
    {
        switch (event.event) {
        case pvac::MonitorEvent::Fail:
            owner->report(false, QStringLiteral("%1: %2").arg(owner->mName, QString::fromStdString(event.message)));
            return;
        case pvac::MonitorEvent::Disconnect:
            owner->report(false, QStringLiteral("%1 disconnected").arg(owner->mName));
            return;
        case pvac::MonitorEvent::Cancel: return;
        case pvac::MonitorEvent::Data: break;
        }
        // Recursive: pvAccess may deliver the first event while monitor() has
        // not yet returned to the thread that asked for it.
        std::lock_guard<std::recursive_mutex> guard(lock);
        while (monitor.poll()) {
            Frame frame;
            std::string error;
            // A channel that has had no frame yet sends its structure with
            // nothing in the value: no frame, and no bad one.
            const auto value = monitor.root ? monitor.root->getSubField<epics::pvData::PVUnion>("value") : nullptr;
            if (value && !value->get())
                continue;
            if (monitor.root && frameFromNTNDArray(*monitor.root, &frame, &error))
                owner->deliver(std::move(frame));
            else
                owner->reject(QString::fromStdString(error.empty() ? "an empty update" : error));
        }
    }

    PvaImageSource *const owner;
    // Guards `monitor` between its making and the callbacks that poll it.
    std::recursive_mutex lock;
    pvac::ClientProvider provider;
    pvac::ClientChannel channel;
    pvac::Monitor monitor;
};

PvaImageSource::PvaImageSource(const QString &channel, QObject *parent)
    : ImageSource(parent), mName(channel), mClient(std::make_unique<Client>(this))
{
    try {
        mClient->provider = pvac::ClientProvider("pva");
        mClient->channel = mClient->provider.connect(channel.toStdString());
        mClient->channel.addConnectListener(mClient.get());
        std::lock_guard<std::recursive_mutex> guard(mClient->lock);
        mClient->monitor = mClient->channel.monitor(mClient.get());
    } catch (std::exception &e) {
        report(false, QStringLiteral("%1: %2").arg(channel, QString::fromStdString(e.what())));
    }
}

PvaImageSource::~PvaImageSource()
{
    // After cancel() no callback runs, and none is running.
    if (mClient->monitor)
        mClient->monitor.cancel();
    if (mClient->channel)
        mClient->channel.removeConnectListener(mClient.get());
}

} // namespace kxview
