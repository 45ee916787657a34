// Frame files in PNG (frameFile.h): unsigned 8- and 16-bit samples only.
#pragma once
#include <string>

#include "NDArray.h"
#include "frameFile.h"

// PNG's speed against its size: zlib's compression level (0 stores, 9 packs
// hardest) and the filter each row goes through before compression. With
// "adaptive" libpng tries every filter on every row and keeps the likeliest to
// compress well: the smallest files, and most of the encoder's time.
enum class PngFilter { Adaptive, None, Sub, Up, Average, Paeth };
struct PngSettings {
    int level = 3;
    PngFilter filter = PngFilter::Adaptive;
};
const char *pngFilterName(PngFilter filter);
// The names pngFilterName gives, exactly; false for any other text.
bool parsePngFilter(const std::string &name, PngFilter *filter);
// "adaptive, none, sub, up, average, paeth".
std::string pngFilterNames();

// Writes `array` to `path` as PNG, its metadata in text chunks; false with the
// reason.
bool writePngFile(const NDArray &array, const std::string &path, const std::string &source,
                  std::string *error, const PngSettings &settings = PngSettings(),
                  ExistingFile existing = ExistingFile::ReplaceRegular);
