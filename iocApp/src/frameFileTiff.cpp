// Frame files in TIFF: every data type, one strip of the frame's rows, its
// metadata in the image description.
#include <tiffio.h>

#include <cstdarg>
#include <memory>

#include "frameFilePrivate.h"

using kxframefile::FileOutput;
using kxframefile::descriptionText;
using kxframefile::failOpen;
using kxframefile::softwareName;
using kxframefile::utcTime;

namespace {

// Writes a frame as an uncompressed TIFF, with libtiff's file access routed through callbacks into
// a FileOutput. writeTiffFile checks the layout, opens the output and then a TIFF handle on top of
// it; encodeTiff sets the tags, writes the rows in strips and ends with the directory. The handle
// has to be closed before finish() closes the file, because libtiff reaches the file through it.
// libtiff's first error text is kept for finish(), which uses it when the system gave no reason.
// The handle is for writing only, so the read callback just fails.
tmsize_t tiffRead(thandle_t, void *, tmsize_t) { return -1; }
tmsize_t tiffWrite(thandle_t handle, void *data, tmsize_t size)
{
    return static_cast<FileOutput *>(handle)->writeAll(data, static_cast<size_t>(size)) ? size : -1;
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence)
{
    // FileOutput writes out its buffered bytes before moving, so they land at the old position.
    // toff_t is unsigned, and -1 cast to it is the error value libtiff tests for.
    off_t r = static_cast<FileOutput *>(handle)->seek(static_cast<off_t>(offset), whence);
    return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}
int tiffClose(thandle_t) { return 0; } // the FileOutput closes, so that its result is seen
toff_t tiffSize(thandle_t handle) { return static_cast<toff_t>(static_cast<FileOutput *>(handle)->size()); }
// Returning 0 tells libtiff that the file cannot be memory-mapped.
int tiffMap(thandle_t, void **, toff_t *) { return 0; }
void tiffUnmap(thandle_t, void *, toff_t) {}

// libtiff hands its printf format and arguments over as they are.
__attribute__((format(printf, 4, 0))) int tiffErrorHandler(TIFF *, void *userData, const char *module,
                                                            const char *fmt, va_list ap)
{
    auto *text = static_cast<std::string *>(userData);
    // Later errors are usually consequences of the first, so only that one is kept, cut to 511
    // characters if longer.
    if (text->empty()) {
        char buf[512];
        vsnprintf(buf, sizeof buf, fmt, ap);
        *text = buf;
    }
    return 1; // handled: nothing reaches libtiff's default stderr printer
}
int tiffWarningHandler(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct TiffOptionsDeleter {
    void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};
struct TiffDeleter {
    void operator()(TIFF *t) const { TIFFClose(t); }
};

// Readers take samples as unsigned when the tag is missing, so signed and floating-point data must
// be marked; the default covers the unsigned types.
uint16_t tiffSampleFormat(NDDataType_t type)
{
    switch (type) {
    case NDInt8: case NDInt16: case NDInt32: case NDInt64: return SAMPLEFORMAT_INT;
    case NDFloat32: case NDFloat64: return SAMPLEFORMAT_IEEEFP;
    default: return SAMPLEFORMAT_UINT;
    }
}

bool encodeTiff(TIFF *tif, const NDArray &array, const FrameLayout &l, const std::string &source)
{
    const std::string description = descriptionText(array);
    const std::string document = source + " frame " + std::to_string(array.uniqueId);
    // Exactly 19 characters and the terminator. It stays empty when the stamp cannot be converted,
    // and the date tag is then left out.
    char dateTime[20] = "";
    struct tm tm;
    if (utcTime(array.epicsTS, &tm))
        strftime(dateTime, sizeof dateTime, "%Y:%m:%d %H:%M:%S", &tm);

    const size_t rowBytes = l.rowBytes();
    // Strips hold as many whole rows as fit in 64 KiB, but at least one and at most the full
    // height. A 640x480 8-bit mono frame gets 65536 / 640 = 102 rows per strip; a row longer than
    // 64 KiB gets a strip of its own. frameLayout has ensured that rowBytes is not 0.
    const uint32_t rowsPerStrip =
        static_cast<uint32_t>(std::max<size_t>(1, std::min(l.height, (size_t{64} << 10) / rowBytes)));
    // TIFFSetField is variadic and cannot convert its arguments, so each number is cast to the
    // width its tag expects. The chain stops at the first tag refused.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(l.width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(l.height)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8 * l.bytesPerSample)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(l.samples)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, tiffSampleFormat(l.dataType)) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                           static_cast<uint16_t>(l.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK)) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(ORIENTATION_TOPLEFT)) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_NONE)) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
              TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) &&
              TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, document.c_str()) &&
              TIFFSetField(tif, TIFFTAG_SOFTWARE, softwareName);
    if (ok && dateTime[0])
        ok = TIFFSetField(tif, TIFFTAG_DATETIME, dateTime);
    // The file is written in the host's byte order, so libtiff never byte-swaps
    // the caller's buffer in place: other consumers may be reading the same array.
    auto *data = static_cast<unsigned char *>(array.pData);
    for (uint32_t strip = 0, row = 0; ok && row < l.height; ++strip, row += rowsPerStrip) {
        // The last strip may be shorter: with 480 rows in strips of 102, the fifth holds 72.
        const size_t rows = std::min<size_t>(rowsPerStrip, l.height - row);
        ok = TIFFWriteEncodedStrip(tif, strip, data + row * rowBytes,
                                   static_cast<tmsize_t>(rows * rowBytes)) >= 0;
    }
    // The directory goes last, when the strips' offsets are known. Writing and flushing it here
    // lets a failure be seen, as TIFFClose returns nothing.
    return ok && TIFFWriteDirectory(tif) && TIFFFlush(tif);
}

} // namespace

bool writeTiffFile(const NDArray &array, const std::string &path, const std::string &source,
                   std::string *error, ExistingFile existing)
{
    FrameLayout layout;
    if (!frameLayout(array, &layout, error))
        return false;
    FileOutput out(path, existing);
    if (!out.isOpen())
        return failOpen(out, path, error);
    // Declared before the options and the handle, which use its address, so that it outlives both.
    std::string tiffMessage;
    std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> options(TIFFOpenOptionsAlloc());
    // These handlers belong to this one handle rather than to the whole process, so files written
    // on other threads do not mix their messages in.
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffErrorHandler, &tiffMessage);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffWarningHandler, nullptr);
    bool ok = false;
    {
        // The path only names the file in libtiff's messages; the bytes go through the callbacks
        // to `out`. The enclosing block closes the handle before finish() runs.
        std::unique_ptr<TIFF, TiffDeleter> tif(TIFFClientOpenExt(path.c_str(), "w", &out, tiffRead, tiffWrite,
                                                                  tiffSeek, tiffClose, tiffSize, tiffMap,
                                                                  tiffUnmap, options.get()));
        ok = tif && encodeTiff(tif.get(), array, layout, source);
    }
    return out.finish(ok, tiffMessage, error);
}
