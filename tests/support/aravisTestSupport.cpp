/*
 * Gives the camera driver's tests their shared tools: they create drivers, read and write port
 * parameters by name, collect frames, and stand in for cameras. Parameter access goes through
 * client(), which records a test failure when a binding fails, so the get, put and wait helpers
 * built on it need only return a fallback value. Simulated cameras come in three forms: one inside
 * the driver's own device, a GigE Vision one in this process, and one in a child process that can
 * be frozen or killed. FillBytes puts known bytes into the frames of such cameras, and
 * FrameCollector copies what the driver publishes so that tests can compare the two.
 */
#include "aravisTestSupport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "asynPortDriver.h"
#include "epicsThread.h"
#include "initHooks.h"

namespace kxtest {

// Returns null when the port does not exist after configuration. The two options change places on
// the way: KxAravisConfig takes the caching flag before the memory limit.
KxAravis *makeDriver(const char *port, const char *camera, size_t maxMemory, int enableCaching)
{
    KxAravisConfig(port, camera, enableCaching, maxMemory, 0, 0);
    // Drivers of a test come and go after start-up; each one sees the IOC reach
    // its running state, as drivers configured before iocInit do.
    initHookAnnounce(initHookAfterIocRunning);
    return driverOf(port);
}

// Null both for an unknown port and for a port whose driver is of another class, because
// dynamic_cast yields null in either case.
KxAravis *driverOf(const char *port) { return dynamic_cast<KxAravis *>(findAsynPortDriver(port)); }

// Diverts the port's trace output to an unnamed temporary file while the object lives. The file is
// set before the mask, so messages that the wider mask lets through already land in it.
TraceCapture::TraceCapture(const char *port, int mask) : mPort(port), mFile(tmpfile())
{
    asynSetTraceFile(port, 0, mFile);
    asynSetTraceMask(port, 0, mask);
}

// Mask and file go back to plain errors on stderr, whatever they were before the capture. The file
// is closed last, once the port has been pointed elsewhere.
TraceCapture::~TraceCapture()
{
    asynSetTraceMask(mPort.c_str(), 0, ASYN_TRACE_ERROR);
    asynSetTraceFile(mPort.c_str(), 0, stderr);
    fclose(mFile);
}

std::string TraceCapture::text() { return readAll(mFile); }

// The mark is a byte offset into the captured text. With 10 bytes captured, mark 4 gives the last
// 6 and mark 10 or more gives an empty string.
std::string TraceCapture::since(size_t mark)
{
    std::string all = text();
    return mark < all.size() ? all.substr(mark) : std::string();
}

// Rereads the capture at each poll and looks only behind the mark, so an earlier copy of the same
// message does not end the wait.
bool TraceCapture::waitFor(const std::string &needle, double timeout, size_t mark)
{
    return waitUntil([&] { return since(mark).find(needle) != std::string::npos; }, timeout);
}

// Returns null after recording a non-fatal failure, so the test runs on and callers have to check
// the pointer before use.
std::unique_ptr<asynParamClient> client(const char *port, const char *param)
{
    std::string error;
    auto c = asynParamClient::connect(port, param, &error);
    if (!c)
        ADD_FAILURE() << "cannot bind " << port << " " << param << ": " << error;
    return c;
}

// The odd start value is what a caller gets when the binding fails, which makes it easy to tell
// from a real reading in a later comparison.
int getInt(const char *port, const char *param)
{
    auto c = client(port, param);
    epicsInt32 value = -12345;
    if (c && c->readInt32(&value) != asynSuccess)
        ADD_FAILURE() << "read of " << param << " failed";
    return value;
}

double getDouble(const char *port, const char *param)
{
    auto c = client(port, param);
    epicsFloat64 value = -12345.0;
    if (c && c->readFloat64(&value) != asynSuccess)
        ADD_FAILURE() << "read of " << param << " failed";
    return value;
}

std::string getString(const char *port, const char *param)
{
    auto c = client(port, param);
    std::string value;
    if (c && c->readOctet(&value) != asynSuccess)
        ADD_FAILURE() << "read of " << param << " failed";
    return value;
}

// A refused write comes back as a status and is not itself a test failure, so tests can also check
// that a value is rejected. Only a failed binding is recorded, and it returns asynError.
asynStatus putInt(const char *port, const char *param, int value)
{
    auto c = client(port, param);
    return c ? c->writeInt32(value) : asynError;
}

asynStatus putDouble(const char *port, const char *param, double value)
{
    auto c = client(port, param);
    return c ? c->writeFloat64(value) : asynError;
}

// Binds once and polls through that client. Unlike in getInt, a failed read here just counts as
// "not yet" and ends in false at the timeout.
bool waitInt(const char *port, const char *param, int value, double timeout)
{
    auto c = client(port, param);
    if (!c)
        return false;
    return waitUntil([&] {
        epicsInt32 now = 0;
        return c->readInt32(&now) == asynSuccess && now == value;
    }, timeout);
}

// A missing attribute reads as -1, which keeps it apart from 0, a value the attributes can really
// have.
static int attributeInt(NDArray *array, const char *name)
{
    NDAttribute *attribute = array->pAttributeList->find(name);
    int value = -1;
    if (attribute)
        attribute->getValue(NDAttrInt32, &value);
    return value;
}

// The callback takes no reference on the array, so whatever a test needs later is copied out here;
// the stored pData is only an address and says nothing about the memory's later contents.
FrameCollector::FrameCollector(const char *port, size_t keepBytes)
    : mClient(client(port, "NDARRAY_DATA")), mKeep(keepBytes)
{
    // client() has already recorded the failure. The collector then stays empty and waitFrames()
    // runs into its timeout.
    if (!mClient)
        return;
    mClient->subscribeGenericPointer([this](void *pointer) {
        NDArray *array = static_cast<NDArray *>(pointer);
        Frame f;
        f.uniqueId = array->uniqueId;
        f.ndims = array->ndims;
        // At most three dimensions are copied, while ndims keeps the array's own count.
        for (int i = 0; i < array->ndims && i < 3; i++) {
            f.dims[i] = array->dims[i].size;
            f.offsets[i] = array->dims[i].offset;
            f.binning[i] = array->dims[i].binning;
        }
        f.dataType = array->dataType;
        f.pData = array->pData;
        f.timeStamp = array->timeStamp;
        f.bayerPattern = attributeInt(array, "BayerPattern");
        f.colorMode = attributeInt(array, "ColorMode");
        size_t total = array->getTotalBytes();
        const uint8_t *bytes = static_cast<const uint8_t *>(array->pData);
        // Only the first mKeep bytes are stored, but the sum below runs over the whole array: with
        // 1000 bytes and a limit of 16, 16 are kept and 1000 are read.
        f.bytes.assign(bytes, bytes + std::min(total, mKeep));
        uint64_t sum = 0;
        for (size_t i = 0; i < total; i++)
            sum += bytes[i];
        // Copying and summing are done before the lock is taken, so a test reading the list holds
        // up the publishing thread only for the push.
        std::lock_guard<std::mutex> guard(mMutex);
        mChecksum += sum;
        mFrames.push_back(std::move(f));
        mCond.notify_all();
    });
}

// The count covers all frames since the collector was made, not new ones. To wait for 5 more after
// 12, ask for 17.
bool FrameCollector::waitFrames(size_t count, double timeout)
{
    std::unique_lock<std::mutex> guard(mMutex);
    return mCond.wait_for(guard, std::chrono::duration<double>(timeout),
                          [&] { return mFrames.size() >= count; });
}

// Hands out a copy made under the lock, so a test can walk through it while further frames arrive.
std::vector<Frame> FrameCollector::frames()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mFrames;
}

size_t FrameCollector::count()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mFrames.size();
}

FillBytes::~FillBytes()
{
    if (mPrimer)
        g_object_unref(mPrimer);
}

// A fill callback for arv_fake_camera_set_fill_pattern, whose data argument has to be a FillBytes
// that outlives its registration. It first gets the buffer's received size set where needed, then
// calls onFill, then writes the repeating bytes over the image.
void FillBytes::fill(ArvBuffer *buffer, void *data, guint32, guint32, ArvPixelFormat)
{
    FillBytes *self = static_cast<FillBytes *>(data);
    // The check for an empty pattern also keeps the modulo in the copy loop from dividing by zero.
    if (arv_buffer_get_payload_type(buffer) != ARV_BUFFER_PAYLOAD_TYPE_IMAGE || self->bytes.empty())
        return;
    gint width = arv_buffer_get_image_width(buffer), height = arv_buffer_get_image_height(buffer);
    ArvPixelFormat format = arv_buffer_get_image_pixel_format(buffer);
    // Only formats of the built-in image set the received size; the others
    // (packed ones) travel through the GigE Vision camera, whose packets carry
    // the image size.
    if (format == ARV_PIXEL_FORMAT_MONO_8 || format == ARV_PIXEL_FORMAT_MONO_16 ||
        format == ARV_PIXEL_FORMAT_RGB_8_PACKED || format == ARV_PIXEL_FORMAT_BAYER_BG_8 ||
        format == ARV_PIXEL_FORMAT_BAYER_GB_8 || format == ARV_PIXEL_FORMAT_BAYER_GR_8 ||
        format == ARV_PIXEL_FORMAT_BAYER_RG_8) {
        // The helper camera is made on first use and kept for later frames. It has no fill pattern
        // of its own, so filling through it draws the built-in image instead of coming back into
        // this function.
        if (!self->mPrimer)
            self->mPrimer = arv_fake_camera_new("FILL");
        // The helper takes on the geometry and format of the buffer, so the size it sets matches
        // the frame being filled.
        arv_fake_camera_write_register(self->mPrimer, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(width));
        arv_fake_camera_write_register(self->mPrimer, ARV_FAKE_CAMERA_REGISTER_HEIGHT, static_cast<guint32>(height));
        arv_fake_camera_write_register(self->mPrimer, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT,
                                       static_cast<guint32>(format));
        guint32 packetSize = 0;
        arv_fake_camera_fill_buffer(self->mPrimer, buffer, &packetSize);
    }
    uint8_t *out = static_cast<uint8_t *>(const_cast<void *>(arv_buffer_get_data(buffer, nullptr)));
    // The hook runs before the pattern is written, so whatever it changes in the image area is
    // overwritten below.
    if (self->onFill)
        self->onFill(out);
    // The buffer holds the payload the camera computed from the same registers.
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height) * ARV_PIXEL_FORMAT_BIT_PER_PIXEL(format) / 8;
    // The size n is in bytes, with the bits multiplied out before the division: 64 x 32 at 12 bits
    // per pixel is 3072. The pattern restarts with each frame and ignores row ends, so a 251-byte
    // pattern has its first byte again at offset 251.
    for (size_t i = 0; i < n; i++)
        out[i] = self->bytes[i % self->bytes.size()];
}

// Null when the driver has no device or its device is not aravis's in-process fake, as with a GigE
// Vision camera.
ArvFakeCamera *fakeCameraOf(KxAravis &driver)
{
    ArvDevice *device = KxAravisTestPeer::device(driver);
    if (!device || !ARV_IS_FAKE_DEVICE(device))
        return nullptr;
    return arv_fake_device_get_fake_camera(ARV_FAKE_DEVICE(device));
}

// Stops a running acquisition and restarts it at once, by each of the two ways to stop, and checks
// that nothing of the old one leaks into the new. Old frames are filled with 0xAA and new ones
// with 0x55, so one byte tells them apart. The camera is asked for through fakeOf at each use, so
// no pointer is kept across a stop.
void checkQuickStopAndStart(const char *port, KxAravis &driver, const std::function<ArvFakeCamera *()> &fakeOf)
{
    struct Row {
        const char *stop;
        int value;
    } rows[] = {{"ACQUIRE", 0}, {"ARAVIS_RESET", 1}};
    // Unlocks when an assertion leaves the test early.
    struct PortLock {
        explicit PortLock(KxAravis &d) : driver(d) { driver.lock(); }
        ~PortLock() { driver.unlock(); }
        KxAravis &driver;
    };
    // Static, because the camera holds a pointer to the pattern, and an assertion may leave the
    // function before the pattern is taken off again.
    static FillBytes oldFrames({0xAA}), newFrames({0x55});
    auto setUp = [&](FillBytes *pattern) {
        ArvFakeCamera *fake = fakeOf();
        ASSERT_NE(fake, nullptr);
        arv_fake_camera_set_fill_pattern(fake, FillBytes::fill, pattern);
        // With a period of 1000 us, the 0.1 s spent under the lock below spans about 100 frame
        // times, enough for finished frames to pile up.
        arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 1000);
        ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
        ASSERT_EQ(putInt(port, "SIZE_Y", 32), asynSuccess);
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.stop);
        setUp(&oldFrames);
        // Declared before the consumer, whose callback refers to both, so that they are destroyed
        // after it when an assertion ends the test early.
        std::mutex mutex;
        std::vector<std::pair<int, uint8_t>> seen; // unique id, first byte
        auto consumer = client(port, "NDARRAY_DATA");
        consumer->subscribeGenericPointer([&](void *pointer) {
            NDArray *array = static_cast<NDArray *>(pointer);
            std::lock_guard<std::mutex> guard(mutex);
            seen.emplace_back(array->uniqueId, static_cast<const uint8_t *>(array->pData)[0]);
        });
        ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
        ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
        NDArrayPool *pool = driver.arrayPool;
        // Buffers in use are those allocated less those free. This is the baseline for the peak
        // measured after the restart.
        const int inUseBefore = pool->getNumBuffers() - pool->getNumFree();

        int counterAtRestart = 0;
        {
            // Held across both stop and restart, so the polling thread cannot work off the old
            // frames in between. The parameter calls inside enter the driver again from this
            // thread, which relies on EPICS mutexes being recursive.
            PortLock held(driver);
            epicsThreadSleep(0.1); // the queue fills up behind the lock
            ASSERT_EQ(putInt(port, row.stop, row.value), asynSuccess);
            setUp(&newFrames);
            // Read between stop and restart with the lock held, so it divides the two
            // acquisitions: if it is 57, frame 58 is the first that must carry the new pattern.
            counterAtRestart = getInt(port, "ARRAY_COUNTER");
            ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
        }
        int mostInUse = 0;
        // Samples for about 0.2 s, 100 times 2 ms, while the old frames are dropped and the new
        // stream runs.
        for (int i = 0; i < 100; i++) {
            mostInUse = std::max(mostInUse, pool->getNumBuffers() - pool->getNumFree());
            epicsThreadSleep(0.002);
        }
        ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
        consumer->unsubscribeAll();
        arv_fake_camera_set_fill_pattern(fakeOf(), nullptr, nullptr);

        // The one the polling thread took before the stop is counted until it
        // gets the lock and drops it.
        EXPECT_LE(mostInUse, inUseBefore + 1) << "buffers in circulation";
        int counted = getInt(port, "ARRAY_COUNTER") - counterAtRestart;
        EXPECT_GT(counted, 0);
        // Leftovers counted as new frames would show here: 150 completed by the new stream plus 4
        // old ones would make 154 counted.
        EXPECT_LE(counted, static_cast<int>(getDouble(port, "ARAVIS_COMPLETED")))
            << "frames counted that the current stream never completed";
        std::lock_guard<std::mutex> guard(mutex);
        // Frames up to the restart count are passed over, since they may rightly hold the old
        // pattern.
        for (const auto &frame : seen) {
            if (frame.first > counterAtRestart) {
                ASSERT_EQ(frame.second, 0x55) << "frame " << frame.first << " is from the stopped acquisition";
            }
        }
    }
    // Driver and camera live on after this check, so they are left with larger frames and a slower
    // period of 5 ms.
    arv_fake_camera_write_register(fakeOf(), ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
    ASSERT_EQ(putInt(port, "SIZE_X", 512), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 512), asynSuccess);
}

// True when no interface has a name other than "lo"; a failed query counts as false, so callers
// stay off the network. The names are appended to the string, which must not be null, each after a
// space. The loop goes on past the first foreign interface so that the list is complete for a
// message.
bool onlyLoopback(std::string *interfaces)
{
    // Asked of the kernel through the current namespace (sysfs would show the
    // namespace it was mounted in).
    struct if_nameindex *list = if_nameindex();
    if (!list)
        return false;
    bool onlyLo = true;
    for (struct if_nameindex *i = list; i->if_index != 0; i++) {
        *interfaces += " ";
        *interfaces += i->if_name;
        if (strcmp(i->if_name, "lo") != 0)
            onlyLo = false;
    }
    if_freenameindex(list);
    return onlyLo;
}

// Compares text, so the address has to be in the plain dotted form that inet_ntop writes, such as
// 127.0.0.2.
static bool hasAddress(const char *address)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *i = list; i && !found; i = i->ifa_next) {
        // Interfaces without an address have a null ifa_addr, and the cast below is valid only for
        // IPv4 entries.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = strcmp(text, address) == 0;
    }
    freeifaddrs(list);
    return found;
}

// Refuses to act where other interfaces exist, so a machine's real network setup is never changed.
// An address that is already there counts as success, which lets several tests ask for the same
// one.
bool addLoopbackAddress(const char *address)
{
    std::string interfaces;
    if (!onlyLoopback(&interfaces))
        return false;
    if (hasAddress(address))
        return true;
    std::string command = std::string("ip addr add ") + address + "/8 dev lo 2>&1";
    if (system(command.c_str()) != 0)
        return false;
    // Success is judged by reading the address back, not by the command's exit status alone.
    return hasAddress(address);
}

// The stream channel's packet-size nodes that aravis negotiates with. The
// simulated camera fires no test packets, so the negotiation keeps the size it
// finds; it shows in the fire-test-packet bit it leaves set.
std::string packetSizeXml()
{
    // All three nodes are bit fields of the one register at 0xd04. Big-endian numbering makes bit
    // 0 the highest, so 0x800005DC means the fire-test-packet bit is set and the packet size, in
    // bits 16 to 31, is 1500.
    auto reg = [](const char *name, const char *bits) {
        return std::string("\t<MaskedIntReg Name=\"") + name +
               "\" NameSpace=\"Custom\">\n\t\t<Address>0xd04</Address>\n\t\t<Length>4</Length>\n"
               "\t\t<AccessMode>RW</AccessMode>\n\t\t<pPort>Device</pPort>\n\t\t" + bits +
               "\n\t\t<Endianess>BigEndian</Endianess>\n\t</MaskedIntReg>\n";
    };
    std::string nodes =
        "\t<Integer Name=\"GevSCPSPacketSize\" NameSpace=\"Standard\">\n\t\t<pValue>PacketSizeReg</pValue>\n"
        "\t\t<Min>576</Min>\n\t\t<Max>9000</Max>\n\t</Integer>\n" +
        reg("PacketSizeReg", "<LSB>31</LSB><MSB>16</MSB><Sign>Unsigned</Sign>") +
        "\t<Boolean Name=\"GevSCPSFireTestPacket\" NameSpace=\"Standard\">\n\t\t<pValue>FireTestPacketReg</pValue>\n"
        "\t\t<OnValue>1</OnValue>\n\t\t<OffValue>0</OffValue>\n\t</Boolean>\n" +
        reg("FireTestPacketReg", "<Bit>0</Bit>") +
        "\t<Boolean Name=\"GevSCPSDoNotFragment\" NameSpace=\"Standard\">\n\t\t<pValue>DoNotFragmentReg</pValue>\n"
        "\t\t<OnValue>1</OnValue>\n\t\t<OffValue>0</OffValue>\n\t</Boolean>\n" +
        reg("DoNotFragmentReg", "<Bit>1</Bit>");
    // The closing tag is replaced by the new nodes followed by the same tag, which places them
    // last inside the description.
    return editXml(builtinXml(), {{"</RegisterDescription>", nodes + "</RegisterDescription>"}});
}

std::string builtinXml()
{
    ArvFakeCamera *camera = arv_fake_camera_new("XML");
    size_t size = 0;
    const char *xml = arv_fake_camera_get_genicam_xml(camera, &size);
    // The text belongs to the camera, so it is copied before the camera is released. A missing
    // description becomes an empty string.
    std::string out(xml ? xml : "", xml ? size : 0);
    g_object_unref(camera);
    // Some descriptions carry a terminating NUL in their size.
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

// Edits apply in order, each to the result of the one before, and change only the first match. To
// reach a later occurrence, the search text must include enough of its surroundings. A text that
// is not found fails the test but does not stop the remaining edits.
std::string editXml(std::string xml, const std::vector<std::pair<std::string, std::string>> &edits)
{
    for (const auto &edit : edits) {
        size_t at = xml.find(edit.first);
        if (at == std::string::npos) {
            ADD_FAILURE() << "camera description has no \"" << edit.first << "\"";
            continue;
        }
        xml.replace(at, edit.first.size(), edit.second);
    }
    return xml;
}

// Returns the path of a new file, or an empty string when none can be created. The file stays in
// place, since its users open it by name.
std::string writeTempFile(const std::string &content, const char *suffix)
{
    std::string path = std::string("/tmp/kxaravis-test-XXXXXX") + suffix;
    // mkstemps writes the chosen name over the X characters, so it needs a writable, terminated
    // copy. It also needs the suffix length, 4 for ".xml", to find them.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), static_cast<int>(strlen(suffix)));
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path;
        return "";
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        ADD_FAILURE() << "cannot write " << name.data();
    close(fd);
    return name.data();
}

// An empty path is passed as null, for which aravis uses its built-in camera description.
GvCamera::GvCamera(const char *serial, const std::string &xmlPath)
    : mCamera(arv_gv_fake_camera_new_full("127.0.0.1", serial, xmlPath.empty() ? nullptr : xmlPath.c_str()))
{
}

GvCamera::~GvCamera()
{
    if (mCamera)
        g_object_unref(mCamera);
}

ArvFakeCamera *GvCamera::fake() const { return mCamera ? arv_gv_fake_camera_get_fake_camera(mCamera) : nullptr; }

bool GvCamera::running() const { return mCamera && arv_gv_fake_camera_is_running(mCamera); }

// Runs the camera as a child process and returns only once it has printed "ready", so a driver can
// connect right after. Output that ends early or reads differently fails the test and returns
// false.
bool GvCameraProcess::start(const char *serial, const std::string &xmlPath, const char *address)
{
    // An object has at most one child; starting again ends the earlier one first.
    kill();
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        // Makes the kernel kill the camera when the thread that forked it ends, so a crashed test
        // leaves none behind. The setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(KX_FAKE_GV_CAMERA, KX_FAKE_GV_CAMERA, serial, xmlPath.c_str(), address, static_cast<char *>(nullptr));
        // Reached only when the exec fails. The pipe then closes without a word, which the parent
        // sees as a line other than "ready".
        _exit(127);
    }
    // While the parent kept its own write end open, the read below would never see the end of
    // output from a child that died.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    mPid = pid;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    if (line != "ready") {
        ADD_FAILURE() << "simulated camera did not start: \"" << line << "\"";
        kill();
        return false;
    }
    return true;
}

// Measures how long others wait for the port: a thread takes the driver's lock about every 10 ms,
// gives it back at once, and keeps the longest wait.
PortWaitMeter::PortWaitMeter(KxAravis &driver) : mDriver(driver)
{
    mThread = std::thread([this] {
        while (!mStop) {
            const unsigned epoch = mEpoch;
            const auto asked = std::chrono::steady_clock::now();
            mDriver.lock();
            const long long waited =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
            mDriver.unlock();
            // A wait during which mEpoch changed is thrown away, because it began in the earlier
            // period and would be charged to the new one.
            if (epoch == mEpoch && waited > mLongestNs)
                mLongestNs = waited;
            epicsThreadSleep(0.01);
        }
    });
}

// The join waits for a lock attempt in progress, so the meter must not be destroyed by a thread
// that holds the port's lock.
PortWaitMeter::~PortWaitMeter()
{
    mStop = true;
    mThread.join();
}

// Each returns once the kernel reports the child stopped or running again: a
// stop is delivered to every thread of the camera, which may meanwhile answer
// a few more packets.
void GvCameraProcess::freeze()
{
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped child; without it the call would wait for the
    // child to exit.
    waitpid(mPid, &status, WUNTRACED);
}

void GvCameraProcess::thaw()
{
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGCONT);
    int status = 0;
    // WCONTINUED reports the resumption in the same way.
    waitpid(mPid, &status, WCONTINUED);
}

// SIGKILL also ends a frozen child, so no thaw is needed first. The wait reaps it, and clearing
// mPid makes a second call do nothing.
void GvCameraProcess::kill()
{
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGKILL);
    int status;
    waitpid(mPid, &status, 0);
    mPid = -1;
}

static void destroyArray(gpointer data)
{
    if (data)
        static_cast<NDArray *>(data)->release();
}

// Builds a frame buffer whose memory is an array from the driver's own pool, with a received size
// that may differ from what the geometry needs. The caller owns the buffer; null means the pool
// had no array left.
ArvBuffer *makeBuffer(KxAravis &driver, int width, int height, ArvPixelFormat format,
                      size_t receivedSize, const std::vector<uint8_t> &bytes, int xOffset, int yOffset)
{
    size_t imageBytes = static_cast<size_t>(width) * static_cast<size_t>(height) *
                        ARV_PIXEL_FORMAT_BIT_PER_PIXEL(format) / 8;
    // Room for the larger of the two. A 64 x 32 Mono8 image needs 2048 bytes, so a received size
    // of 1000 still allocates 2048, and one of 3000 allocates 3000.
    size_t capacity = std::max(receivedSize, imageBytes);
    size_t dims[2] = {1, 1};
    NDArray *array = driver.arrayPool->alloc(2, dims, NDInt8, capacity, nullptr);
    if (!array) {
        ADD_FAILURE() << "pool has no array of " << capacity << " bytes";
        return nullptr;
    }
    // The array travels as the buffer's user data, and destroyArray gives it back to the pool when
    // the buffer is finalized.
    ArvBuffer *buffer = arv_buffer_new_full(capacity, array->pData, array, destroyArray);
    ArvFakeCamera *camera = arv_fake_camera_new("BUF");
    guint32 packetSize = 0;
    // First the built-in ramp of a receivedSize x 1 Mono8 image, which sets the
    // received size; then the real geometry with bytes that a fill pattern copies
    // (a fill pattern leaves the received size as it was).
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(receivedSize));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_HEIGHT, 1);
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, ARV_PIXEL_FORMAT_MONO_8);
    arv_fake_camera_fill_buffer(camera, buffer, &packetSize);
    // Serves only to hold the bytes. FillBytes::fill itself would set the received size from the
    // geometry and undo the first step, hence the separate callback. The camera is released before
    // this object goes out of scope.
    FillBytes fill(bytes);
    arv_fake_camera_set_fill_pattern(
        camera,
        [](ArvBuffer *b, void *data, guint32, guint32, ArvPixelFormat) {
            // Every received byte, which may be more or fewer than the image needs.
            const FillBytes *self = static_cast<const FillBytes *>(data);
            size_t size = 0;
            uint8_t *out = static_cast<uint8_t *>(const_cast<void *>(arv_buffer_get_data(b, &size)));
            for (size_t i = 0; i < size && !self->bytes.empty(); i++)
                out[i] = self->bytes[i % self->bytes.size()];
        },
        &fill);
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(width));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_HEIGHT, static_cast<guint32>(height));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, static_cast<guint32>(format));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_X_OFFSET, static_cast<guint32>(xOffset));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_Y_OFFSET, static_cast<guint32>(yOffset));
    arv_fake_camera_fill_buffer(camera, buffer, &packetSize);
    g_object_unref(camera);
    // Set after both fills, which write a frame id and timestamp of their own, so tests get fixed
    // values to compare with.
    arv_buffer_set_frame_id(buffer, 7);
    arv_buffer_set_timestamp(buffer, 1234567890123ull);
    return buffer;
}

// Mode and count are written before ACQUIRE, which starts the run. It then waits for the driver to
// clear ACQUIRE itself, so the mode has to be one that ends. The result names the first step that
// failed.
testing::AssertionResult acquire(const char *port, int imageMode, int numImages, double timeout)
{
    if (putInt(port, "IMAGE_MODE", imageMode) != asynSuccess)
        return testing::AssertionFailure() << "IMAGE_MODE " << imageMode << " refused";
    if (putInt(port, "NUM_IMAGES", numImages) != asynSuccess)
        return testing::AssertionFailure() << "NUM_IMAGES " << numImages << " refused";
    if (putInt(port, "ACQUIRE", 1) != asynSuccess)
        return testing::AssertionFailure() << "ACQUIRE 1 refused";
    if (!waitInt(port, "ACQUIRE", 0, timeout))
        return testing::AssertionFailure() << "acquisition did not end";
    return testing::AssertionSuccess();
}

// Leaves the acquisition running, after a timeout as well, so the caller has to stop it. The count
// includes frames the collector already held.
testing::AssertionResult startStreaming(const char *port, FrameCollector &frames, size_t count, double timeout)
{
    if (putInt(port, "IMAGE_MODE", KxImageContinuous) != asynSuccess)
        return testing::AssertionFailure() << "IMAGE_MODE continuous refused";
    if (putInt(port, "ACQUIRE", 1) != asynSuccess)
        return testing::AssertionFailure() << "ACQUIRE 1 refused";
    if (!frames.waitFrames(count, timeout))
        return testing::AssertionFailure() << frames.count() << " of " << count << " frames within " << timeout << " s";
    return testing::AssertionSuccess();
}

void GigECameraTest::SetUp() { KX_REQUIRE_PRIVATE_NETWORK(); }

// The camera has to be up before the driver is made, because the driver looks for it by a name
// that ends in the same serial number. Its assertions end only this method, so a test has to check
// for fatal failures before going on.
void GigECameraTest::start(const char *port, const std::string &xml)
{
    std::string path = xml.empty() ? "" : writeTempFile(xml, ".xml");
    camera = std::make_unique<GvCamera>("GV01", path);
    ASSERT_TRUE(camera->running());
    testing::internal::CaptureStdout();
    d = makeDriver(port, "Aravis-Fake-GV01", 0, 0);
    // Capture ends before the next assertion, so its message reaches the real output; what the
    // driver printed stays in console.
    console = testing::internal::GetCapturedStdout();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1) << console;
    this->port = port;
}

// Changes the simulated camera directly, behind the driver's back. It needs start() to have made
// the camera.
void GigECameraTest::writeRegister(guint32 address, guint32 value)
{
    arv_fake_camera_write_register(camera->fake(), address, value);
}

// Gives 0 when the camera does not fill in a value.
guint32 GigECameraTest::readRegister(guint32 address)
{
    guint32 value = 0;
    arv_fake_camera_read_register(camera->fake(), address, &value);
    return value;
}

} // namespace kxtest
