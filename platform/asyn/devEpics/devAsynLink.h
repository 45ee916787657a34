// The INP/OUT text that binds a record to a port parameter:
//   @asyn(PORT[,ADDR[,TIMEOUT]])DRVINFO
// PORT and DRVINFO are required; ADDR defaults to 0 and TIMEOUT (seconds) to 1.
#pragma once
#include <string>

namespace devAsyn {

struct Link {
    std::string port;
    int addr = 0;
    double timeout = 1.0;
    std::string drvInfo;
};

// Parses `text` (the part after the '@' of an INST_IO link, or the whole link
// with its '@'). False with the reason in *error for anything else.
bool parseLink(const char *text, Link *link, std::string *error);

} // namespace devAsyn
