// Frame files: the file name template of frameSave, the layout of a frame's
// pixels in a file and the metadata that goes with them; the TIFF and PNG
// writers that write one frame are in files of their own.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "NDArray.h"

enum class FrameFileFormat { Tiff, Png };

// A file name template: literal text with `{id}` standing for the frame's unique
// id, zero-padded to six digits. No other placeholder exists and the text is
// never a printf format, so '%' and the like are plain characters.
class FrameFileTemplate {
public:
    // False with a one-line reason in *error for an empty template, a brace that
    // is not part of `{id}`, `{id}` in the directory part, or an extension other
    // than .tif, .tiff or .png (any case).
    static bool parse(const std::string &text, FrameFileTemplate *out, std::string *error);

    const std::string &text() const { return mText; }
    FrameFileFormat format() const { return mFormat; }
    bool hasId() const { return mPieces.size() > 1; }
    // The directory part, "." when the template names none.
    std::string directory() const;
    std::string pathFor(int uniqueId) const;

private:
    std::string mText;
    FrameFileFormat mFormat = FrameFileFormat::Png;
    std::vector<std::string> mPieces; // literal text between the `{id}`s
};

// What a frame's pixels look like in a file, worked out from the array's
// dimensions, data type and "ColorMode" attribute.
struct FrameLayout {
    size_t width = 0;
    size_t height = 0;
    int samples = 1;           // 1 for mono and Bayer, 3 for RGB (pixel-interleaved)
    size_t bytesPerSample = 1;
    NDDataType_t dataType = NDUInt8;
    NDColorMode_t colorMode = NDColorModeMono;

    // Bytes of one row of pixels, rows being packed one after the other.
    size_t rowBytes() const { return width * static_cast<size_t>(samples) * bytesPerSample; }
};

// False with a reason for arrays no file can hold: colour modes other than mono,
// Bayer and RGB1, dimensions that do not match the colour mode, or fewer data
// bytes than the dimensions need.
bool frameLayout(const NDArray &array, FrameLayout *layout, std::string *error);

// "key=value" pairs that go with the pixels into every file: the unique id, both
// time stamps and each attribute of the array.
std::vector<std::pair<std::string, std::string>> frameMetadata(const NDArray &array);

// What a writer does where something already has the file's name. frameSave
// replaces a regular file (never anything else); a file port replaces nothing,
// and refuses by an exclusive create, so that a file or link put at the name
// at any moment before the write is never written through.
enum class ExistingFile { ReplaceRegular, Refuse };

// The writers of each format: frameFileTiff.h, frameFilePng.h. Each writes the
// whole file or reports why not (with the system's reason for I/O failures,
// e.g. "No space left on device"); a partial regular file that it created is
// removed. `source` names the publishing port.
#include "frameFilePng.h"
#include "frameFileTiff.h"
