// Files the IOC tools write for people to read and edit: settings and databases.
#pragma once

#include <string>

// The current time as "YYYY-MM-DD HH:MM:SS UTC", for the files' headers.
std::string utcNow();

// Writes text beside path and renames it over path, so that a failed write
// leaves the old file whole. On failure, *error is "cannot write FILE: reason"
// and nothing is left beside path.
bool replaceFile(const std::string &path, const std::string &text, std::string *error);
