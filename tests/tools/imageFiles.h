// Independent readers for the frame files, straight on libtiff and libpng, so
// that the tests judge the writer by what other programs will read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DecodedImage {
    bool ok = false;
    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    int samples = 0;       // per pixel
    int bitsPerSample = 0;
    int sampleFormat = 1;  // TIFF SampleFormat (1 unsigned, 2 signed, 3 float); 1 for PNG
    int photometric = -1;  // TIFF only
    std::vector<uint8_t> pixels; // rows top to bottom, samples in host byte order
    std::string description;     // TIFF ImageDescription, PNG "Description" text
    std::string software;
    std::string documentName;    // TIFF DocumentName, PNG "Source" text
    std::string dateTime;        // TIFF only
};

DecodedImage readTiff(const std::string &path);
DecodedImage readPng(const std::string &path);

// How a PNG file's pixels were compressed, read from its chunks with zlib alone:
// the level class zlib wrote into the stream header (0 fastest: levels 0 and 1,
// 1 fast: 2 to 5, 2 default: 6, 3 best: 7 to 9) and each row's filter type
// (0 none, 1 sub, 2 up, 3 average, 4 paeth).
struct PngCompression {
    bool ok = false;
    std::string error;
    int levelClass = -1;
    std::vector<uint8_t> rowFilters;
};
PngCompression readPngCompression(const std::string &path);

// The value of `key` in "key=value" lines; "<missing>" when absent.
std::string metadataValue(const std::string &description, const std::string &key);
