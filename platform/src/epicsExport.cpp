// The process-wide list of exported registrars.
#include "epicsExport.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Registrar {
    std::string name;
    REGISTRAR func;
    bool called;
};

// Filled during static initialisation of other translation units, hence a
// function-local object.
struct RegistrarList {
    std::mutex mutex;
    std::vector<Registrar> registrars; // protected by mutex
};

RegistrarList &registrarList()
{
    static RegistrarList *list = new RegistrarList;
    return *list;
}

} // namespace

int epicsAddRegistrar(const char *name, REGISTRAR func)
{
    std::lock_guard<std::mutex> guard(registrarList().mutex);
    registrarList().registrars.push_back(Registrar{name ? name : "", func, false});
    return 0;
}

void epicsRunRegistrars(void)
{
    for (size_t i = 0;; ++i) {
        REGISTRAR func = nullptr;
        {
            std::lock_guard<std::mutex> guard(registrarList().mutex);
            if (i >= registrarList().registrars.size())
                return;
            Registrar &r = registrarList().registrars[i];
            if (r.called || !r.func)
                continue;
            r.called = true;
            func = r.func;
        }
        func();
    }
}
