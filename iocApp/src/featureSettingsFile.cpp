/*
 * Converts between the text of a settings file and lists of FeatureSetting, without touching files
 * or the camera. parse cuts the text into lines and gives each to parseLine, which walks it once
 * from left to right with an index that the helpers move past what they consumed. Bad lines are
 * collected with their numbers, so one mistake does not lose the others. format goes the other
 * way, and its quote must write only escapes that unquote can read.
 */
#include "featureSettingsFile.h"

#include <cctype>

namespace featurefile {

namespace {

bool isNameChar(char c)
{
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
}

void skipSpace(const std::string &s, size_t &i)
{
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
}

std::string trimmed(const std::string &s)
{
    size_t begin = 0, end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1])))
        --end;
    return s.substr(begin, end - begin);
}

// Returns an empty string and leaves `i` where it was when no name character stands there; the
// callers report that as a syntax error.
std::string name(const std::string &s, size_t &i)
{
    size_t begin = i;
    while (i < s.size() && isNameChar(s[i]))
        ++i;
    return s.substr(begin, i - begin);
}

// A quoted text from s[i] == '"'; false on a missing end quote or escape.
bool unquote(const std::string &s, size_t &i, std::string *value, std::string *reason)
{
    // Skips the opening quote. On success `i` ends just past the closing one, which lets parseLine
    // check that nothing follows.
    ++i;
    value->clear();
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c == '\\') {
            // A backslash at the very end of the line leaves the loop and is then reported as a
            // missing closing quote.
            if (i >= s.size())
                break;
            char e = s[i++];
            switch (e) {
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case '"':
            case '\\': c = e; break;
            default:
                *reason = std::string("unknown escape \\") + e + " in a quoted value";
                return false;
            }
        }
        value->push_back(c);
    }
    if (i >= s.size()) {
        *reason = "quoted value without its closing quote";
        return false;
    }
    ++i;
    return true;
}

// On failure `setting` may be partly filled, so the caller must discard it; parse does so by using
// a fresh one for each line.
bool parseLine(const std::string &line, kxaravis::FeatureSetting *setting, std::string *reason)
{
    size_t i = 0;
    skipSpace(line, i);
    setting->name = name(line, i);
    if (setting->name.empty()) {
        *reason = "expected NAME = VALUE";
        return false;
    }
    skipSpace(line, i);
    // Runs once per bracket and keeps their order. "TriggerMode[TriggerSelector=FrameStart] = On"
    // adds the pair TriggerSelector, FrameStart and leaves `i` at the second "=".
    while (i < line.size() && line[i] == '[') {
        ++i;
        skipSpace(line, i);
        std::string selector = name(line, i);
        skipSpace(line, i);
        if (selector.empty() || i >= line.size() || line[i] != '=') {
            *reason = "expected [SELECTOR=VALUE] after " + setting->name;
            return false;
        }
        ++i;
        // The selector's value ends at the first "]", so it cannot contain that character itself.
        size_t end = line.find(']', i);
        if (end == std::string::npos) {
            *reason = "[" + selector + "=... without its closing ]";
            return false;
        }
        std::string value = trimmed(line.substr(i, end - i));
        if (value.empty()) {
            *reason = "selector " + selector + " without a value";
            return false;
        }
        setting->selectors.emplace_back(selector, value);
        i = end + 1;
        skipSpace(line, i);
    }
    if (i >= line.size() || line[i] != '=') {
        *reason = "expected = after " + setting->name;
        return false;
    }
    ++i;
    skipSpace(line, i);
    if (i < line.size() && line[i] == '"') {
        if (!unquote(line, i, &setting->value, reason))
            return false;
        // Records that the value was quoted, so that format quotes it again. A quoted value may be
        // empty, unlike a bare one.
        setting->isText = true;
        skipSpace(line, i);
        if (i < line.size()) {
            *reason = "text after the closing quote";
            return false;
        }
        return true;
    }
    // A bare value runs to the end of the line: "Width = 640 # wide" gives "640 # wide", because
    // "#" starts a comment only at the beginning of a line.
    setting->value = trimmed(line.substr(i));
    if (setting->value.empty()) {
        *reason = setting->name + " without a value";
        return false;
    }
    return true;
}

} // namespace

void parse(const std::string &text, std::vector<kxaravis::FeatureSetting> *settings,
           std::vector<SyntaxError> *errors)
{
    size_t begin = 0;
    int lineNumber = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // A last line without a line break is still parsed; `begin` then moves past the end of the
        // text and stops the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        ++lineNumber;
        // Accepts files with CRLF line ends; the carriage return does not count towards the length
        // limit.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kMaxLineLength) {
            errors->push_back({lineNumber, "longer than " + std::to_string(kMaxLineLength) + " characters"});
            continue;
        }
        std::string content = trimmed(line);
        if (content.empty() || content[0] == '#')
            continue;
        kxaravis::FeatureSetting setting;
        // Kept with the setting so that it can still be traced to its line after parsing.
        setting.line = lineNumber;
        std::string reason;
        if (parseLine(line, &setting, &reason))
            settings->push_back(std::move(setting));
        else
            errors->push_back({lineNumber, reason});
    }
}

std::string quote(const std::string &value)
{
    // Escapes exactly the four characters that unquote turns back: a"b becomes "a\"b". Other
    // characters pass through unchanged, so a new escape has to be added in both places.
    std::string text = "\"";
    for (char c : value) {
        switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        default: text += c;
        }
    }
    return text + "\"";
}

std::string format(const std::vector<kxaravis::FeatureSetting> &settings, const std::vector<std::string> &header)
{
    std::string text;
    for (const std::string &line : header)
        text += "# " + line + "\n";
    // Differs from the empty category, so that root settings at the start still get their "(root)"
    // heading.
    std::string category = "\x01"; // no category yet
    for (const kxaravis::FeatureSetting &setting : settings) {
        // A heading is written whenever the category changes, so settings should arrive grouped; a
        // category that returns later gets a second heading.
        if (setting.category != category) {
            category = setting.category;
            text += "\n# " + (category.empty() ? std::string("(root)") : category) + "\n";
        }
        std::string key = setting.name;
        for (const auto &s : setting.selectors)
            key += "[" + s.first + "=" + s.second + "]";
        // A setting that carries a comment has no value to restore. The leading "#" makes parse
        // skip its line on loading.
        if (!setting.comment.empty())
            text += "# " + key + ": " + setting.comment + "\n";
        else
            text += key + " = " + (setting.isText ? quote(setting.value) : setting.value) + "\n";
    }
    return text;
}

} // namespace featurefile
