// Frame files: frames per second and file size of the PNG encoder at each
// compression setting worth choosing, beside TIFF, for frames like a camera's.
//
// Two frames: the GigE Vision simulated camera's built-in image, and a smooth
// two-dimensional ramp of 12 significant bits with a few counts of noise in the
// low bits, as a sensor gives (noise is what makes deflate slow). Each round writes every
// setting in turn (so that drifts of the machine hit all alike) to a file in
// DIR (default: the system's temporary directory); each figure is the median
// of the rounds. Figures are the encoder's own and the file system's; the
// page cache usually takes the whole file.
// Then the writers against libpng and libtiff alone (a plain program's use of
// them: stdio file, the same level, filter, byte order and strips), alternating,
// the CPU time of the writing thread, median of the rounds (goal: within 5 %).
// Usage: frameFileBench [rounds, default 5] [width, default 2048] [height, default 2048] [DIR]
#include <arv.h>
#include <png.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "NDArray.h"
#include "asynNDArrayDriver.h"
#include "frameFile.h"

namespace {

// One row of main's table. When tiff is true the row goes to writeTiffFile, which takes no PNG
// settings, so png then has no effect.
struct Setting {
    const char *name;
    bool tiff;
    PngSettings png;
};

// Takes its own copy of the values, so sorting leaves the caller's samples in the order they were
// taken. An even count gives the mean of the middle two, so 4, 1, 3, 2 gives 2.5; no values give
// 0.
double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A driver made only for its arrayPool, so that the writers get real NDArrays without a camera or
// an IOC.
class FramePort : public asynNDArrayDriver {
public:
    FramePort() : asynNDArrayDriver("FILEBENCH", 1, 0, 0, 0, 0, 0, 1, 0, 0) {}

    // Returns null when the pool has no array to give. Otherwise the caller holds the reference
    // and must release() it.
    NDArray *frame(NDDataType_t type, size_t width, size_t height, bool camera)
    {
        size_t dims[2] = {width, height};
        // The width is the first dimension, so pixels lie row after row and pixel (x, y) is
        // element y * width + x; the plain writers below rely on the same layout.
        NDArray *array = arrayPool->alloc(2, dims, type, 0, nullptr);
        if (!array)
            return nullptr;
        if (camera) {
            ArvFakeCamera *fake = arv_fake_camera_new("FILEBENCH");
            arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(width));
            arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, static_cast<guint32>(height));
            arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT,
                                           type == NDUInt16 ? ARV_PIXEL_FORMAT_MONO_16 : ARV_PIXEL_FORMAT_MONO_8);
            // The buffer wraps the array's own memory, so the fake camera draws straight into the
            // NDArray, and dropping the buffer afterwards leaves the pixels in place.
            ArvBuffer *buffer = arv_buffer_new(array->dataSize, array->pData);
            guint32 packetSize = 0;
            arv_fake_camera_fill_buffer(fake, buffer, &packetSize);
            g_object_unref(buffer);
            g_object_unref(fake);
            describe(array);
            return array;
        }
        // A fixed seed gives the same noise in every run, so that times and file sizes can be
        // compared between runs.
        unsigned noise = 12345;
        for (size_t y = 0; y < height; y++) {
            for (size_t x = 0; x < width; x++) {
                // Unsigned arithmetic wraps modulo 2^32, which this generator needs. The noise is
                // taken from the top four bits, as the low bits of such a generator repeat after
                // short periods.
                noise = noise * 1103515245u + 12345u;
                // The ramp runs along the diagonal, with 0 to 15 counts of noise added. In a 2048
                // x 2048 frame, pixel (1024, 1024) has a ramp of 2047; with noise 9 it becomes
                // 2056.
                unsigned value = static_cast<unsigned>(4095.0 * (x + y) / (width + height)) + (noise >> 28);
                // Mono16 keeps the value whole. Mono8 drops the low four bits, so noise shows
                // there only where it carries into the next level: 2047 alone gives 127, but 2056
                // gives 128.
                if (type == NDUInt16)
                    static_cast<epicsUInt16 *>(array->pData)[y * width + x] = static_cast<epicsUInt16>(value);
                else
                    static_cast<epicsUInt8 *>(array->pData)[y * width + x] = static_cast<epicsUInt8>(value >> 4);
            }
        }
        describe(array);
        return array;
    }

private:
    static void describe(NDArray *array)
    {
        array->uniqueId = 1;
        epicsInt32 mode = NDColorModeMono, bayer = 0;
        array->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
        array->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &mode);
    }
};

// Time the calling thread spent on a processor: waiting for the disk does not count, nor does work
// done on another thread. Only the difference of two readings means anything.
double threadSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A plain libpng program: stdio, the whole image at once. Mono frames only.
bool plainPng(const NDArray &array, const std::string &path, const PngSettings &settings)
{
    const size_t width = array.dims[0].size, height = array.dims[1].size;
    const int bytes = array.dataType == NDUInt16 ? 2 : 1;
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Built before setjmp, so that a jump back from a libpng error passes over no constructor and
    // the vector is still destroyed on return.
    std::vector<png_bytep> rows(height);
    for (size_t y = 0; y < height; y++)
        rows[y] = static_cast<png_bytep>(array.pData) + y * width * bytes;
    // setjmp returns 0 at first. An error in a later libpng call comes back here with a nonzero
    // value, and the function then cleans up and reports failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8 * bytes,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, settings.level);
    // Indexed by the number of settings.filter, so the order here must follow that of PngFilter.
    // PNG_ALL_FILTERS lets libpng choose a filter for each row.
    static const int masks[] = {PNG_ALL_FILTERS, PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                PNG_FILTER_PAETH};
    png_set_filter(png, PNG_FILTER_TYPE_BASE, masks[static_cast<int>(settings.filter)]);
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first, while a little-endian machine holds them low byte
    // first. The swap is asked for after png_write_info, as it concerns the pixel data only.
    if (bytes == 2)
        png_set_swap(png);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // stdio may still hold data, so a full disk can show up only at the close; its result
    // therefore decides success.
    return fclose(file) == 0;
}

// A plain libtiff program: TIFFOpen, uncompressed strips of 64 KiB.
bool plainTiff(const NDArray &array, const std::string &path)
{
    const size_t width = array.dims[0].size, height = array.dims[1].size;
    const size_t bytes = array.dataType == NDUInt16 ? 2 : 1, rowBytes = width * bytes;
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    // As many whole rows as fit in 64 KiB, but at least one and no more than the frame has. A 2048
    // pixel Mono16 row is 4096 bytes, so 16 rows; a row of 80000 bytes divides to 0 and is raised
    // to 1.
    const uint32_t rowsPerStrip = static_cast<uint32_t>(std::max<size_t>(1, std::min(height, (size_t{64} << 10) / rowBytes)));
    // TIFFSetField takes variable arguments and cannot convert them, so each cast must give the
    // type libtiff reads for that tag.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8 * bytes));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_NONE));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    auto *data = static_cast<unsigned char *>(array.pData);
    bool ok = true;
    for (uint32_t strip = 0, row = 0; ok && row < height; ++strip, row += rowsPerStrip) {
        // The last strip may be shorter: 2050 rows in strips of 16 make 128 full strips and one of
        // 2 rows.
        const size_t n = std::min<size_t>(rowsPerStrip, height - row);
        ok = TIFFWriteEncodedStrip(tif, strip, data + row * rowBytes, static_cast<tmsize_t>(n * rowBytes)) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

void againstTheLibraries(FramePort &port, size_t width, size_t height, int rounds, const std::string &path)
{
    printf("writers against the libraries alone (thread CPU ms, median of %d alternating rounds)\n", rounds);
    for (NDDataType_t type : {NDUInt16, NDUInt8}) {
        NDArray *array = port.frame(type, width, height, true);
        if (!array)
            return;
        // The same default settings go to both PNG writers, so level and filter cannot account for
        // a difference.
        const PngSettings png;
        // Index 0 holds the PNG times and index 1 the TIFF times, matching the tiff loop variable.
        std::vector<double> ours[2], plain[2];
        for (int round = 0; round < rounds; round++) {
            for (int tiff = 0; tiff < 2; tiff++) {
                const std::string file = path + (tiff ? ".tif" : ".png");
                std::string error;
                // Each first in turn.
                for (int k = 0; k < 2; k++) {
                    // Even rounds start with our writer and odd rounds with the plain one, so
                    // neither always gains from running second.
                    const bool mine = (round + k) % 2 == 0;
                    double t0 = threadSeconds();
                    bool ok = mine ? (tiff ? writeTiffFile(*array, file, "FILEBENCH", &error)
                                           : writePngFile(*array, file, "FILEBENCH", &error, png))
                                   : (tiff ? plainTiff(*array, file) : plainPng(*array, file, png));
                    (mine ? ours : plain)[tiff].push_back(threadSeconds() - t0);
                    // Removed after the time is taken, so that deleting is not counted and the
                    // next write creates its file anew.
                    std::filesystem::remove(file);
                    if (!ok)
                        fprintf(stderr, "%s failed %s\n", mine ? "ours" : "plain", error.c_str());
                }
            }
        }
        for (int tiff = 0; tiff < 2; tiff++) {
            // A ratio below 1 means our writer used less CPU time than the library alone; 1.05 is
            // the limit of the goal.
            const double o = medianOf(ours[tiff]), p = medianOf(plain[tiff]);
            printf("  %-4s %-6s ours %8.2f ms   library alone %8.2f ms   ratio %.3f\n", tiff ? "TIFF" : "PNG",
                   type == NDUInt16 ? "Mono16" : "Mono8", o * 1e3, p * 1e3, o / p);
        }
        array->release();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is no number reads as 0 and becomes 1, so every median has at least one sample.
    int rounds = argc > 1 ? std::max(atoi(argv[1]), 1) : 5;
    size_t width = argc > 2 ? static_cast<size_t>(atol(argv[2])) : 2048;
    size_t height = argc > 3 ? static_cast<size_t>(atol(argv[3])) : 2048;
    std::string dir = argc > 4 ? argv[4] : std::filesystem::temp_directory_path().string();
    // The first row must stay the default setting: the last column of the results is relative to
    // seconds[0].
    const Setting settings[] = {
        {"PNG level 3, adaptive (default)", false, {3, PngFilter::Adaptive}},
        {"PNG level 1, adaptive", false, {1, PngFilter::Adaptive}},
        {"PNG level 6, adaptive", false, {6, PngFilter::Adaptive}},
        {"PNG level 3, none", false, {3, PngFilter::None}},
        {"PNG level 1, none", false, {1, PngFilter::None}},
        {"PNG level 1, sub", false, {1, PngFilter::Sub}},
        {"PNG level 1, up", false, {1, PngFilter::Up}},
        {"PNG level 1, paeth", false, {1, PngFilter::Paeth}},
        {"PNG level 0, none", false, {0, PngFilter::None}},
        {"TIFF", true, {}},
    };
    const size_t count = sizeof settings / sizeof settings[0];
    FramePort port;
    // The process id keeps two benchmarks running in the same directory from writing each other's
    // files.
    std::string path = dir + "/frameFileBench-" + std::to_string(getpid());
    // At least nine rounds here, even when fewer are asked for: the default 5 becomes 9, while 20
    // stays 20.
    againstTheLibraries(port, width, height, std::max(rounds, 9), path);
    // Being set is enough, whatever the value, to end after the comparison with the libraries.
    if (getenv("KX_BENCH_LIBRARIES_ONLY"))
        return 0;
    printf("frame files (%zux%zu, median of %d rounds, in %s)\n", width, height, rounds, dir.c_str());
    printf("  %-34s %-14s %9s %9s %9s\n", "setting", "frame", "frames/s", "MB", "vs default");
    // The number encodes both choices: 0 is camera Mono16, 1 camera Mono8, 2 noisy Mono16 and 3
    // noisy Mono8.
    for (int content = 0; content < 4; content++) {
        const NDDataType_t type = content % 2 ? NDUInt8 : NDUInt16;
        const bool camera = content < 2;
        NDArray *array = port.frame(type, width, height, camera);
        if (!array) {
            fprintf(stderr, "no memory for the frame\n");
            return 1;
        }
        // Made anew for each frame, so that medians never mix contents or pixel types.
        std::vector<std::vector<double>> seconds(count);
        std::vector<double> bytes(count);
        for (int round = 0; round < rounds; round++) {
            for (size_t i = 0; i < count; i++) {
                const Setting &s = settings[i];
                std::string file = path + (s.tiff ? ".tif" : ".png");
                std::string error;
                // Wall time, unlike the CPU time above, so that opening, writing and closing the
                // file count too.
                auto t0 = std::chrono::steady_clock::now();
                bool ok = s.tiff ? writeTiffFile(*array, file, "FILEBENCH", &error)
                                 : writePngFile(*array, file, "FILEBENCH", &error, s.png);
                seconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                // A failed write ends the program, so no figure is printed from it.
                if (!ok) {
                    fprintf(stderr, "%s: %s\n", s.name, error.c_str());
                    return 1;
                }
                // Read after the clock has stopped and before the file goes. Each round overwrites
                // the size, so the last one is printed.
                bytes[i] = static_cast<double>(std::filesystem::file_size(file));
                std::filesystem::remove(file);
            }
        }
        // Rates come from median times: 0.02 s gives 50 frames/s. A setting with a median of 0.01
        // s then shows 100 frames/s and 2.00x.
        double defaultRate = 1 / medianOf(seconds[0]);
        for (size_t i = 0; i < count; i++) {
            double rate = 1 / medianOf(seconds[i]);
            printf("  %-34s %-6s %-7s %9.1f %9.2f %8.2fx\n", settings[i].name, type == NDUInt16 ? "Mono16" : "Mono8",
                   camera ? "camera" : "noisy", rate, bytes[i] / 1e6, rate / defaultRate);
        }
        array->release();
    }
    return 0;
}
