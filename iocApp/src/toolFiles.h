// Files the IOC tools write for people to read and edit: settings and databases.
#pragma once

#include <cstddef>
#include <string>

// The current time as "YYYY-MM-DD HH:MM:SS UTC", for the files' headers.
std::string utcNow();

// Writes text beside path (path + ".tmp", made new, never through a link) and
// renames it over path, so that a failed write leaves the old file whole. A
// symbolic link at the temporary name is refused; a regular file there, left by
// an interrupted write, is replaced. On failure, *error is "cannot write FILE:
// reason" and nothing of ours is left beside path.
bool replaceFile(const std::string &path, const std::string &text, std::string *error);

// Reads a whole file of at most maxBytes bytes that people wrote, for a tool
// that reads it with the IOC running: only a regular file, not followed through
// a symbolic link, and no larger than maxBytes (a FIFO would block the shell, a
// device such as /dev/zero or an endless file would grow the IOC without end).
// On failure, *error is "cannot read FILE: reason" and *text is unchanged.
bool readRegularFile(const std::string &path, size_t maxBytes, std::string *text, std::string *error);
