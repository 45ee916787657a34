/*
 * Writes one NDArray frame to a TIFF or PNG file, with the frame's metadata as text inside it.
 * frameLayout first checks the array and works out its geometry, and only then does a FileOutput
 * open the path, so a frame that cannot be written leaves an existing file alone. libtiff and
 * libpng send their bytes through callbacks into that FileOutput, which keeps the first system
 * error. FileOutput::finish then closes the file or removes it and composes the error text.
 * FrameFileTemplate turns a name pattern into a format and a path for each frame.
 */
#include "frameFile.h"

#include <fcntl.h>
#include <png.h>
#include <strings.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>

#include "NDAttribute.h"
#include "epicsTime.h"

namespace {

const char *const softwareName = "KxAravis frameSave";

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWithNoCase(const std::string &text, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

// Lines of "key=value" must stay one per line whatever an attribute holds.
std::string escapeValue(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        // The backslash is escaped as well, so that a line break and a literal backslash followed
        // by n stay distinguishable in the output.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        // Both encoders take the description as a C string, which a raw NUL would cut short.
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

// EPICS counts seconds from 1990, POSIX from 1970, so secPastEpoch 0 becomes 631152000, which is
// 1990-01-01 00:00:00 UTC. False means that no calendar date could be formed, and *out must not be
// used then.
bool utcTime(const epicsTimeStamp &ts, struct tm *out)
{
    const time_t posix = static_cast<time_t>(ts.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
    return gmtime_r(&posix, out) != nullptr;
}

std::string descriptionText(const NDArray &array)
{
    std::string text;
    for (const auto &kv : frameMetadata(array))
        text += kv.first + "=" + kv.second + "\n";
    return text;
}

// A file opened for writing that remembers the first system error, so that the
// encoders' own vaguer messages can be replaced by the real reason.
class FileOutput {
public:
    // Only a regular file is written, and never through a symbolic link at the
    // path: a link would make the writer create or truncate whatever file it
    // names, a FIFO would block the writer, and a device is no frame file.
    // Directories on the way are followed as usual; the path is the user's.
    explicit FileOutput(const std::string &path) : mPath(path)
    {
        // Checked before the open, so that a device is never opened at all
        // (opening some has effects of its own).
        struct stat st;
        // A failing lstat is no error at this point: usually the file does not exist yet, and for
        // anything else the open below reports the reason.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            mRefusal = refusalFor(st.st_mode);
            return;
        }
        // Checked again on what was opened, in case the path changed meanwhile:
        // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from waiting for a
        // reader, and nothing is truncated before the file is known regular.
        mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (mFd < 0) {
            const int openErrno = errno;
            // ELOOP can also come from a loop of links among the directories, so the path itself
            // is looked at again before it is refused as a link; otherwise the plain system error
            // is kept.
            if (openErrno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                mRefusal = refusalFor(st.st_mode);
            else
                mErrno = openErrno;
            return;
        }
        const bool known = fstat(mFd, &st) == 0;
        if (!known || !S_ISREG(st.st_mode)) {
            // errno belongs to the failed fstat and has to be saved before close can overwrite it.
            if (known)
                mRefusal = refusalFor(st.st_mode);
            else
                mErrno = errno;
            ::close(mFd);
            mFd = -1;
            return;
        }
        // Device and inode identify the opened file from here on; discard() compares them with
        // what stands at the path later.
        mRegular = true;
        mDev = st.st_dev;
        mIno = st.st_ino;
        // F_SETFL with 0 takes O_NONBLOCK off again, which was wanted for the open only. If either
        // step fails the object counts as not open, and the caller reports mErrno.
        if (::ftruncate(mFd, 0) != 0 || ::fcntl(mFd, F_SETFL, 0) != 0) {
            mErrno = errno;
            ::close(mFd);
            mFd = -1;
        }
    }
    ~FileOutput()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    // The object owns the descriptor, and a copy would close it a second time.
    FileOutput(const FileOutput &) = delete;
    FileOutput &operator=(const FileOutput &) = delete;

    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    int savedErrno() const { return mErrno; }

    // write may take only part of the data or be interrupted by a signal, so the loop goes on with
    // the rest: if 4096 of 10000 bytes were taken, the next call offers 5904.
    bool writeAll(const void *data, size_t size)
    {
        const char *p = static_cast<const char *>(data);
        while (size > 0) {
            ssize_t n = ::write(mFd, p, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                remember(errno);
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    off_t seek(off_t offset, int whence)
    {
        off_t r = ::lseek(mFd, offset, whence);
        if (r < 0)
            remember(errno);
        return r;
    }
    off_t size() const
    {
        struct stat st;
        return fstat(mFd, &st) == 0 ? st.st_size : 0;
    }
    // Closes the file; false when the system reports a late write error.
    bool close()
    {
        // mFd is cleared before the result is known, so that neither discard() nor the destructor
        // closes the same number again, which by then may belong to another file.
        int fd = mFd;
        mFd = -1;
        if (::close(fd) != 0) {
            remember(errno);
            return false;
        }
        return true;
    }
    // Removes what was written, but only a regular file that is still the one
    // this object opened: never a device such as /dev/full, a FIFO, or a file
    // another writer put in its place meanwhile.
    void discard()
    {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
        struct stat st;
        // The path is examined with lstat, so a link put there meanwhile is neither followed nor
        // removed. mRegular stays false when the constructor refused the path, and nothing is
        // unlinked then.
        if (mRegular && ::lstat(mPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_dev == mDev && st.st_ino == mIno)
            ::unlink(mPath.c_str());
    }
    // The failure text: why the path was refused, else the system's reason when
    // there was one, else `fallback`.
    std::string reason(const std::string &fallback) const
    {
        // The order goes from the most exact reason to the vaguest. After a full disk, for
        // example, the text of ENOSPC wins over the encoder's own "write failed".
        if (!mRefusal.empty())
            return mRefusal;
        if (mErrno != 0)
            return std::strerror(mErrno);
        return fallback.empty() ? "write failed" : fallback;
    }
    // Ends a write: true once an `encoded` file closes cleanly; otherwise the
    // reason (see reason()) goes to *error and what was written is discarded.
    bool finish(bool encoded, const std::string &fallback, std::string *error)
    {
        // When encoding failed, close() is skipped and discard() closes the file. When close()
        // itself fails, its error has been remembered and the file is removed just the same, so a
        // true result means a complete file.
        if (encoded && close())
            return true;
        *error = "cannot write " + mPath + ": " + reason(fallback);
        discard();
        return false;
    }

private:
    void remember(int err)
    {
        // Later errors are often mere consequences of the first, so only the first is kept.
        if (mErrno == 0)
            mErrno = err;
    }
    static std::string refusalFor(mode_t mode)
    {
        if (S_ISLNK(mode))
            return "it is a symbolic link, which frameSave does not follow";
        const char *kind = S_ISDIR(mode)    ? "a directory"
                           : S_ISFIFO(mode) ? "a FIFO"
                           : S_ISCHR(mode)  ? "a character device"
                           : S_ISBLK(mode)  ? "a block device"
                           : S_ISSOCK(mode) ? "a socket"
                                            : "of an unknown kind";
        return std::string("it exists and is not a regular file but ") + kind;
    }

    std::string mPath;
    int mFd = -1;
    int mErrno = 0;
    std::string mRefusal; // why the path itself was refused; empty when it was not
    bool mRegular = false;
    dev_t mDev = 0;
    ino_t mIno = 0;
};

// For a FileOutput that did not open, where the path was refused or the system gave an error; no
// encoder has run yet, hence the empty fallback.
bool failOpen(const FileOutput &out, const std::string &path, std::string *error)
{
    *error = "cannot create " + path + ": " + out.reason("");
    return false;
}

// ---- TIFF ----

tmsize_t tiffRead(thandle_t, void *, tmsize_t) { return -1; }
// The handle is the FileOutput given to TIFFClientOpenExt. libtiff expects the number of bytes
// written, so a partial write never shows up here: it is the full size or -1.
tmsize_t tiffWrite(thandle_t handle, void *data, tmsize_t size)
{
    return static_cast<FileOutput *>(handle)->writeAll(data, static_cast<size_t>(size)) ? size : -1;
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence)
{
    // toff_t is unsigned, so a failed seek is passed on as its largest value, which is how libtiff
    // marks an error.
    off_t r = static_cast<FileOutput *>(handle)->seek(static_cast<off_t>(offset), whence);
    return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}
int tiffClose(thandle_t) { return 0; } // the FileOutput closes, so that its result is seen
toff_t tiffSize(thandle_t handle) { return static_cast<toff_t>(static_cast<FileOutput *>(handle)->size()); }
// Returning 0 tells libtiff that the file cannot be memory-mapped, so it keeps to the read, write
// and seek callbacks.
int tiffMap(thandle_t, void **, toff_t *) { return 0; }
void tiffUnmap(thandle_t, void *, toff_t) {}

int tiffErrorHandler(TIFF *, void *userData, const char *module, const char *fmt, va_list ap)
{
    auto *text = static_cast<std::string *>(userData);
    // Only the first message is kept, since it is nearest to the cause. Text beyond 511 characters
    // is cut off.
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
// TIFFClose may still write through the FileOutput, so the TIFF handle has to go before the file
// is closed.
struct TiffDeleter {
    void operator()(TIFF *t) const { TIFFClose(t); }
};

uint16_t tiffSampleFormat(NDDataType_t type)
{
    switch (type) {
    case NDInt8: case NDInt16: case NDInt32: case NDInt64: return SAMPLEFORMAT_INT;
    case NDFloat32: case NDFloat64: return SAMPLEFORMAT_IEEEFP;
    // Everything not listed above counts as unsigned, which covers the four unsigned integer
    // types.
    default: return SAMPLEFORMAT_UINT;
    }
}

bool encodeTiff(TIFF *tif, const NDArray &array, const FrameLayout &l, const std::string &source)
{
    const std::string description = descriptionText(array);
    const std::string document = source + " frame " + std::to_string(array.uniqueId);
    // "YYYY:MM:DD HH:MM:SS" is the form TIFF prescribes for this tag: 19 characters and the
    // terminating NUL fill the 20 bytes. If the time cannot be converted the string stays empty
    // and the tag is left out.
    char dateTime[20] = "";
    struct tm tm;
    if (utcTime(array.epicsTS, &tm))
        strftime(dateTime, sizeof dateTime, "%Y:%m:%d %H:%M:%S", &tm);

    // Strips hold about 64 KiB. With rows of 640 bytes that is 65536 / 640 = 102 rows, so 480 rows
    // make four full strips and one of 72. A row longer than 64 KiB gives 0, which is raised to
    // one row a strip, and a small frame becomes a single strip.
    const size_t rowBytes = l.rowBytes();
    const uint32_t rowsPerStrip =
        static_cast<uint32_t>(std::max<size_t>(1, std::min(l.height, (size_t{64} << 10) / rowBytes)));
    // TIFFSetField takes variable arguments, so the compiler converts nothing and the casts have
    // to supply the type libtiff reads for each tag. The chain stops at the first tag that is
    // refused.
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
        // The last strip holds only the rows that are left, so nothing beyond the end of the image
        // is read.
        const size_t rows = std::min<size_t>(rowsPerStrip, l.height - row);
        ok = TIFFWriteEncodedStrip(tif, strip, data + row * rowBytes,
                                   static_cast<tmsize_t>(rows * rowBytes)) >= 0;
    }
    return ok && TIFFWriteDirectory(tif) && TIFFFlush(tif);
}

// ---- PNG ----

struct PngErrorState {
    // One object serves both the error and the write callbacks; message keeps the first error text
    // for the caller after the jump back.
    std::string message;
    FileOutput *out;
};

// libpng requires that its error handler does not return. The message is copied first, as it may
// not outlive the jump, which lands at the setjmp in encodePng.
[[noreturn]] void pngError(png_structp png, png_const_charp message)
{
    auto *state = static_cast<PngErrorState *>(png_get_error_ptr(png));
    if (state->message.empty())
        state->message = message;
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}
void pngWrite(png_structp png, png_bytep data, size_t size)
{
    // png_error leaves this function by longjmp, so no object with a destructor may be alive here.
    // The system's reason is already stored in the FileOutput and takes precedence over this
    // message.
    auto *state = static_cast<PngErrorState *>(png_get_io_ptr(png));
    if (!state->out->writeAll(data, size))
        png_error(png, "write failed");
}
void pngFlush(png_structp) {}

// Single source for filter names and libpng masks: parsing, naming and the list shown to users all
// run over it, so a new filter needs one more row here, and the list keeps this order.
const struct {
    PngFilter filter;
    const char *name;
    int mask;
} pngFilters[] = {
    {PngFilter::Adaptive, "adaptive", PNG_ALL_FILTERS}, {PngFilter::None, "none", PNG_FILTER_NONE},
    {PngFilter::Sub, "sub", PNG_FILTER_SUB},            {PngFilter::Up, "up", PNG_FILTER_UP},
    {PngFilter::Average, "average", PNG_FILTER_AVG},    {PngFilter::Paeth, "paeth", PNG_FILTER_PAETH},
};

int pngFilterMask(PngFilter filter)
{
    for (const auto &f : pngFilters)
        if (f.filter == filter)
            return f.mask;
    return PNG_ALL_FILTERS;
}

// Kept apart from everything with a destructor: libpng reports errors by
// longjmp, which must not cross the frames of C++ objects.
bool encodePng(png_structp png, png_infop info, const FrameLayout &l, png_bytep *rows,
               png_textp texts, int nTexts, int level, int filters)
{
    // A libpng error anywhere below returns to this point with a nonzero value and ends the
    // function with false. The caller owns png and info and frees them in either case.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height),
                 static_cast<int>(8 * l.bytesPerSample),
                 l.samples == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Texts set before png_write_info go in front of the image data; libpng makes its own copies
    // of them.
    png_set_text(png, info, texts, nTexts);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_write_info(png, info);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // PNG stores 16-bit samples big-endian; libpng swaps its own copy of each row.
    if (l.bytesPerSample == 2)
        png_set_swap(png);
#endif
    for (size_t y = 0; y < l.height; ++y)
        png_write_row(png, rows[y]);
    png_write_end(png, info);
    return true;
}

} // namespace

const char *pngFilterName(PngFilter filter)
{
    for (const auto &f : pngFilters)
        if (f.filter == filter)
            return f.name;
    return "adaptive";
}

// Names are compared exactly, in lower case as in the table. *filter is left unchanged when the
// name is unknown.
bool parsePngFilter(const std::string &name, PngFilter *filter)
{
    for (const auto &f : pngFilters) {
        if (name == f.name) {
            *filter = f.filter;
            return true;
        }
    }
    return false;
}

std::string pngFilterNames()
{
    std::string names;
    for (const auto &f : pngFilters)
        names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

// ---- template ----

bool FrameFileTemplate::parse(const std::string &text, FrameFileTemplate *out, std::string *error)
{
    if (text.empty()) {
        *error = "empty file name template";
        return false;
    }
    // The result is built in a local object and moved out only at the end, so *out stays untouched
    // when the template is refused.
    FrameFileTemplate t;
    t.mText = text;
    std::string piece;
    for (size_t i = 0; i < text.size(); ++i) {
        // mPieces collects the literal text between placeholders: "img_{id}.png" gives "img_" and
        // ".png", and n placeholders give n + 1 pieces, some possibly empty. The index skips 3
        // characters here and the loop adds the fourth.
        if (text.compare(i, 4, "{id}") == 0) {
            t.mPieces.push_back(piece);
            piece.clear();
            i += 3;
        } else if (text[i] == '{' || text[i] == '}') {
            *error = "template \"" + text + "\" has a brace that is not part of {id} (the only placeholder)";
            return false;
        } else {
            piece += text[i];
        }
    }
    t.mPieces.push_back(piece);
    const size_t slash = text.rfind('/');
    // Without {id} find returns npos, which is never below slash, so a fixed name passes. An {id}
    // after the last slash passes too.
    if (slash != std::string::npos && text.find("{id}") < slash) {
        *error = "template \"" + text + "\" has {id} in its directory part; only the file name may vary";
        return false;
    }
    // The order of the tests does not matter, since a name ending in ".tiff" does not end in
    // ".tif". The length is kept for the check on the bare file name.
    size_t extension = 0;
    if (endsWithNoCase(text, ".tif")) {
        t.mFormat = FrameFileFormat::Tiff;
        extension = 4;
    } else if (endsWithNoCase(text, ".tiff")) {
        t.mFormat = FrameFileFormat::Tiff;
        extension = 5;
    } else if (endsWithNoCase(text, ".png")) {
        t.mFormat = FrameFileFormat::Png;
        extension = 4;
    } else {
        *error = "template \"" + text + "\" has an unknown file extension (use .tif, .tiff or .png)";
        return false;
    }
    // For "data/.png" the base name starts at 5 and is 4 characters long, exactly the extension,
    // so the template is refused.
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    if (text.size() - baseStart == extension) {
        *error = "template \"" + text + "\" has an extension but no file name";
        return false;
    }
    *out = std::move(t);
    return true;
}

std::string FrameFileTemplate::directory() const
{
    const size_t slash = mText.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A slash at position 0 is the root directory itself; the general case would return an empty
    // string for it.
    if (slash == 0)
        return "/";
    return mText.substr(0, slash);
}

std::string FrameFileTemplate::pathFor(int uniqueId) const
{
    // The number is padded to at least six digits and grows beyond that: 42 gives 000042 and
    // 1234567 stays whole. 16 bytes hold any 32-bit int with its sign. A template without {id} has
    // one piece and gives the same path for every frame.
    char id[16];
    snprintf(id, sizeof id, "%06d", uniqueId);
    std::string path = mPieces[0];
    for (size_t i = 1; i < mPieces.size(); ++i)
        path += id + mPieces[i];
    return path;
}

// ---- layout and metadata ----

bool frameLayout(const NDArray &array, FrameLayout *layout, std::string *error)
{
    FrameLayout l;
    l.dataType = array.dataType;
    l.bytesPerSample = NDDataTypeSize(array.dataType);
    if (l.bytesPerSample == 0) {
        *error = "unknown data type " + std::to_string(static_cast<int>(array.dataType));
        return false;
    }
    int colorMode = -1;
    // An attribute that is missing or cannot be read as an integer leaves colorMode at -1, as does
    // an absent attribute list.
    if (const NDAttribute *attr = array.pAttributeList ? array.pAttributeList->find("ColorMode") : nullptr) {
        epicsInt32 value = 0;
        if (attr->getValue(NDAttrInt32, &value) == 0)
            colorMode = value;
    }
    // Dimensions 3 x 640 x 480 are taken as RGB1, 640 x 480 as mono. A frame of 640 x 3 x 480
    // without the attribute also falls to mono and is then refused for having three dimensions.
    if (colorMode < 0) // no attribute: the dimensions tell
        colorMode = (array.ndims == 3 && array.dims[0].size == 3) ? NDColorModeRGB1 : NDColorModeMono;
    switch (colorMode) {
    case NDColorModeMono:
    case NDColorModeBayer:
        if (array.ndims != 2) {
            *error = "a mono or Bayer frame needs 2 dimensions, this one has " + std::to_string(array.ndims);
            return false;
        }
        // The first dimension varies fastest in memory, so for mono it is the width, while RGB1
        // has its three samples there and width and height move up by one.
        l.width = array.dims[0].size;
        l.height = array.dims[1].size;
        break;
    case NDColorModeRGB1:
        if (array.ndims != 3 || array.dims[0].size != 3) {
            *error = "an RGB1 frame needs 3 dimensions of which the first is 3";
            return false;
        }
        l.samples = 3;
        l.width = array.dims[1].size;
        l.height = array.dims[2].size;
        break;
    default:
        *error = "colour mode " + std::to_string(colorMode) + " cannot be written (mono, Bayer and RGB1 can)";
        return false;
    }
    l.colorMode = static_cast<NDColorMode_t>(colorMode);
    // Besides empty frames this keeps out sides above 16777215, so that with at most 3 samples of
    // 8 bytes a pixel the byte count below stays under 2 to the power of 53 and cannot overflow a
    // 64-bit size_t.
    if (l.width == 0 || l.height == 0 || l.width > 0xFFFFFFu || l.height > 0xFFFFFFu) {
        *error = "frame of " + std::to_string(l.width) + "x" + std::to_string(l.height) + " pixels";
        return false;
    }
    const size_t need = l.rowBytes() * l.height;
    // The encoders read rowBytes times height bytes straight from pData, so the buffer has to hold
    // at least that much; a larger one is accepted and its tail ignored.
    if (array.pData == nullptr || array.dataSize < need) {
        *error = "frame holds " + std::to_string(array.pData ? array.dataSize : 0) + " bytes, its dimensions need " +
                 std::to_string(need);
        return false;
    }
    *layout = l;
    return true;
}

// Lists the frame's own numbers first and then its attributes in list order. It is a vector of
// pairs, so an attribute that shares a name with an earlier entry appears as well instead of
// replacing it.
std::vector<std::pair<std::string, std::string>> frameMetadata(const NDArray &array)
{
    std::vector<std::pair<std::string, std::string>> meta;
    meta.emplace_back("uniqueId", std::to_string(array.uniqueId));
    char buf[64];
    snprintf(buf, sizeof buf, "%.9f", array.timeStamp);
    meta.emplace_back("timeStamp", buf);
    snprintf(buf, sizeof buf, "%u.%09u", array.epicsTS.secPastEpoch, array.epicsTS.nsec);
    meta.emplace_back("epicsTS", buf);
    struct tm tm;
    if (utcTime(array.epicsTS, &tm)) {
        char date[32];
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
        snprintf(buf, sizeof buf, "%s.%09uZ", date, array.epicsTS.nsec);
        meta.emplace_back("epicsTime", buf);
    }
    if (array.pAttributeList) {
        // Names are escaped like values, since either could bring a line break into the key=value
        // lines. next(nullptr) yields the first attribute and a null result ends the list.
        for (NDAttribute *a = array.pAttributeList->next(nullptr); a; a = array.pAttributeList->next(a))
            meta.emplace_back(escapeValue(a->getName()), escapeValue(a->toString()));
    }
    return meta;
}

// ---- encoders ----

bool writeTiffFile(const NDArray &array, const std::string &path, const std::string &source,
                   std::string *error)
{
    FrameLayout layout;
    if (!frameLayout(array, &layout, error))
        return false;
    FileOutput out(path);
    if (!out.isOpen())
        return failOpen(out, path, error);
    // The error handler writes into this string and may do so as late as TIFFClose, so it has to
    // outlive the TIFF handle below.
    std::string tiffMessage;
    std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffErrorHandler, &tiffMessage);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffWarningHandler, nullptr);
    bool ok = false;
    {
        // The inner block destroys the TIFF handle, and with it whatever libtiff still has to
        // write, while the file is open; finish() closes the file only afterwards. A null handle
        // leaves ok false.
        std::unique_ptr<TIFF, TiffDeleter> tif(TIFFClientOpenExt(path.c_str(), "w", &out, tiffRead, tiffWrite,
                                                                  tiffSeek, tiffClose, tiffSize, tiffMap,
                                                                  tiffUnmap, options.get()));
        ok = tif && encodeTiff(tif.get(), array, layout, source);
    }
    return out.finish(ok, tiffMessage, error);
}

bool writePngFile(const NDArray &array, const std::string &path, const std::string &source,
                  std::string *error, const PngSettings &settings)
{
    // Checked before the file is opened, like the layout and the sample type below, because
    // opening truncates an existing file.
    if (settings.level < 0 || settings.level > 9) {
        *error = "PNG compression level " + std::to_string(settings.level) + " is not one of 0 to 9";
        return false;
    }
    FrameLayout layout;
    if (!frameLayout(array, &layout, error))
        return false;
    if (layout.dataType != NDUInt8 && layout.dataType != NDUInt16) {
        *error = "PNG holds unsigned 8- and 16-bit samples only; use .tif for this frame";
        return false;
    }
    FileOutput out(path);
    if (!out.isOpen())
        return failOpen(out, path, error);

    const size_t rowBytes = layout.rowBytes();
    // libpng is given one pointer for each row into the frame's own buffer; no pixels are copied
    // here. The vector lives in this function because encodePng may hold nothing with a
    // destructor.
    std::vector<png_bytep> rows(layout.height);
    for (size_t y = 0; y < layout.height; ++y)
        rows[y] = static_cast<png_bytep>(array.pData) + y * rowBytes;
    std::string description = descriptionText(array);
    std::string sourceText = source;
    // Zeroed as a whole, so the fields not set below do not hold garbage. libpng declares key and
    // text as plain char pointers, hence the casts and the local copies of source and description.
    png_text texts[3] = {};
    texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[0].key = const_cast<char *>("Software");
    texts[0].text = const_cast<char *>(softwareName);
    texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[1].key = const_cast<char *>("Source");
    texts[1].text = sourceText.data();
    texts[2].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[2].key = const_cast<char *>("Description");
    texts[2].text = description.data();

    PngErrorState state{std::string(), &out};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    // Either create call may fail and return null; encoding is then skipped, ok stays false and
    // finish() removes the file that was just created.
    if (png && info) {
        png_set_write_fn(png, &state, pngWrite, pngFlush);
        ok = encodePng(png, info, layout, rows.data(), texts, 3, settings.level, pngFilterMask(settings.filter));
    }
    // Reached after success and after an error alike, since encodePng turns libpng's jump into a
    // plain return value.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    return out.finish(ok, state.message.empty() ? "libpng failed" : state.message, error);
}
