// Frame files in PNG: unsigned 8- and 16-bit samples, its metadata in text
// chunks, compression level and row filter as asked.
#include <png.h>

#include <csetjmp>
#include <vector>

#include "frameFilePrivate.h"

using kxframefile::FileOutput;
using kxframefile::descriptionText;
using kxframefile::failOpen;
using kxframefile::softwareName;

namespace {

// Encodes an unsigned 8- or 16-bit frame through libpng into a FileOutput. writePngFile validates
// the request, builds row pointers and text chunks, and hands them to encodePng, which sets the
// point that pngError jumps back to. The error and write callbacks share one PngErrorState,
// holding the first libpng message and the output file. That state, the rows and the texts belong
// to writePngFile, so they outlive the encode and are destroyed normally after a jump.
struct PngErrorState {
    std::string message;
    FileOutput *out;
};

// libpng requires that an error handler does not return. The jump lands at the setjmp in encodePng
// with the value 1, which makes it return false; only the first message is kept, being closest to
// the cause.
[[noreturn]] void pngError(png_structp png, png_const_charp message)
{
    auto *state = static_cast<PngErrorState *>(png_get_error_ptr(png));
    if (state->message.empty())
        state->message = message;
    png_longjmp(png, 1);
}
// Passing a handler that does nothing keeps libpng's default one from printing warnings to stderr.
void pngWarning(png_structp, png_const_charp) {}
void pngWrite(png_structp png, png_bytep data, size_t size)
{
    // On a failed write this message is only a fallback: the FileOutput has remembered the errno,
    // and its reason() prefers that, so a full disk is reported as such.
    auto *state = static_cast<PngErrorState *>(png_get_io_ptr(png));
    if (!state->out->writeAll(data, size))
        png_error(png, "write failed");
}
// Nothing to do here, since FileOutput writes out its buffer when finish() closes it.
void pngFlush(png_structp) {}

// The one table behind the mask, the name, the parser and the list of names; its order is the
// order pngFilterNames shows.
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
    // setjmp returns 0 when first called and non-zero when pngError jumps back, so every libpng
    // error below ends in this return.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height),
                 static_cast<int>(8 * l.bytesPerSample),
                 l.samples == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The texts must be set before png_write_info, which then writes them ahead of the pixels.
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

bool parsePngFilter(const std::string &name, PngFilter *filter)
{
    for (const auto &f : pngFilters) {
        // The match is exact and case-sensitive, and *filter keeps its value when no name fits.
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

bool writePngFile(const NDArray &array, const std::string &path, const std::string &source,
                  std::string *error, const PngSettings &settings, ExistingFile existing)
{
    // This and the checks that follow come before the FileOutput is made, so a refused request
    // neither creates a file nor truncates an existing one.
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
    FileOutput out(path, existing);
    if (!out.isOpen())
        return failOpen(out, path, error);

    const size_t rowBytes = layout.rowBytes();
    std::vector<png_bytep> rows(layout.height);
    // The rows point into the array's own buffer, with no copy, so the array must stay alive and
    // unchanged until the encode ends.
    for (size_t y = 0; y < layout.height; ++y)
        rows[y] = static_cast<png_bytep>(array.pData) + y * rowBytes;
    std::string description = descriptionText(array);
    // png_text takes a non-const pointer, hence a copy of the caller's const string.
    std::string sourceText = source;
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
    if (png && info) {
        png_set_write_fn(png, &state, pngWrite, pngFlush);
        ok = encodePng(png, info, layout, rows.data(), texts, 3, settings.level, pngFilterMask(settings.filter));
    }
    // Either struct may have failed to be created, in which case null is passed and libpng skips
    // it. This runs after a jump as well, so an error leaks neither.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    return out.finish(ok, state.message.empty() ? "libpng failed" : state.message, error);
}
