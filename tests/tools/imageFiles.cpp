/*
 * Decodes TIFF and PNG files into one common structure through libtiff and libpng, and separately
 * walks a PNG's chunks by hand to find out how its pixel data was compressed. The file readers
 * report failure in their result: the ok flag starts false and is set once decoding has worked,
 * otherwise an error text names the step that failed. Nothing is shared between calls, so the
 * functions can be used in any order.
 */
#include "imageFiles.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace {

// A nonzero return tells libtiff that the message has been dealt with, so it does not go on to the
// process-wide handler.
int quietTiff(TIFF *, void *, const char *, const char *, va_list) { return 1; }

std::string tiffText(TIFF *tif, uint32_t tag)
{
    // libtiff hands out a pointer to text it owns, so the text is copied before the file is
    // closed. An absent tag gives an empty string.
    char *value = nullptr;
    return TIFFGetField(tif, tag, &value) == 1 && value ? std::string(value) : std::string();
}

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Also frees the text entries that libpng keeps with the info structure, so pointers to them
    // end with this object.
    ~PngRead() { png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr); }
};

// setjmp lives apart from objects with destructors.
bool decodePng(png_structp png, png_infop info, FILE *fp, png_uint_32 *w, png_uint_32 *h, int *depth,
               int *channels, std::vector<uint8_t> *pixels)
{
    // A libpng error jumps back here with a nonzero value, skipping whatever ran in between. The
    // pixels belong to the caller, so they are released normally on that path too.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, fp);
    png_read_info(png, info);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    *depth = png_get_bit_depth(png, info);
    *channels = png_get_channels(png, info);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // PNG stores 16-bit samples high byte first. The swap has to be requested before
    // png_read_update_info, which settles the layout of the rows.
    if (*depth == 16)
        png_set_swap(png);
#endif
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    pixels->resize(rowBytes * *h);
    for (png_uint_32 y = 0; y < *h; ++y)
        png_read_row(png, pixels->data() + y * rowBytes, nullptr);
    // Reads on past the pixels, so that text chunks stored behind them are found as well.
    png_read_end(png, info);
    return true;
}

} // namespace

DecodedImage readTiff(const std::string &path)
{
    DecodedImage img;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    // Handlers set through the options apply to this file alone and leave the global ones
    // untouched.
    TIFFOpenOptionsSetErrorHandlerExtR(options, quietTiff, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quietTiff, nullptr);
    TIFF *tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif) {
        img.error = "libtiff cannot open " + path;
        return img;
    }
    // TIFFGetField writes through pointers of the tag's own 16-bit type, so the int fields of the
    // result cannot be passed directly.
    uint16_t spp = 1, bps = 1, fmt = 1, photo = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &img.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &img.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
    img.samples = spp;
    img.bitsPerSample = bps;
    img.sampleFormat = fmt;
    img.photometric = photo;
    img.description = tiffText(tif, TIFFTAG_IMAGEDESCRIPTION);
    img.software = tiffText(tif, TIFFTAG_SOFTWARE);
    img.documentName = tiffText(tif, TIFFTAG_DOCUMENTNAME);
    img.dateTime = tiffText(tif, TIFFTAG_DATETIME);
    const tmsize_t line = TIFFScanlineSize(tif);
    img.pixels.resize(static_cast<size_t>(line) * img.height);
    // Each row can clear the flag, which also ends the loop at the first row that fails.
    img.ok = true;
    for (uint32_t y = 0; y < img.height && img.ok; ++y)
        img.ok = TIFFReadScanline(tif, img.pixels.data() + y * line, y) == 1;
    if (!img.ok)
        img.error = "libtiff cannot read the rows of " + path;
    TIFFClose(tif);
    return img;
}

DecodedImage readPng(const std::string &path)
{
    DecodedImage img;
    // Declared before r, so the PNG structures are destroyed before the file they read from is
    // closed.
    std::unique_ptr<FILE, int (*)(FILE *)> fp(fopen(path.c_str(), "rb"), fclose);
    if (!fp) {
        img.error = "cannot open " + path;
        return img;
    }
    PngRead r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    r.info = r.png ? png_create_info_struct(r.png) : nullptr;
    png_uint_32 w = 0, h = 0;
    int depth = 0, channels = 0;
    if (!r.info || !decodePng(r.png, r.info, fp.get(), &w, &h, &depth, &channels, &img.pixels)) {
        img.error = "libpng cannot decode " + path;
        return img;
    }
    img.ok = true;
    img.width = w;
    img.height = h;
    img.bitsPerSample = depth;
    img.samples = channels;
    png_textp texts = nullptr;
    int n = png_get_text(r.png, r.info, &texts, nullptr);
    // Other keys are passed over, and a repeated key leaves its last text.
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(texts[i].key, "Description") == 0)
            img.description = texts[i].text;
        else if (std::strcmp(texts[i].key, "Software") == 0)
            img.software = texts[i].text;
        else if (std::strcmp(texts[i].key, "Source") == 0)
            img.documentName = texts[i].text;
    }
    return img;
}

PngCompression readPngCompression(const std::string &path)
{
    PngCompression result;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) {
        result.error = "not a PNG file: " + path;
        return result;
    }
    auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(file[at]) << 24 | static_cast<uint32_t>(file[at + 1]) << 16 |
               static_cast<uint32_t>(file[at + 2]) << 8 | file[at + 3];
    };
    uint32_t width = 0, height = 0;
    int depth = 0, channels = 0;
    std::vector<uint8_t> idat;
    // A chunk is length, type, data and checksum, 12 bytes besides the data: a 13-byte IHDR at 8
    // puts the next chunk at 33.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = be32(at);
        if (at + 12 + length > file.size()) {
            result.error = "truncated chunk";
            return result;
        }
        const std::string type(reinterpret_cast<const char *>(&file[at + 4]), 4);
        const uint8_t *data = &file[at + 8];
        if (type == "IHDR" && length >= 13) {
            width = be32(at + 8);
            height = be32(at + 12);
            depth = data[8];
            channels = data[9] == 2 ? 3 : 1;
        } else if (type == "IDAT") {
            // The IDAT chunks together hold one zlib stream that may be cut anywhere, so they are
            // joined before inflating.
            idat.insert(idat.end(), data, data + length);
        }
        at += 12 + length;
    }
    if (idat.size() < 2 || width == 0 || height == 0) {
        result.error = "no image data";
        return result;
    }
    // The top two bits of the second zlib header byte hold the level class: 0x9C gives 2, 0x01
    // gives 0.
    result.levelClass = idat[1] >> 6;
    // Each row starts with its filter byte: 640 grey pixels of 16 bits take 1 + 640 * 2 = 1281
    // bytes.
    const size_t stride = 1 + static_cast<size_t>(width) * static_cast<size_t>(channels * depth / 8);
    std::vector<uint8_t> rows(stride * height);
    uLongf size = static_cast<uLongf>(rows.size());
    if (uncompress(rows.data(), &size, idat.data(), static_cast<uLong>(idat.size())) != Z_OK || size != rows.size()) {
        result.error = "image data does not inflate to " + std::to_string(rows.size()) + " bytes";
        return result;
    }
    for (uint32_t y = 0; y < height; ++y)
        result.rowFilters.push_back(rows[y * stride]);
    result.ok = true;
    return result;
}

std::string metadataValue(const std::string &description, const std::string &key)
{
    std::istringstream in(description);
    std::string line;
    while (std::getline(in, line)) {
        // Comparing the "=" too keeps "Width" from matching "WidthMax=9". The first matching line
        // wins.
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    }
    return "<missing>";
}
