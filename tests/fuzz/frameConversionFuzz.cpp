// libFuzzer target: frame conversion of crafted buffers.
//
// Each input describes one buffer as the stream could hand it to the polling
// thread: a successful image with any width, height, offsets and pixel format,
// any received size up to the buffer's capacity, and the driver's pixel
// conversion and shift settings; the rest of the input is the pixel bytes. The
// buffer's fields go through the frame layout step on its own (no driver), and
// the buffer through the driver's own conversion (processBuffer) with the port
// lock held, as the polling thread does it; a consumer reads every byte of each
// published array. A published array must fit the memory it owns and have the
// size its geometry and type say, and the driver must publish exactly what the
// layout step accepts, with its size; anything else, and any sanitizer report,
// ends the run as a crash.
#include <arv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "KxAravisFrameLayout.h"
#include "aravisTestSupport.h"
#include "asynDriver.h"

namespace {

const char *kPort = "FUZZCONV";

// Known formats first, so that a small selector reaches every branch; a
// selector beyond the table takes the raw code from the input.
const guint32 kFormats[] = {
    ARV_PIXEL_FORMAT_MONO_8, ARV_PIXEL_FORMAT_RGB_8_PACKED,
    ARV_PIXEL_FORMAT_BAYER_GR_8, ARV_PIXEL_FORMAT_BAYER_RG_8, ARV_PIXEL_FORMAT_BAYER_GB_8,
    ARV_PIXEL_FORMAT_BAYER_BG_8, ARV_PIXEL_FORMAT_MONO_16, ARV_PIXEL_FORMAT_MONO_14, ARV_PIXEL_FORMAT_MONO_12,
    ARV_PIXEL_FORMAT_MONO_10, kxaravis::pixelFormatMono12p, ARV_PIXEL_FORMAT_MONO_12_PACKED,
    ARV_PIXEL_FORMAT_RGB_12_PACKED, ARV_PIXEL_FORMAT_RGB_10_PACKED, ARV_PIXEL_FORMAT_BAYER_GR_12,
    ARV_PIXEL_FORMAT_BAYER_RG_12, ARV_PIXEL_FORMAT_BAYER_GB_12, ARV_PIXEL_FORMAT_BAYER_BG_12,
};
const size_t kNumFormats = sizeof kFormats / sizeof kFormats[0];
const size_t kMaxCapacity = 1 << 16;

// Reads fixed-size fields off the front of the input; missing bytes read as 0.
struct Reader {
    const uint8_t *data;
    size_t size;
    template <typename T>
    T take()
    {
        T value = 0;
        size_t n = size < sizeof(T) ? size : sizeof(T);
        if (n)
            memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

struct State {
    KxAravis *driver = nullptr;
    ArvFakeCamera *camera = nullptr; // crafts the buffers
    std::unique_ptr<asynParamClient> consumer;
    int convertPixelFormat = -1, shiftDir = -1, shiftBits = -1, arrayCallbacks = -1;
    // What the current input was, for the consumer's checks.
    size_t published = 0;
    size_t expectedBytes = 0;
    volatile uint64_t checksum = 0;
};

State &state()
{
    static State s;
    return s;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "frameConversionFuzz: %s\n", what);
    abort();
}

void releaseArray(gpointer data)
{
    if (data)
        static_cast<NDArray *>(data)->release();
}

// Copies the pattern over every received byte, however many the image needs.
struct Pattern {
    const uint8_t *bytes;
    size_t size;
};

void fillPattern(ArvBuffer *buffer, void *data, guint32, guint32, ArvPixelFormat)
{
    const Pattern *pattern = static_cast<const Pattern *>(data);
    size_t size = 0;
    uint8_t *out = static_cast<uint8_t *>(const_cast<void *>(arv_buffer_get_data(buffer, &size)));
    for (size_t i = 0; i < size; i++)
        out[i] = pattern->size ? pattern->bytes[i % pattern->size] : static_cast<uint8_t>(i);
}

void onArray(void *pointer)
{
    State &s = state();
    NDArray *array = static_cast<NDArray *>(pointer);
    size_t total = array->getTotalBytes();
    if (total > array->dataSize)
        fail("published array is larger than its memory");
    if (total != s.expectedBytes)
        fail("published array's size does not follow its geometry and type");
    const uint8_t *bytes = static_cast<const uint8_t *>(array->pData);
    uint64_t sum = 0;
    for (size_t i = 0; i < total; i++)
        sum += bytes[i];
    s.checksum = s.checksum + sum;
    s.published++;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    State &s = state();
    s.driver = kxtest::makeDriver(kPort, "Fake_1");
    if (!s.driver)
        fail("no driver on Fake_1");
    // Error messages are formatted as usual but go nowhere.
    asynSetTraceFile(kPort, 0, fopen("/dev/null", "w"));
    asynSetTraceMask(kPort, 0, ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    s.camera = arv_fake_camera_new("FUZZ");
    s.consumer = asynParamClient::connect(kPort, "NDARRAY_DATA");
    if (!s.consumer)
        fail("no NDARRAY_DATA");
    s.consumer->subscribeGenericPointer(onArray);
    s.driver->findParam("ARAVIS_CONVERT_PIXEL_FORMAT", &s.convertPixelFormat);
    s.driver->findParam("ARAVIS_SHIFT_DIR", &s.shiftDir);
    s.driver->findParam("ARAVIS_SHIFT_BITS", &s.shiftBits);
    s.driver->findParam("ARRAY_CALLBACKS", &s.arrayCallbacks);
    if (s.convertPixelFormat < 0 || s.shiftDir < 0 || s.shiftBits < 0 || s.arrayCallbacks < 0)
        fail("driver parameters missing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State &s = state();
    Reader in{data, size};
    guint32 width = in.take<uint32_t>();
    guint32 height = in.take<uint32_t>();
    uint8_t selector = in.take<uint8_t>();
    guint32 format = selector < kNumFormats ? kFormats[selector] : in.take<uint32_t>();
    size_t capacity = in.take<uint16_t>() % kMaxCapacity + 1;
    size_t received = in.take<uint16_t>() % (capacity + 1);
    guint32 xOffset = in.take<uint32_t>();
    guint32 yOffset = in.take<uint32_t>();
    uint8_t settings = in.take<uint8_t>();
    int8_t shiftBits = in.take<int8_t>();
    Pattern pattern{in.data, in.size};

    // A buffer of the driver's kind: its memory is a pool array, which the
    // buffer releases when it goes.
    size_t dims[2] = {1, 1};
    NDArray *raw = s.driver->arrayPool->alloc(2, dims, NDInt8, capacity, nullptr);
    if (!raw)
        fail("pool refused a small array");
    ArvBuffer *buffer = arv_buffer_new_full(capacity, raw->pData, raw, releaseArray);
    // The built-in ramp of a received x 1 Mono8 image sets the received size;
    // then the real geometry, with the pattern copied over the received bytes.
    guint32 packetSize = 0;
    arv_fake_camera_set_fill_pattern(s.camera, nullptr, nullptr);
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(received));
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_HEIGHT, 1);
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, ARV_PIXEL_FORMAT_MONO_8);
    arv_fake_camera_fill_buffer(s.camera, buffer, &packetSize);
    arv_fake_camera_set_fill_pattern(s.camera, fillPattern, &pattern);
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_WIDTH, width);
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_HEIGHT, height);
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, format);
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_X_OFFSET, xOffset);
    arv_fake_camera_write_register(s.camera, ARV_FAKE_CAMERA_REGISTER_Y_OFFSET, yOffset);
    arv_fake_camera_fill_buffer(s.camera, buffer, &packetSize);
    arv_fake_camera_set_fill_pattern(s.camera, nullptr, nullptr);
    // The stream requeues any buffer that is not a successful image (here: a
    // geometry whose payload exceeds the capacity); only the rest reach conversion.
    if (arv_buffer_get_status(buffer) != ARV_BUFFER_STATUS_SUCCESS ||
        arv_buffer_get_payload_type(buffer) != ARV_BUFFER_PAYLOAD_TYPE_IMAGE) {
        g_object_unref(buffer);
        return -1;
    }
    arv_buffer_set_frame_id(buffer, 1);
    arv_buffer_set_timestamp(buffer, 1000000000ull);

    // What a published frame of this buffer must hold.
    int gotWidth = arv_buffer_get_image_width(buffer), gotHeight = arv_buffer_get_image_height(buffer);
    guint32 gotFormat = arv_buffer_get_image_pixel_format(buffer);
    // Colour formats carry three samples; samples wider than 8 bits (packed
    // 12-bit ones once unpacked) take 16.
    size_t samples = (gotFormat >> 24) == 0x02 ? 3 : 1;
    size_t bytesPerPixel = ((gotFormat >> 16) & 0xFF) / samples > 8 ? 2 : 1;
    s.expectedBytes = gotWidth > 0 && gotHeight > 0
                          ? static_cast<size_t>(gotWidth) * static_cast<size_t>(gotHeight) * samples * bytesPerPixel
                          : 0;

    // The pure step first: what the fields make of a frame.
    kxaravis::BufferFields fields{static_cast<ArvPixelFormat>(gotFormat), gotWidth, gotHeight,
                                  arv_buffer_get_image_x(buffer), arv_buffer_get_image_y(buffer), 0, 1, 1};
    arv_buffer_get_data(buffer, &fields.receivedBytes);
    kxaravis::FrameLayout layout;
    std::string message;
    const bool accepted = kxaravis::frameLayout(fields, &layout, &message) == kxaravis::FrameError::None;
    if (accepted && layout.bytes != s.expectedBytes)
        fail("the layout's size does not follow its geometry and type");
    if (!accepted && message.empty())
        fail("a rejected layout says no reason");

    s.driver->lock();
    s.driver->setIntegerParam(s.convertPixelFormat, settings & 0x1);
    s.driver->setIntegerParam(s.shiftDir, (settings >> 1) & 0x3);
    s.driver->setIntegerParam(s.shiftBits, shiftBits);
    s.driver->setIntegerParam(s.arrayCallbacks, 1);
    size_t before = s.published;
    asynStatus status = KxAravisTestPeer::processBuffer(*s.driver, buffer);
    s.driver->unlock();
    g_object_unref(buffer);
    if (status == asynSuccess && s.published != before + 1)
        fail("a converted frame was not published once");
    if (status != asynSuccess && s.published != before)
        fail("a rejected frame was published");
    if ((status == asynSuccess) != accepted)
        fail("the driver and the layout step disagree on a buffer");
    return 0;
}
