// kx-parameter-table: prints the port's parameter table (aravisApp/src/
// KxAravisParameters.cpp), one row a line, fields separated by tabs: name, type,
// owner, start value ("-" none), "ro" or "rw", "shell" or "record", what it
// binds to. kx-parameter-table --markdown prints the same rows as the table of
// docs/parameters.md. Tests check the records in db/ and the documentation
// against it.
#include <cstdio>
#include <cstring>

#include "KxAravis.h"

namespace {

const char *ownerName(KxAravis::ParamOwner owner)
{
    switch (owner) {
    case KxAravis::ParamOwner::Framework: return "framework";
    case KxAravis::ParamOwner::GenICam: return "genicam";
    case KxAravis::ParamOwner::Driver: return "driver";
    }
    return "?";
}

} // namespace

int main(int argc, char **argv)
{
    const bool markdown = argc == 2 && strcmp(argv[1], "--markdown") == 0;
    if (argc > 1 && !markdown) {
        fprintf(stderr, "usage: %s [--markdown]\n", argv[0]);
        return 2;
    }
    if (markdown) {
        printf("| Parameter | Type | Made by | Start | Access | Records | Binds to |\n");
        printf("|---|---|---|---|---|---|---|\n");
    }
    for (const KxAravis::Parameter &row : KxAravis::parameters()) {
        const char *start = row.start ? row.start : "-";
        const char *type = asynParamTypeName(row.type);
        const char *access = row.readOnly ? "ro" : "rw";
        const char *records = row.shellOnly ? "shell" : "record";
        if (markdown) {
            const bool text = row.start && row.type == asynParamOctet;
            printf("| `%s` | %s | %s | %s%s%s | %s | %s | %s%s%s |\n", row.name, type, ownerName(row.owner),
                   text ? "\"" : "", start, text ? "\"" : "", access, records, row.binds,
                   row.streamInfo ? " " : "", row.streamInfo ? row.streamInfo : "");
        } else {
            printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.name, type, ownerName(row.owner), start, access, records,
                   row.binds);
        }
    }
    return 0;
}
