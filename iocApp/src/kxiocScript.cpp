/*
 * Reads a script line by line, deals with includes, "exit" and "on error" itself, and hands the
 * other commands to the shell. kxiocRunScriptFile opens a file and calls kxiocRunScript, which
 * calls kxiocRunScriptFile again for a "<" line, so nested scripts are plain recursion measured by
 * gIncludeDepth. Failures travel back as a count in KxiocScriptResult, and an exit request climbs
 * through the including files until the outermost call returns. The depth counter and runCommand's
 * error stream are shared without a lock, so scripts must run on one thread at a time.
 */
#include "kxiocScript.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "epicsStdio.h"
#include "iocsh.h"
#include "macLib.h"

namespace {

// Includes nest at most this deep, so a script that includes itself fails
// instead of exhausting the stack.
constexpr int kMaxIncludeDepth = 32;
// Longest line a script may have: a file without line ends (a device, a
// binary) must not take all memory.
constexpr size_t kMaxLine = 16u << 20;

int gIncludeDepth = 0;

void scriptError(const char *source, int line, const std::string &message)
{
    FILE *err = epicsGetStderr();
    std::fprintf(err, "%s line %d: %s\n", source, line, message.c_str());
    std::fflush(err);
}

// kEnd covers a read error as well as the end of the file; the caller tells them apart with
// ferror.
enum LineResult { kLine, kEnd, kTooLong };

// Returns the line without its '\n' and without trailing '\r' characters, so "a\r\n" gives "a" and
// files with DOS line ends run unchanged.
LineResult readLine(FILE *fp, std::string *line)
{
    line->clear();
    int c;
    while ((c = std::getc(fp)) != EOF && c != '\n') {
        // Tested before the append, so a line of exactly kMaxLine bytes still passes. On kTooLong
        // the rest of the line stays unread, and the caller has to stop: another call would start
        // in the middle of it.
        if (line->size() >= kMaxLine)
            return kTooLong;
        line->push_back(static_cast<char>(c));
    }
    // EOF after some characters means a last line without a line end. It is returned as a normal
    // line, and the end is reported by the next call.
    if (c == EOF && line->empty())
        return kEnd;
    while (!line->empty() && line->back() == '\r')
        line->pop_back();
    return kLine;
}

// The words of a line as the shell splits them (blanks, commas, parentheses),
// enough to recognise the lines the runner handles itself.
bool firstWordIs(const std::string &text, const char *word, std::string *rest)
{
    const size_t n = std::strlen(word);
    if (text.compare(0, n, word) != 0)
        return false;
    // The word must end here: "exit" and "exit(0)" match "exit", while "exitNow" does not and goes
    // to the shell.
    if (text.size() > n && std::strchr(" \t(,", text[n]) == nullptr)
        return false;
    *rest = text.substr(n);
    return true;
}

// Cuts the first word off the front of *text and returns it. From " error break" it returns
// "error" and leaves " break"; with separators alone it returns an empty word and empties *text.
std::string nextWord(std::string *text)
{
    const char *separators = " \t(),";
    size_t start = text->find_first_not_of(separators);
    if (start == std::string::npos) {
        text->clear();
        return "";
    }
    size_t end = text->find_first_of(separators, start);
    std::string word = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    *text = end == std::string::npos ? "" : text->substr(end);
    return word;
}

// A failed line through iocshRun ends with base's own "iocsh Error: Break"
// note; the runner counts and reports the failure itself, so the shell's error
// stream leaves that one line out and passes everything else on at once.
class ShellErrorStream {
public:
    // The target is fixed here, before runCommand redirects the thread's error stream to this
    // object. Looked up at write time instead, it could be this same stream, and the output would
    // loop.
    ShellErrorStream() : mTarget(stderr)
    {
        cookie_io_functions_t io = {nullptr, &ShellErrorStream::write, nullptr, &ShellErrorStream::close};
        mFile = fopencookie(this, "w", io);
        // Unbuffered, so each write reaches the callback at once and messages keep their order
        // with the command's other output.
        if (mFile)
            setvbuf(mFile, nullptr, _IONBF, 0);
    }
    ~ShellErrorStream()
    {
        if (mFile)
            std::fclose(mFile);
    }
    FILE *file() const { return mFile; }

private:
    // Collects characters until a newline, because one message may arrive in several writes and
    // can only be compared when whole. It reports the full size as written, so stdio sees no short
    // write for a line that was dropped.
    static ssize_t write(void *cookie, const char *data, size_t size)
    {
        auto *self = static_cast<ShellErrorStream *>(cookie);
        for (size_t i = 0; i < size; ++i) {
            self->mLine.push_back(data[i]);
            if (data[i] == '\n')
                self->flushLine();
        }
        return static_cast<ssize_t>(size);
    }
    static int close(void *cookie)
    {
        auto *self = static_cast<ShellErrorStream *>(cookie);
        self->flushLine();
        return 0;
    }
    void flushLine()
    {
        // Compares the whole line, so a longer message that merely contains this text still
        // passes.
        if (!mLine.empty() && mLine != "iocsh Error: Break\n") {
            std::fwrite(mLine.data(), 1, mLine.size(), mTarget);
            std::fflush(mTarget);
        }
        mLine.clear();
    }

    FILE *mTarget;
    FILE *mFile = nullptr;
    std::string mLine;
};

// Runs one command line through base's shell; true when it succeeded.
bool runCommand(const char *line)
{
    static ShellErrorStream *errors = new ShellErrorStream; // lives as long as the process
    // The thread's own setting is saved, not the stream in effect, so that restoring it brings
    // back "none set" as well.
    FILE *saved = epicsGetThreadStderr();
    // If the filtering stream could not be opened, the command still runs with the usual error
    // stream.
    if (errors->file())
        epicsSetThreadStderr(errors->file());
    const int status = iocshRun(line, nullptr);
    epicsSetThreadStderr(saved);
    // Puts the command's output ahead of the next echoed line or error message.
    std::fflush(epicsGetStdout());
    return status == 0;
}

} // namespace

KxiocScriptResult kxiocRunScript(FILE *fp, const char *source, const KxiocScriptOptions &initial)
{
    KxiocScriptOptions options = initial; // "on error" holds for the rest of this file
    KxiocScriptResult result;
    std::string line;
    int lineNumber = 0;
    for (;;) {
        const LineResult read = readLine(fp, &line);
        if (read == kEnd) {
            // The line that could not be read was never counted, hence the + 1.
            if (std::ferror(fp)) {
                scriptError(source, lineNumber + 1, std::string("cannot read: ") + std::strerror(errno));
                ++result.failures;
            }
            break;
        }
        ++lineNumber;
        if (read == kTooLong) {
            scriptError(source, lineNumber,
                        "line longer than " + std::to_string(kMaxLine) + " bytes; the rest is not read");
            ++result.failures;
            break;
        }
        // Only the recognition of a line ignores its indent; the echo below prints the line as it
        // was read.
        const size_t first = line.find_first_not_of(" \t");
        const std::string text = first == std::string::npos ? "" : line.substr(first);
        if (options.echo && text.compare(0, 2, "#-") != 0) {
            FILE *out = epicsGetStdout();
            std::fputs(line.c_str(), out);
            std::fputc('\n', out);
            std::fflush(out);
        }
        if (text.empty() || text[0] == '#')
            continue;

        bool ok = true;
        std::string rest;
        if (text[0] == '<') {
            std::string name = text.substr(1);
            name = nextWord(&name);
            // Quotes come off only as a matching pair, and the size test keeps a single quote mark
            // from counting as both ends.
            if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
                name = name.substr(1, name.size() - 2);
            // The expansion is allocated memory that has to be freed here. When it yields null,
            // the name is used as written.
            char *expanded = macEnvExpand(name.c_str());
            const std::string path = expanded ? expanded : name;
            std::free(expanded);
            if (gIncludeDepth >= kMaxIncludeDepth) {
                scriptError(source, lineNumber, "scripts nested too deep at \"" + path + "\"");
                ok = false;
            } else {
                // The counter returns to its old value however the inner file ended, since the
                // runner reports failures by return value.
                ++gIncludeDepth;
                KxiocScriptResult inner = kxiocRunScriptFile(path.c_str(), options);
                --gIncludeDepth;
                // An included file counts as one line of this file: three failed lines inside add
                // one failure here, and with stopOnError set they stop this file too.
                ok = inner.failures == 0;
                // An exit inside the include ends this file as well. The break skips the counting
                // at the end of the loop, so the inner failures are added here.
                if (inner.exitRequested) {
                    result.failures += inner.failures;
                    result.exitRequested = true;
                    break;
                }
            }
        } else if (firstWordIs(text, "exit", &rest)) {
            result.exitRequested = true;
            // nextWord works on the copy in rest, so an "on" line with another second word reaches
            // the shell intact.
            break;
        } else if (firstWordIs(text, "on", &rest) && nextWord(&rest) == "error") {
            const std::string mode = nextWord(&rest);
            // Nothing but separators may follow the mode, so "on error break 5" is refused and the
            // setting stays as it was.
            if (mode == "break" && rest.find_first_not_of(" \t),") == std::string::npos) {
                options.stopOnError = true;
            } else if (mode == "continue" && rest.find_first_not_of(" \t),") == std::string::npos) {
                options.stopOnError = false;
            } else {
                scriptError(source, lineNumber,
                            "kxioc takes \"on error break\" or \"on error continue\", not \"" + text + "\"");
                ok = false;
            }
        } else {
            ok = runCommand(text.c_str());
        }
        // The failure is counted before the stop, so a script that stops at its first failure
        // returns 1, not 0.
        if (!ok) {
            ++result.failures;
            if (options.stopOnError)
                break;
        }
    }
    return result;
}

KxiocScriptResult kxiocRunScriptFile(const char *pathname, const KxiocScriptOptions &options)
{
    FILE *fp = std::fopen(pathname, "r");
    if (fp == nullptr) {
        // Saved at once, because the calls that follow may change errno.
        const int err = errno;
        FILE *errStream = epicsGetStderr();
        std::fprintf(errStream, "kxioc: cannot open \"%s\": %s\n", pathname, std::strerror(err));
        std::fflush(errStream);
        KxiocScriptResult result;
        result.failures = 1;
        return result;
    }
    KxiocScriptResult result = kxiocRunScript(fp, pathname, options);
    std::fclose(fp);
    return result;
}
