// The IOC shell: command registry, line parser (comments, macro expansion,
// quoting, both argument syntaxes), argument conversion and script execution.
//
// A line is handled in three passes: an unquoted '#' that starts a word cuts
// the rest of the line; macros are expanded over the remaining text (not inside
// single quotes), so that a macro value may carry several words as in a
// script written out by hand; then the text is split into words.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "iocsh.h"
#include "iocshInternal.h"

namespace {

// Includes nest at most this deep, so a script that includes itself fails
// instead of exhausting the stack.
constexpr int kMaxIncludeDepth = 32;
// Macro references nest (in the line and through the values they expand to) at
// most this deep, so hostile text cannot exhaust the stack.
constexpr int kMaxMacroDepth = 64;
// A line may grow to this size through macro expansion; values that double at
// every level would otherwise take all memory.
constexpr size_t kMaxExpandedLine = 16u << 20;
// Longest line a script or the input may have.
constexpr size_t kMaxScriptLine = 16u << 20;

using Command = iocshBuiltin;

class Registry {
public:
    Registry();
    void add(const iocshFuncDef *def, iocshCallFunc func) {
        std::lock_guard<std::mutex> guard(mMutex);
        mCommands[def->name] = Command{def, func};
    }
    bool find(const std::string &name, Command *command) {
        std::lock_guard<std::mutex> guard(mMutex);
        auto it = mCommands.find(name);
        if (it == mCommands.end())
            return false;
        *command = it->second;
        return true;
    }
    std::vector<Command> all() {
        std::lock_guard<std::mutex> guard(mMutex);
        std::vector<Command> list;
        for (const auto &entry : mCommands)
            list.push_back(entry.second);
        return list;
    }

private:
    // Registration may come from any thread (a registrar, a command). Lookups
    // copy the entry out, so no lock is held while a command runs and a
    // command may register others.
    std::mutex mMutex;
    std::map<std::string, Command> mCommands;
};

// Never destroyed: a thread may still run a command while the process ends.
Registry &registry()
{
    static Registry *instance = new Registry;
    return *instance;
}

// State of the shell running on this thread. Commands run on the thread that
// reads the script, so nothing here is shared between threads.
struct Position {
    const char *source; // null for a terminal
    int line;
};
thread_local const Position *tCurrentPosition = nullptr;
thread_local int tCommandError = 0;
thread_local int tIncludeDepth = 0;
thread_local bool tExitRequested = false;
thread_local iocshOptions tCurrentOptions;

// The message is composed first and written at once: it quotes text from the
// script, whose control characters (a carriage return, an escape sequence, a
// newline from "\n") must neither break the one line nor reach the terminal.
void vreportError(const char *command, const char *format, va_list args)
{
    std::string text;
    if (tCurrentPosition && tCurrentPosition->source) {
        text += tCurrentPosition->source;
        if (tCurrentPosition->line > 0)
            text += ":" + std::to_string(tCurrentPosition->line);
        text += ": ";
    }
    if (command) {
        text += command;
        text += ": ";
    }
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        size_t start = text.size();
        text.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[start], static_cast<size_t>(length) + 1, format, args);
        text.resize(start + static_cast<size_t>(length));
    }
    // A quoted megabyte of script helps nobody read the error.
    constexpr size_t kMaxErrorLine = 1024;
    if (text.size() > kMaxErrorLine) {
        const size_t total = text.size();
        text.resize(kMaxErrorLine - 64);
        text += "... (" + std::to_string(total) + " bytes in all)";
    }
    for (char &c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\t')
            c = ' ';
        else if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void reportError(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));
void reportError(const char *command, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vreportError(command, format, args);
    va_end(args);
}

// ---------------------------------------------------------------- comments

bool startsWord(const std::string &line, size_t i)
{
    return i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == ',' || line[i - 1] == '(';
}

// Cuts the line at the first unquoted '#' that begins a word, before macros
// are expanded, so that a comment never warns about its own macros.
void stripComment(std::string &line)
{
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == '\\' && quote == '"' && i + 1 < line.size())
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '\\' && i + 1 < line.size()) {
            ++i;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && startsWord(line, i)) {
            line.resize(i);
            return;
        }
    }
}

// ---------------------------------------------------------------- macros

class Expander {
public:
    bool expandLine(const std::string &in, std::string *out) {
        char quote = 0;
        size_t i = 0;
        while (i < in.size()) {
            char c = in[i];
            if (quote == '\'') {
                *out += c;
                if (c == '\'')
                    quote = 0;
                ++i;
            } else if (c == '\\' && i + 1 < in.size()) {
                // Kept for the word splitter, which gives the escape its meaning;
                // an escaped '$' is thereby never expanded.
                *out += c;
                *out += in[i + 1];
                i += 2;
            } else if (isReference(in, i)) {
                if (!expandReference(in, &i, out))
                    return false;
            } else {
                if (c == '"')
                    quote = quote ? 0 : '"';
                else if (c == '\'' && !quote)
                    quote = '\'';
                *out += c;
                ++i;
            }
        }
        return true;
    }
    const std::string &error() const { return mError; }

private:
    static bool isReference(const std::string &s, size_t i) {
        return s[i] == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{');
    }

    // Expands text up to (not including) `close` or `stop` (0: none).
    bool expandUntil(const std::string &s, size_t *i, char close, char stop, std::string *out) {
        while (*i < s.size() && s[*i] != close && (stop == 0 || s[*i] != stop)) {
            if (isReference(s, *i)) {
                if (!expandReference(s, i, out))
                    return false;
            } else {
                *out += s[(*i)++];
            }
        }
        return true;
    }

    // `*i` is at the '$' of "$(NAME)", "${NAME}" or "$(NAME=default)".
    bool expandReference(const std::string &s, size_t *i, std::string *out) {
        if (mDepth >= kMaxMacroDepth) {
            mError = "macro references nested more than " + std::to_string(kMaxMacroDepth) + " deep";
            return false;
        }
        ++mDepth;
        bool ok = expandReferenceAt(s, i, out);
        --mDepth;
        if (ok && out->size() > kMaxExpandedLine) {
            mError = "line longer than " + std::to_string(kMaxExpandedLine) + " bytes after macro expansion";
            return false;
        }
        return ok;
    }

    bool expandReferenceAt(const std::string &s, size_t *i, std::string *out) {
        const char close = s[*i + 1] == '(' ? ')' : '}';
        *i += 2;
        std::string name;
        if (!expandUntil(s, i, close, '=', &name))
            return false;
        std::string fallback;
        bool hasDefault = false;
        if (*i < s.size() && s[*i] == '=') {
            hasDefault = true;
            ++*i;
            if (!expandUntil(s, i, close, 0, &fallback))
                return false;
        }
        if (*i >= s.size()) {
            mError = "unterminated macro reference $" + std::string(1, close == ')' ? '(' : '{') + name;
            return false;
        }
        ++*i;
        const char *value = std::getenv(name.c_str());
        if (value == nullptr) {
            if (hasDefault) {
                *out += fallback;
            } else {
                reportError(nullptr, "warning: macro %s is undefined", name.c_str());
                *out += close == ')' ? "$(" : "${";
                *out += name;
                *out += close;
            }
            return true;
        }
        // A value may itself refer to macros; a name met again while its own
        // value is being expanded would never end.
        for (const std::string &active : mActive) {
            if (active == name) {
                mError = "macro " + name + " refers to itself";
                return false;
            }
        }
        mActive.push_back(name);
        std::string text(value);
        size_t j = 0;
        bool ok = expandUntil(text, &j, 0, 0, out);
        mActive.pop_back();
        return ok;
    }

    std::vector<std::string> mActive;
    std::string mError;
    int mDepth = 0;
};

// ---------------------------------------------------------------- words

struct Word {
    std::string text;
};

char escaped(char c)
{
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    default: return c;
    }
}

// Reads one word from s[*i] on, up to a blank, a comma or (for the command
// name) '('. Double quotes allow backslash escapes, single quotes take the
// text as it stands; an empty quoted text is an empty word.
bool readWord(const std::string &s, size_t *i, bool stopAtParen, Word *word, std::string *error)
{
    while (*i < s.size()) {
        char c = s[*i];
        if (c == ' ' || c == '\t' || c == ',' || (stopAtParen && c == '('))
            return true;
        if (c == '"' || c == '\'') {
            size_t start = (*i)++;
            while (*i < s.size() && s[*i] != c) {
                if (c == '"' && s[*i] == '\\' && *i + 1 < s.size()) {
                    word->text += escaped(s[*i + 1]);
                    *i += 2;
                } else {
                    word->text += s[(*i)++];
                }
            }
            if (*i >= s.size()) {
                *error = "unbalanced quote at " + s.substr(start);
                return false;
            }
            ++*i;
        } else if (c == '\\' && *i + 1 < s.size()) {
            word->text += escaped(s[*i + 1]);
            *i += 2;
        } else {
            word->text += c;
            ++*i;
        }
    }
    return true;
}

size_t skipSeparators(const std::string &text, size_t i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ','))
        ++i;
    return i;
}

// Words separated by blanks and commas; parentheses are part of their word.
bool splitPlainWords(const std::string &s, std::vector<Word> *words, std::string *error)
{
    size_t i = 0;
    while ((i = skipSeparators(s, i)) < s.size()) {
        Word word;
        if (!readWord(s, &i, false, &word, error))
            return false;
        words->push_back(std::move(word));
    }
    return true;
}

// A command name and its arguments. The arguments may also stand in
// parentheses after the name, `cmd("a", 1)` meaning `cmd a 1`; other
// parentheses are part of their word, so an unexpanded "$(NAME)" stays whole.
bool splitCommandWords(const std::string &s, std::vector<Word> *words, std::string *error)
{
    size_t i = skipSeparators(s, 0);
    if (i >= s.size())
        return true;
    Word name;
    if (!readWord(s, &i, true, &name, error))
        return false;
    words->push_back(std::move(name));

    i = s.find_first_not_of(" \t", i);
    if (i == std::string::npos)
        return true;
    if (s[i] != '(')
        return splitPlainWords(s.substr(i), words, error);
    size_t close = s.find_last_not_of(" \t");
    if (close == i || s[close] != ')') {
        *error = "missing ) at the end of the line";
        return false;
    }
    return splitPlainWords(s.substr(i + 1, close - i - 1), words, error);
}

const char *argTypeName(iocshArgType type)
{
    switch (type) {
    case iocshArgInt: return "integer";
    case iocshArgDouble: return "number";
    case iocshArgString: return "string";
    }
    return "?";
}

// ---------------------------------------------------------------- execution

int runInclude(const char *pathname);

void runCommand(const Command &command, const std::vector<Word> &words)
{
    const iocshFuncDef *def = command.def;
    const size_t given = words.size() - 1;
    if (given > static_cast<size_t>(def->nargs)) {
        iocshCommandError(def->name, "too many arguments: %zu given, at most %d taken", given, def->nargs);
        return;
    }
    // The argument texts stay alive for the call; string arguments point into them.
    std::vector<std::string> texts(def->nargs);
    std::vector<iocshArgBuf> args(def->nargs > 0 ? def->nargs : 1);
    for (int k = 0; k < def->nargs; ++k) {
        const iocshArg *arg = def->arg[k];
        const bool present = static_cast<size_t>(k) < given;
        if (present)
            texts[k] = words[k + 1].text;
        const char *text = texts[k].c_str();
        switch (arg->type) {
        case iocshArgInt: {
            epicsInt64 value = 0;
            if (present && !iocshParseInteger(text, 32, &value)) {
                iocshCommandError(def->name, "argument %d (%s) is not an integer: \"%s\"", k + 1,
                                  arg->name, text);
                return;
            }
            args[k].ival = static_cast<int>(value);
            break;
        }
        case iocshArgDouble: {
            double value = 0.0;
            if (present && !iocshParseDouble(text, &value)) {
                iocshCommandError(def->name, "argument %d (%s) is not a number: \"%s\"", k + 1,
                                  arg->name, text);
                return;
            }
            args[k].dval = value;
            break;
        }
        case iocshArgString:
            args[k].sval = present ? texts[k].data() : nullptr;
            break;
        }
    }
    try {
        command.func(args.data());
    } catch (const std::exception &e) {
        iocshCommandError(def->name, "failed: %s", e.what());
    } catch (...) {
        iocshCommandError(def->name, "failed with an unknown exception");
    }
}

// Runs one line; returns non-zero when it failed.
int runLine(const char *rawLine)
{
    std::string line(rawLine);
    stripComment(line);
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return 0;

    Expander expander;
    std::string expanded;
    if (!expander.expandLine(line.substr(first), &expanded)) {
        reportError(nullptr, "%s", expander.error().c_str());
        return 1;
    }
    std::vector<Word> words;
    std::string error;
    const bool include = !expanded.empty() && expanded[0] == '<';
    if (!(include ? splitPlainWords(expanded.substr(1), &words, &error)
                  : splitCommandWords(expanded, &words, &error))) {
        reportError(nullptr, "%s", error.c_str());
        return 1;
    }
    if (include) {
        if (words.size() != 1) {
            reportError("<", "takes exactly one file name");
            return 1;
        }
        return runInclude(words[0].text.c_str());
    }
    if (words.empty())
        return 0;

    Command command;
    if (!registry().find(words[0].text, &command)) {
        reportError(nullptr, "unknown command \"%s\" (\"help\" lists the commands)", words[0].text.c_str());
        return 1;
    }
    // A command may itself run shell lines; its own failure mark is kept.
    const int outerError = tCommandError;
    tCommandError = 0;
    runCommand(command, words);
    std::fflush(stdout);
    int failed = tCommandError != 0;
    tCommandError = outerError;
    return failed;
}

enum LineResult { kLine, kEnd, kTooLong };

// Reads one line without its end. Unlike getline, stops taking memory at
// kMaxScriptLine: a file without line ends (a device, a binary) must not
// exhaust memory.
LineResult readLine(FILE *fp, std::string *line)
{
    line->clear();
    flockfile(fp);
    LineResult result = kLine;
    int c;
    for (;;) {
        c = getc_unlocked(fp);
        if (c == EOF || c == '\n')
            break;
        if (line->size() >= kMaxScriptLine) {
            result = kTooLong;
            break;
        }
        line->push_back(static_cast<char>(c));
    }
    funlockfile(fp);
    if (result == kLine && c == EOF && line->empty())
        result = kEnd;
    return result;
}

int runStream(FILE *fp, const char *source, const iocshOptions &options)
{
    const iocshOptions savedOptions = tCurrentOptions;
    const Position *savedPosition = tCurrentPosition;
    tCurrentOptions = options;
    Position position{source, 0};
    tCurrentPosition = &position;

    const char *prompt = std::getenv("IOCSH_PS1");
    if (prompt == nullptr)
        prompt = "epics> ";
    std::string line;
    int failures = 0;
    while (!tExitRequested) {
        if (options.prompt) {
            std::fputs(prompt, stdout);
            std::fflush(stdout);
        }
        errno = 0;
        LineResult result = readLine(fp, &line);
        if (result == kTooLong) {
            ++position.line;
            reportError(nullptr, "line longer than %zu bytes; the rest of \"%s\" is not read", kMaxScriptLine,
                        source ? source : "stdin");
            ++failures;
            break;
        }
        if (result == kEnd) {
            // A directory opens as a file but cannot be read.
            if (std::ferror(fp)) {
                int err = errno;
                reportError(nullptr, "cannot read \"%s\": %s", source ? source : "stdin", std::strerror(err));
                ++failures;
            } else if (options.prompt) {
                std::fputc('\n', stdout);
            }
            break;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        const char *buffer = line.c_str();
        ++position.line;
        // "#-" marks a comment meant for the reader of the script only.
        if (options.echo && !options.prompt && std::strncmp(buffer, "#-", 2) != 0) {
            std::fputs(buffer, stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (runLine(buffer) != 0) {
            ++failures;
            if (options.stopOnError)
                break;
        }
    }
    tCurrentPosition = savedPosition;
    tCurrentOptions = savedOptions;
    return failures == 0 ? 0 : 1;
}

int runFile(const char *pathname, const iocshOptions &options)
{
    FILE *fp = std::fopen(pathname, "r");
    if (fp == nullptr) {
        int err = errno;
        reportError(nullptr, "cannot open \"%s\": %s", pathname, std::strerror(err));
        return 1;
    }
    ++tIncludeDepth;
    int status = runStream(fp, pathname, options);
    --tIncludeDepth;
    std::fclose(fp);
    return status;
}

int runInclude(const char *pathname)
{
    if (tIncludeDepth >= kMaxIncludeDepth) {
        reportError("<", "scripts nested more than %d deep at \"%s\"", kMaxIncludeDepth, pathname);
        return 1;
    }
    iocshOptions options = tCurrentOptions;
    options.prompt = false;
    return runFile(pathname, options);
}

// ---------------------------------------------------------------- shell commands

const char *argSynopsisName(const iocshArg *arg, std::string *buffer)
{
    if (std::strpbrk(arg->name, " \t") == nullptr)
        return arg->name;
    *buffer = "'" + std::string(arg->name) + "'";
    return buffer->c_str();
}

void showCommand(const iocshFuncDef *def)
{
    std::string line = def->name;
    for (int k = 0; k < def->nargs; ++k) {
        std::string quoted;
        line += ' ';
        line += argSynopsisName(def->arg[k], &quoted);
    }
    std::printf("%s\n", line.c_str());
    for (int k = 0; k < def->nargs; ++k)
        std::printf("    %-20s %s\n", def->arg[k]->name, argTypeName(def->arg[k]->type));
    if (def->usage && *def->usage) {
        size_t length = std::strlen(def->usage);
        std::printf("%s%s", def->usage, def->usage[length - 1] == '\n' ? "" : "\n");
    }
}

const iocshArg helpArg0 = {"COMMAND", iocshArgString};
const iocshArg *const helpArgs[] = {&helpArg0};
const iocshFuncDef helpDef = {"help", 1, helpArgs,
                              "Lists the commands, or shows the arguments of one (patterns such as "
                              "param* allowed).\n"};
void helpCall(const iocshArgBuf *args)
{
    const char *pattern = args[0].sval;
    std::vector<Command> commands = registry().all();
    if (pattern == nullptr) {
        std::printf("Commands (\"help NAME\" shows the arguments of one; \"< FILE\" runs a script):\n");
        for (const Command &command : commands)
            std::printf("    %s\n", command.def->name);
        return;
    }
    bool found = false;
    for (const Command &command : commands) {
        if (fnmatch(pattern, command.def->name, 0) == 0) {
            showCommand(command.def);
            found = true;
        }
    }
    if (!found)
        iocshCommandError("help", "no command matches \"%s\"", pattern);
}

const iocshFuncDef exitDef = {"exit", 0, nullptr, "Ends the shell; exit handlers run.\n"};
void exitCall(const iocshArgBuf *)
{
    tExitRequested = true;
}

Registry::Registry()
{
    mCommands["help"] = Command{&helpDef, helpCall};
    mCommands["exit"] = Command{&exitDef, exitCall};
    for (const iocshBuiltin &builtin : iocshBuiltinCommands())
        mCommands[builtin.def->name] = builtin;
}

} // namespace

void iocshCommandError(const char *command, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vreportError(command, format, args);
    va_end(args);
    tCommandError = 1;
}

bool iocshParseInteger(const char *text, int bits, epicsInt64 *value)
{
    if (text == nullptr)
        return false;
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    const char *end = p + std::strlen(p);
    // from_chars takes no sign or prefix, so "0x-1" and "--1" fail here.
    if (p == end || !std::isxdigit(static_cast<unsigned char>(*p)))
        return false;
    epicsUInt64 magnitude = 0;
    auto result = std::from_chars(p, end, magnitude, base);
    if (result.ec != std::errc() || result.ptr != end)
        return false;
    const epicsUInt64 signedMax = (epicsUInt64(1) << (bits - 1)) - 1;
    const epicsUInt64 patternMax = bits == 64 ? ~epicsUInt64(0) : (epicsUInt64(1) << bits) - 1;
    if (negative) {
        if (magnitude > signedMax + 1)
            return false;
        // -2^63 has no positive counterpart to negate.
        *value = magnitude == (epicsUInt64(1) << 63) ? INT64_MIN : -static_cast<epicsInt64>(magnitude);
        return true;
    }
    if (magnitude <= signedMax) {
        *value = static_cast<epicsInt64>(magnitude);
        return true;
    }
    if (base != 16 || magnitude > patternMax)
        return false;
    // A bit pattern with the top bit set: its two's complement value at that width.
    *value = bits == 64 ? static_cast<epicsInt64>(magnitude)
                        : static_cast<epicsInt64>(static_cast<epicsInt32>(static_cast<epicsUInt32>(magnitude)));
    return true;
}

bool iocshParseDouble(const char *text, double *value)
{
    if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text)))
        return false;
    errno = 0;
    char *end = nullptr;
    double parsed = std::strtod(text, &end);
    if (*end != '\0')
        return false;
    // Overflow is refused; an underflow to a tiny or zero value is what was meant.
    if (errno == ERANGE && (parsed == HUGE_VAL || parsed == -HUGE_VAL))
        return false;
    *value = parsed;
    return true;
}

void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func)
{
    if (piocshFuncDef == nullptr || piocshFuncDef->name == nullptr || func == nullptr)
        return;
    bool argsValid = piocshFuncDef->nargs >= 0 && (piocshFuncDef->nargs == 0 || piocshFuncDef->arg);
    for (int k = 0; argsValid && k < piocshFuncDef->nargs; ++k)
        argsValid = piocshFuncDef->arg[k] != nullptr && piocshFuncDef->arg[k]->name != nullptr;
    if (!argsValid) {
        reportError("iocshRegister", "command \"%s\" has an invalid argument list; not registered",
                    piocshFuncDef->name);
        return;
    }
    registry().add(piocshFuncDef, func);
}

void iocshSetError(int err)
{
    tCommandError = err;
}

int iocshGetError(void)
{
    return tCommandError;
}

int iocshExitRequested(void)
{
    return tExitRequested ? 1 : 0;
}

int iocshRun(const char *pathname, const iocshOptions &options)
{
    if (tIncludeDepth == 0)
        tExitRequested = false;
    if (pathname == nullptr) {
        ++tIncludeDepth;
        int status = runStream(stdin, options.prompt ? nullptr : "stdin", options);
        --tIncludeDepth;
        return status;
    }
    return runFile(pathname, options);
}

int iocshCmd(const char *cmd)
{
    if (cmd == nullptr)
        return 0;
    return runLine(cmd);
}
