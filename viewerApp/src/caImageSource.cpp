#include "caImageSource.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include <cadef.h>
#include <epicsTime.h>

namespace kxview {

namespace {
constexpr int kArrayData = 0, kSize0 = 1, kSize1 = 2, kSize2 = 3, kColourMode = 4, kDataType = 5;
const char *const kRecords[] = {"ArrayData", "ArraySize0_RBV", "ArraySize1_RBV", "ArraySize2_RBV",
                                "ColorMode_RBV", "DataType_RBV"};
constexpr int kChannels = 6;
// The display holds one frame, the mailbox one, one is being filled and one
// may wait for its geometry records.
constexpr size_t kBuffers = 5;
} // namespace

// Frame buffers the waveform's callback fills. A frame's samples hold their
// buffer through a shared pointer whose deleter hands it back; the pointers'
// control blocks come from slots of the pool too, so that a steady stream
// allocates nothing.
struct BufferPool {
    struct Buffer {
        std::vector<unsigned char> bytes;
        // Atomic: set by the callback that fills it, cleared by whichever
        // thread lets go of the frame last.
        std::atomic<bool> inUse{false};
    };
    static constexpr size_t kSlotBytes = 128;
    struct alignas(std::max_align_t) Slot {
        unsigned char bytes[kSlotBytes];
    };
    std::array<Buffer, kBuffers> buffers;
    std::array<Slot, kBuffers> cells;
    std::array<std::atomic<bool>, kBuffers> cellInUse{};

    void *allocateSlot(size_t n)
    {
        if (n <= kSlotBytes)
            for (size_t i = 0; i < kBuffers; ++i)
                if (!cellInUse[i].exchange(true, std::memory_order_acquire))
                    return cells[i].bytes;
        return ::operator new(n);
    }
    void freeSlot(void *p)
    {
        for (size_t i = 0; i < kBuffers; ++i)
            if (p == cells[i].bytes) {
                cellInUse[i].store(false, std::memory_order_release);
                return;
            }
        ::operator delete(p);
    }
};

template <typename T> struct SlotAllocator {
    using value_type = T;
    std::shared_ptr<BufferPool> pool;
    explicit SlotAllocator(std::shared_ptr<BufferPool> p) : pool(std::move(p)) {}
    template <typename U> SlotAllocator(const SlotAllocator<U> &other) : pool(other.pool) {}
    T *allocate(size_t n) { return static_cast<T *>(pool->allocateSlot(n * sizeof(T))); }
    void deallocate(T *p, size_t) { pool->freeSlot(p); }
    template <typename U> bool operator==(const SlotAllocator<U> &o) const { return pool == o.pool; }
    template <typename U> bool operator!=(const SlotAllocator<U> &o) const { return pool != o.pool; }
};

struct CaImageSource::Channels {
    struct Slot {
        Channels *owner;
        int index;
        chid id = nullptr;
        std::atomic<bool> subscribed{false};
    };
    CaImageSource *source = nullptr;
    std::array<Slot, kChannels> links{{{this, 0}, {this, 1}, {this, 2}, {this, 3}, {this, 4}, {this, 5}}};
    // The geometry records' last values, written by their callbacks.
    std::array<std::atomic<long>, kChannels> values{};
    // Shared with the frames still held, which may outlive the source.
    const std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

    // A waveform update whose geometry records had not yet caught up.
    struct Pending {
        BufferPool::Buffer *buffer = nullptr;
        long dbrType = 0;
        size_t count = 0;
        double time = 0.0;
        QString why;
    };
    std::mutex mPendingLock;
    Pending mPending; // guarded by mPendingLock

    bool describe(long dbrType, size_t count, Frame *frame, QString *why) const;
    void deliver(Frame &&frame, BufferPool::Buffer *buffer);
    void frame(const event_handler_args &ev);
    // A geometry record's new value: a waiting update that now fits goes out.
    void geometryChanged();
};

namespace {

SampleType nativeSampleType(long dbrType, long dataType)
{
    SampleType native;
    switch (dbrType) {
    case DBR_TIME_CHAR: native = SampleType::UInt8; break;
    case DBR_TIME_SHORT: native = SampleType::Int16; break;
    case DBR_TIME_LONG: native = SampleType::Int32; break;
    case DBR_TIME_FLOAT: native = SampleType::Float32; break;
    default: native = SampleType::Float64; break;
    }
    // The driver's type says signed or unsigned where the waveform's element has its size.
    if (dataType >= 0 && dataType <= 9 && sampleSize(static_cast<SampleType>(dataType)) == sampleSize(native))
        return static_cast<SampleType>(dataType);
    return native;
}

} // namespace

// The frame the geometry records describe for an update of `count` samples of
// `dbrType`, or false with the reason they do not fit.
bool CaImageSource::Channels::describe(long dbrType, size_t count, Frame *frame, QString *why) const
{
    const long colour = values[kColourMode];
    const long s0 = values[kSize0], s1 = values[kSize1], s2 = values[kSize2];
    frame->type = nativeSampleType(dbrType, values[kDataType]);
    switch (colour) {
    case 0: frame->mode = ColourMode::Mono; break;
    case 1: frame->mode = ColourMode::Bayer; break;
    case 2: frame->mode = ColourMode::RGB1; break;
    case 3: frame->mode = ColourMode::RGB2; break;
    case 4: frame->mode = ColourMode::RGB3; break;
    default: *why = QStringLiteral("colour mode %1 is not shown").arg(colour); return false;
    }
    long w = s0, h = s1, c = 1;
    if (frame->mode == ColourMode::RGB1)
        c = s0, w = s1, h = s2;
    else if (frame->mode == ColourMode::RGB2)
        c = s1, h = s2;
    else if (frame->mode == ColourMode::RGB3)
        c = s2;
    if (frame->channels() == 3 && c != 3) {
        *why = QStringLiteral("a %1 frame needs 3 colours, the sizes say %2").arg(colourModeName(frame->mode)).arg(c);
        return false;
    }
    frame->width = w < 0 || w > kMaxSide ? 0 : static_cast<int>(w);
    frame->height = h < 0 || h > kMaxSide ? 0 : static_cast<int>(h);
    std::string error;
    if (!checkGeometry(*frame, count, &error)) {
        *why = QString::fromStdString(error);
        return false;
    }
    return true;
}

void CaImageSource::Channels::deliver(Frame &&frame, BufferPool::Buffer *buffer)
{
    frame.samples = std::shared_ptr<const void>(
        buffer->bytes.data(), [buffer](const void *) { buffer->inUse.store(false, std::memory_order_release); },
        SlotAllocator<char>(pool));
    source->deliver(std::move(frame));
}

void CaImageSource::Channels::frame(const event_handler_args &ev)
{
    if (ev.status != ECA_NORMAL || !ev.dbr)
        return;
    const epicsTimeStamp *stamp;
    const void *samples;
    switch (ev.type) {
    case DBR_TIME_CHAR: {
        auto *v = static_cast<const dbr_time_char *>(ev.dbr);
        stamp = &v->stamp, samples = &v->value;
        break;
    }
    case DBR_TIME_SHORT: {
        auto *v = static_cast<const dbr_time_short *>(ev.dbr);
        stamp = &v->stamp, samples = &v->value;
        break;
    }
    case DBR_TIME_LONG: {
        auto *v = static_cast<const dbr_time_long *>(ev.dbr);
        stamp = &v->stamp, samples = &v->value;
        break;
    }
    case DBR_TIME_FLOAT: {
        auto *v = static_cast<const dbr_time_float *>(ev.dbr);
        stamp = &v->stamp, samples = &v->value;
        break;
    }
    case DBR_TIME_DOUBLE: {
        auto *v = static_cast<const dbr_time_double *>(ev.dbr);
        stamp = &v->stamp, samples = &v->value;
        break;
    }
    default: return;
    }
    const size_t count = static_cast<size_t>(ev.count);
    std::lock_guard<std::mutex> guard(mPendingLock);
    // An update that never met sizes of its own is superseded: said now.
    if (mPending.buffer) {
        mPending.buffer->inUse.store(false, std::memory_order_release);
        mPending.buffer = nullptr;
        source->reject(mPending.why);
    }
    Frame frame;
    QString why;
    const bool fits = describe(ev.type, count, &frame, &why);
    BufferPool::Buffer *buffer = nullptr;
    for (auto &b : pool->buffers)
        if (!b.inUse.exchange(true, std::memory_order_acquire)) {
            buffer = &b;
            break;
        }
    if (!buffer) {
        source->reject(QStringLiteral("no free frame buffer"));
        return;
    }
    // Grows to the largest frame seen, then stays.
    const size_t bytes = count * dbr_value_size[ev.type];
    buffer->bytes.resize(bytes);
    memcpy(buffer->bytes.data(), samples, bytes);
    const double time = stamp->secPastEpoch + POSIX_TIME_AT_EPICS_EPOCH + stamp->nsec * 1e-9;
    if (!fits) {
        // Between frames of two sizes Channel Access may bring the waveform
        // before the records that describe it: it waits for them, until the
        // next update.
        mPending = {buffer, ev.type, count, time, why};
        return;
    }
    frame.timeStamp = time;
    deliver(std::move(frame), buffer);
}

void CaImageSource::Channels::geometryChanged()
{
    std::lock_guard<std::mutex> guard(mPendingLock);
    if (!mPending.buffer)
        return;
    Frame frame;
    if (!describe(mPending.dbrType, mPending.count, &frame, &mPending.why))
        return;
    frame.timeStamp = mPending.time;
    BufferPool::Buffer *buffer = mPending.buffer;
    mPending.buffer = nullptr;
    deliver(std::move(frame), buffer);
}

CaImageSource::CaImageSource(const QString &records, QObject *parent)
    : ImageSource(parent), mPrefix(records), mChannels(std::make_unique<Channels>())
{
    mChannels->source = this;
    for (auto &v : mChannels->values)
        v = -1;
    for (auto &slot : mChannels->links) {
        auto connection = [](struct connection_handler_args args) {
            auto *slot = static_cast<Channels::Slot *>(ca_puser(args.chid));
            Channels *channels = slot->owner;
            const bool up = args.op == CA_OP_CONN_UP;
            if (up && !slot->subscribed.exchange(true)) {
                evid ignored;
                if (slot->index == kArrayData) {
                    const short field = ca_field_type(args.chid);
                    const chtype request = field == DBF_CHAR    ? DBR_TIME_CHAR
                                           : field == DBF_SHORT ? DBR_TIME_SHORT
                                           : field == DBF_LONG  ? DBR_TIME_LONG
                                           : field == DBF_FLOAT ? DBR_TIME_FLOAT
                                                                : DBR_TIME_DOUBLE;
                    // Count 0: each update as long as the frame that filled it.
                    ca_create_subscription(request, 0, args.chid, DBE_VALUE,
                                           [](event_handler_args ev) { static_cast<Channels *>(ev.usr)->frame(ev); },
                                           channels, &ignored);
                } else {
                    ca_create_subscription(DBR_LONG, 1, args.chid, DBE_VALUE,
                                           [](event_handler_args ev) {
                                               auto *s = static_cast<Channels::Slot *>(ev.usr);
                                               if (ev.status == ECA_NORMAL && ev.dbr) {
                                                   s->owner->values[s->index] = *static_cast<const dbr_long_t *>(ev.dbr);
                                                   s->owner->geometryChanged();
                                               }
                                           },
                                           slot, &ignored);
                }
                ca_flush_io();
            }
            if (slot->index == kArrayData) {
                const QString name = channels->source->channelName();
                channels->source->report(up, up ? name + " connected" : name + " disconnected");
            }
        };
        const QByteArray name = (records + kRecords[slot.index]).toLatin1();
        ca_create_channel(name.constData(), connection, &slot, CA_PRIORITY_DEFAULT, &slot.id);
    }
    ca_flush_io();
}

CaImageSource::~CaImageSource()
{
    for (auto &slot : mChannels->links)
        if (slot.id)
            ca_clear_channel(slot.id);
    ca_flush_io();
}

} // namespace kxview
