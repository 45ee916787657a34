/*
 * Takes a printf-style file name template apart once and builds names from the pieces afterwards.
 * The parser walks the text from left to right with one shared position, alternating literal text
 * with the conversion expected next, and hands out a result when the whole text fits. Formatting
 * joins the literals with path and name as plain strings and gives snprintf nothing but the
 * rebuilt integer conversion. A useful name therefore needs a successful parse first.
 */
#include "fileNameTemplate.h"

#include <cctype>
#include <cstdio>

namespace {

const char *const kShape = "FileTemplate needs %s, %s and one integer conversion such as %6.6d, in that order";

// Literal text up to the next conversion, with "%%" taken as '%'. Stops at a
// '%' that starts a conversion (left at text[*at]).
std::string literal(const std::string &text, size_t *at)
{
    std::string out;
    while (*at < text.size()) {
        if (text[*at] == '%') {
            if (*at + 1 < text.size() && text[*at + 1] == '%') {
                out += '%';
                *at += 2;
                continue;
            }
            break;
        }
        out += text[(*at)++];
    }
    return out;
}

// Takes the whole run of digits, even past the limit, and then tells whether there were at most 2.
// No digits at all is fine, as in "%d".
bool digits(const std::string &text, size_t *at, std::string *out)
{
    size_t n = 0;
    while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at]))) {
        *out += text[(*at)++];
        ++n;
    }
    return n <= 2;
}

} // namespace

bool FileNameTemplate::parse(const std::string &text, FileNameTemplate *out, std::string *error)
{
    auto refuse = [&](size_t at, const std::string &what) {
        *error = std::string(kShape) + " (at " + std::to_string(at + 1) + ": " + what + ")";
        return false;
    };
    // Built in a local, so a refused text leaves the caller's template as it was.
    FileNameTemplate t;
    t.mText = text;
    size_t at = 0;
    // The order fixes the meaning: path first, name second. "%s%s_%6.6d.h5" leaves both pieces
    // empty, then gives "_", "%6.6d" and ".h5".
    for (std::string *piece : {&t.mBefore, &t.mBetween}) {
        *piece = literal(text, &at);
        if (at >= text.size())
            return refuse(at, "a %s missing");
        if (text.compare(at, 2, "%s") != 0)
            return refuse(at, "\"" + text.substr(at, 2) + "\" where a %s belongs");
        at += 2;
    }
    t.mAfterName = literal(text, &at);
    if (at >= text.size())
        return refuse(at, "the number missing");
    // The integer conversion: '%', flags, width, precision, d or i.
    const size_t start = at++;
    t.mNumber = "%";
    while (at < text.size() && std::string("-+ #0").find(text[at]) != std::string::npos)
        t.mNumber += text[at++];
    if (!digits(text, &at, &t.mNumber))
        return refuse(start, "width of more than 2 digits");
    if (at < text.size() && text[at] == '.') {
        t.mNumber += text[at++];
        if (!digits(text, &at, &t.mNumber))
            return refuse(start, "precision of more than 2 digits");
    }
    if (at >= text.size() || (text[at] != 'd' && text[at] != 'i'))
        return refuse(start, at >= text.size() ? "no integer conversion" :
                                                 "\"" + text.substr(start, at - start + 1) + "\" is no integer conversion");
    t.mNumber += text[at++];
    t.mAfterNumber = literal(text, &at);
    // Literal text ends early only at a '%' that is not doubled, so anything left here is one
    // conversion too many.
    if (at < text.size())
        return refuse(at, "a conversion after the number");
    *out = t;
    return true;
}

bool FileNameTemplate::format(const std::string &path, const std::string &name, int number, std::string *out,
                              size_t maxLength) const
{
    char digits[160];
    // mNumber was taken apart by parse: flags, at most 2-digit width and
    // precision and d or i, so it takes one int and writes at most ~100 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(digits, sizeof digits, mNumber.c_str(), number);
#pragma GCC diagnostic pop
    if (n < 0 || static_cast<size_t>(n) >= sizeof digits)
        return false;
    // Path and name are appended and not formatted, so percent signs in them stay as they are.
    // With the template "%s%s_%6.6d.h5", "/data/", "scan" and 7 give "/data/scan_000007.h5".
    std::string result = mBefore + path + mBetween + name + mAfterName + digits + mAfterNumber;
    if (result.size() > maxLength)
        return false;
    *out = std::move(result);
    return true;
}
