// Parsing of "@asyn(PORT[,ADDR[,TIMEOUT]])DRVINFO".
#include "devAsynLink.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace devAsyn {

namespace {

// A text of blanks alone gives an empty string, which parseLink treats as a missing field.
std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    // The cast matters: isspace is undefined for negative char values.
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Returns false so that callers can report and leave in one statement; error may be null.
bool fail(std::string *error, const std::string &why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

// Writes *link at the very end, so a failed parse leaves it as it was. "@asyn(P1, 2)TEMP" gives
// port P1, address 2, the default timeout and drvInfo TEMP.
bool parseLink(const char *text, Link *link, std::string *error)
{
    if (!text)
        return fail(error, "no link text");
    std::string s = trim(text);
    if (!s.empty() && s[0] == '@')
        s = trim(s.substr(1));
    const std::string head = "asyn(";
    if (s.compare(0, head.size(), head) != 0)
        return fail(error, "link \"" + std::string(text) + "\" does not start with @asyn(");
    // The first ')' ends the list, so a port name cannot contain one, while DRVINFO can.
    size_t close = s.find(')', head.size());
    if (close == std::string::npos)
        return fail(error, "link \"" + std::string(text) + "\" has no ')'");

    std::string inside = s.substr(head.size(), close - head.size());
    std::string parts[3];
    int n = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = inside.find(',', start);
        // Reached with n at 3 when a third comma was found, even if nothing follows it.
        if (n == 3)
            return fail(error, "link \"" + std::string(text) + "\" has more than PORT,ADDR,TIMEOUT");
        parts[n++] = trim(inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    Link parsed;
    parsed.port = parts[0];
    if (parsed.port.empty())
        return fail(error, "link \"" + std::string(text) + "\" names no port");
    // An empty field, as in "P1,,5", keeps the default.
    if (n >= 2 && !parts[1].empty()) {
        char *end = nullptr;
        errno = 0;
        // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8.
        long addr = strtol(parts[1].c_str(), &end, 0);
        if (errno || *end || addr < -1 || addr > 65535)
            return fail(error, "link \"" + std::string(text) + "\": address \"" + parts[1] + "\" is not a number");
        parsed.addr = static_cast<int>(addr);
    }
    if (n >= 3 && !parts[2].empty()) {
        char *end = nullptr;
        errno = 0;
        double timeout = strtod(parts[2].c_str(), &end);
        // Written as a negated comparison so that NaN is refused along with negative numbers.
        if (errno || *end || !(timeout >= 0.0))
            return fail(error, "link \"" + std::string(text) + "\": timeout \"" + parts[2] + "\" is not a number of seconds");
        parsed.timeout = timeout;
    }
    parsed.drvInfo = trim(s.substr(close + 1));
    if (parsed.drvInfo.empty())
        return fail(error, "link \"" + std::string(text) + "\" names no parameter after ')'");
    *link = parsed;
    return true;
}

} // namespace devAsyn
