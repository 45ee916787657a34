// FileTemplate: how a file port makes a file's name from the path, the name and
// the number, in C's printf form as generic clients write it ("%s%s_%6.6d.h5").
//
// Only that shape is accepted: literal text, "%s" (the path), literal text,
// "%s" (the name), literal text, one integer conversion (d or i) with optional
// flags, width and precision (each at most 2 digits), literal text. "%%" is a
// literal percent sign anywhere. Anything else (a third %s, %n, a length
// modifier, '*', another conversion) is refused with the reason, so the text
// that reaches snprintf is always one this parser has taken apart.
#pragma once
#include <string>

class FileNameTemplate {
public:
    // False with a reason in *error ("FileTemplate needs ... at 5: ...").
    static bool parse(const std::string &text, FileNameTemplate *out, std::string *error);
    // The file name for path, name and number; false when it would be longer
    // than `maxLength` bytes.
    bool format(const std::string &path, const std::string &name, int number, std::string *out,
                size_t maxLength = 4095) const;
    const std::string &text() const { return mText; }

private:
    std::string mText;
    // The three pieces of literal text (with "%%" undone) around the
    // conversions, and the integer conversion itself ("%6.6d").
    std::string mBefore, mBetween, mAfterName, mAfterNumber, mNumber;
};
