// The file port behind a real driver: "Fake_1" at its 1000 frames/s ceiling,
// 512x512 Mono8, streamed into one HDF5 file per run, uncompressed and with
// Blosc (LZ4, bit shuffle). For each: frames captured, the rate, frames the file
// port dropped (its queue full), gaps in the unique ids the file holds (frames
// lost anywhere between the camera and the file, read back with h5py), and heap
// allocations per frame of the whole process (driver, aravis, file port,
// HDF5) while the capture streams, after its first 500 frames, beside the same
// figure for the driver streaming into the file port without a capture.
//
//   filePortBench [DIR [SECONDS]]   (default /tmp, 5 s a run)
#include <arv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "heapCount.h"
#include "aravisTestSupport.h"
#include "asynClient.h"
#include "epicsExit.h"
#include "epicsThread.h"
#include "filePort.h"

namespace {

const char *const kCamera = "FBCAM";
const char *const kFile = "FBFILE";

void putText(const char *param, const std::string &text)
{
    auto c = kxtest::client(kFile, param);
    if (c)
        c->writeOctet(text);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
    KxAravis *driver = kxtest::makeDriver(kCamera, "Fake_1", 0, 0);
    std::string error;
    if (!driver || !FilePort::create(kFile, 200, kCamera, &error)) {
        fprintf(stderr, "filePortBench: %s\n", error.c_str());
        return 1;
    }
    arv_fake_camera_write_register(kxtest::fakeCameraOf(*driver), ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US,
                                   1000);
    kxtest::putInt(kCamera, "IMAGE_MODE", KxImageContinuous);
    const int frames = static_cast<int>(seconds * 1000);
    putText("FILE_PATH", dir);
    putText("FILE_TEMPLATE", "%s%s_%d.h5");
    kxtest::putInt(kFile, "WRITE_MODE", FilePort::ModeStream);
    kxtest::putInt(kFile, "NUM_CAPTURE", frames);
    printf("File port behind Fake_1 at 1000 frames/s, 512x512 Mono8, %d frames a run, into %s\n", frames,
           dir.c_str());
    printf("  %-10s %9s %9s %8s %8s %13s\n", "codec", "frames", "frames/s", "dropped", "id gaps", "allocs/frame");
    {
        // The baseline: the driver streaming into the file port without a capture.
        kxtest::putInt(kCamera, "ACQUIRE", 1);
        epicsThreadSleep(1.0);
        const int before = kxtest::getInt(kCamera, "ARRAY_COUNTER");
        const unsigned long allocations = kxtest::heapAllocations();
        epicsThreadSleep(2.0);
        const unsigned long used = kxtest::heapAllocations() - allocations;
        const int taken = kxtest::getInt(kCamera, "ARRAY_COUNTER") - before;
        kxtest::putInt(kCamera, "ACQUIRE", 0);
        printf("  %-10s %9d %9.0f %8s %8s %13.3f\n", "(no file)", taken, taken / 2.0, "-", "-",
               taken > 0 ? static_cast<double>(used) / taken : 0.0);
    }
    struct Codec {
        const char *name;
        int compression;
    } codecs[] = {{"none", 0}, {"blosc-lz4", 3}};
    bool goal = true;
    for (const Codec &c : codecs) {
        const std::string name = std::string("kx-fileport-bench-") + std::to_string(getpid()) + "-" + c.name;
        putText("FILE_NAME", name);
        kxtest::putInt(kFile, "FILE_NUMBER", 0);
        kxtest::putInt(kFile, "COMPRESSION", c.compression);
        kxtest::putInt(kFile, "BLOSC_SHUFFLE", 2);
        kxtest::putInt(kFile, "BLOSC_COMPRESSOR", 0);
        kxtest::putInt(kFile, "CAPTURE", 1);
        kxtest::putInt(kCamera, "ACQUIRE", 1);
        const auto start = std::chrono::steady_clock::now();
        // Bound once: binding a parameter allocates, and this loop polls while
        // the allocations are counted.
        const auto numCaptured = kxtest::client(kFile, "NUM_CAPTURED");
        const auto capture = kxtest::client(kFile, "CAPTURE");
        if (!numCaptured || !capture) {
            fprintf(stderr, "filePortBench: %s has no NUM_CAPTURED or CAPTURE\n", kFile);
            return 1;
        }
        auto read = [](asynParamClient &c) {
            epicsInt32 value = 0;
            return c.readInt32(&value) == asynSuccess ? value : -1;
        };
        while (read(*numCaptured) < 500 && read(*capture) == 1)
            epicsThreadSleep(0.01);
        const int atStart = read(*numCaptured);
        const unsigned long allocations = kxtest::heapAllocations();
        while (read(*numCaptured) < frames - 500 && read(*capture) == 1)
            epicsThreadSleep(0.01);
        const unsigned long used = kxtest::heapAllocations() - allocations;
        const int atEnd = read(*numCaptured);
        kxtest::waitInt(kFile, "CAPTURE", 0, seconds + 30);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kxtest::putInt(kCamera, "ACQUIRE", 0);
        const int captured = kxtest::getInt(kFile, "NUM_CAPTURED");
        const int dropped = kxtest::getInt(kFile, "DROPPED_FRAMES");
        const std::string path = dir + "/" + name + "_0.h5";
        const std::string check = "/usr/bin/python3 -c \"import h5py, numpy; f = h5py.File('" + path +
                                  "', 'r'); i = f['/entry/instrument/detector/uniqueId'][()]; "
                                  "print(int((numpy.diff(i) != 1).sum()))\"";
        int gaps = -1;
        if (FILE *p = popen(check.c_str(), "r")) {
            if (fscanf(p, "%d", &gaps) != 1)
                gaps = -1;
            pclose(p);
        }
        ::unlink(path.c_str());
        const double perFrame = atEnd > atStart ? static_cast<double>(used) / (atEnd - atStart) : 0.0;
        printf("  %-10s %9d %9.0f %8d %8d %13.3f\n", c.name, captured, captured / elapsed, dropped, gaps, perFrame);
        goal = goal && dropped == 0 && gaps == 0 && captured == frames;
    }
    printf("  goal: no frame dropped at 1000 frames/s: %s\n", goal ? "met" : "NOT met");
    epicsExitCallAtExits();
    return goal ? 0 : 1;
}
