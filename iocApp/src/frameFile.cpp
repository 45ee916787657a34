// Frame files: the file name template, the layout of a frame's pixels in a
// file and its metadata, and what the writers of each format share. The writers
// themselves are frameFileTiff.cpp and frameFilePng.cpp.
#include "frameFile.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "NDAttribute.h"
#include "epicsTime.h"
#include "frameFilePrivate.h"

using kxframefile::utcTime;

namespace {

// Turns a template text into literal pieces plus a format, and an array into the layout and
// key/value metadata that both writers store. parse fills the pieces that pathFor later joins with
// a frame's id, while frameLayout checks colour mode, dimensions and data size before a writer
// touches any pixels. frameMetadata gathers id, times and attributes, and descriptionText flattens
// them into the text put in the file. parse and frameLayout build a local object and copy it out
// only on success, so a failure leaves the caller's object untouched.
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
        // The backslash is escaped too, so a backslash typed before an n stays distinct from a
        // real newline. A NUL has to go because the writers pass this text on as a C string, which
        // would end there.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}


} // namespace

namespace kxframefile {

const char *const softwareName = "KxAravis frameSave";

bool utcTime(const epicsTimeStamp &ts, struct tm *out)
{
    // EPICS counts seconds from 1990 and POSIX from 1970, so a stamp of 0 becomes 1990-01-01
    // 00:00:00 UTC.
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

bool failOpen(const FileOutput &out, const std::string &path, std::string *error)
{
    *error = "cannot create " + path + ": " + out.reason("");
    return false;
}

} // namespace kxframefile

// ---- template ----

bool FrameFileTemplate::parse(const std::string &text, FrameFileTemplate *out, std::string *error)
{
    if (text.empty()) {
        *error = "empty file name template";
        return false;
    }
    FrameFileTemplate t;
    t.mText = text;
    std::string piece;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "{id}") == 0) {
            // Each {id} closes the piece before it, even an empty one: "f_{id}.tif" gives "f_" and
            // ".tif". The 3 added below plus the loop's own step pass over the four characters.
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
    // Pushed even when empty, so a parsed template has at least one piece: pathFor reads the first
    // unconditionally and hasId counts them.
    t.mPieces.push_back(piece);
    const size_t slash = text.rfind('/');
    // Comparing the first {id} is enough to catch one in the directory. Without any, find gives
    // npos, which is never below slash, so a fixed name passes.
    if (slash != std::string::npos && text.find("{id}") < slash) {
        *error = "template \"" + text + "\" has {id} in its directory part; only the file name may vary";
        return false;
    }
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
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    // For "/data/.tif" the name starts at 6 and 10 - 6 equals the extension's 4, so nothing is
    // left to name the file.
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
    // Cutting at the slash would leave an empty string here, not the root directory.
    if (slash == 0)
        return "/";
    return mText.substr(0, slash);
}

std::string FrameFileTemplate::pathFor(int uniqueId) const
{
    char id[16];
    // Six digits is a minimum, not a limit: 42 gives 000042 and 1234567 keeps its seven. The
    // longest int, with its sign, takes 11 characters and fits the buffer.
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
    // A zero size must stop here: rowBytes() would be 0, any buffer would pass the size check
    // below, and the TIFF writer divides by it.
    if (l.bytesPerSample == 0) {
        *error = "unknown data type " + std::to_string(static_cast<int>(array.dataType));
        return false;
    }
    int colorMode = -1;
    if (const NDAttribute *attr = array.pAttributeList ? array.pAttributeList->find("ColorMode") : nullptr) {
        epicsInt32 value = 0;
        if (attr->getValue(NDAttrInt32, &value) == 0)
            colorMode = value;
    }
    // An unreadable or negative attribute counts as absent too. An array of three dimensions whose
    // first is not 3 is then taken as mono and refused by the dimension check.
    if (colorMode < 0) // no attribute: the dimensions tell
        colorMode = (array.ndims == 3 && array.dims[0].size == 3) ? NDColorModeRGB1 : NDColorModeMono;
    switch (colorMode) {
    case NDColorModeMono:
    case NDColorModeBayer:
        if (array.ndims != 2) {
            *error = "a mono or Bayer frame needs 2 dimensions, this one has " + std::to_string(array.ndims);
            return false;
        }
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
    // The upper bound keeps both sizes within the writers' 32-bit casts and, with a 64-bit size_t,
    // the byte count below from overflowing.
    if (l.width == 0 || l.height == 0 || l.width > 0xFFFFFFu || l.height > 0xFFFFFFu) {
        *error = "frame of " + std::to_string(l.width) + "x" + std::to_string(l.height) + " pixels";
        return false;
    }
    // A 640x480 RGB1 frame of 16-bit samples has rows of 3840 bytes and needs 1843200. A larger
    // buffer is accepted and its tail ignored.
    const size_t need = l.rowBytes() * l.height;
    if (array.pData == nullptr || array.dataSize < need) {
        *error = "frame holds " + std::to_string(array.pData ? array.dataSize : 0) + " bytes, its dimensions need " +
                 std::to_string(need);
        return false;
    }
    *layout = l;
    return true;
}

std::vector<std::pair<std::string, std::string>> frameMetadata(const NDArray &array)
{
    std::vector<std::pair<std::string, std::string>> meta;
    meta.emplace_back("uniqueId", std::to_string(array.uniqueId));
    char buf[64];
    snprintf(buf, sizeof buf, "%.9f", array.timeStamp);
    meta.emplace_back("timeStamp", buf);
    // The nanoseconds are padded to nine digits because they are a fraction: 5 ns must read
    // .000000005, not .5.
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
        for (NDAttribute *a = array.pAttributeList->next(nullptr); a; a = array.pAttributeList->next(a))
            meta.emplace_back(escapeValue(a->getName()), escapeValue(a->toString()));
    }
    return meta;
}
