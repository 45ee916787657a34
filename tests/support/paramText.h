// A parameter's value as a client sees it, as text, for tables of cases that
// mix parameter types.
#pragma once
#include <cstdio>
#include <string>

#include "asynClient.h"

namespace kxtest {

// The value as text, whatever the parameter's type; "" when it holds none.
inline std::string shownValue(asynParamClient &c)
{
    switch (c.type()) {
    case asynParamInt32: {
        epicsInt32 v = 0;
        return c.readInt32(&v) == asynSuccess ? std::to_string(v) : "";
    }
    case asynParamInt64: {
        epicsInt64 v = 0;
        return c.readInt64(&v) == asynSuccess ? std::to_string(v) : "";
    }
    case asynParamFloat64: {
        epicsFloat64 v = 0;
        if (c.readFloat64(&v) != asynSuccess)
            return "";
        char text[32];
        snprintf(text, sizeof text, "%.15g", v);
        return text;
    }
    default: {
        std::string v;
        return c.readOctet(&v) == asynSuccess ? v : "";
    }
    }
}

} // namespace kxtest
