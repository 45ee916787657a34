// Frame files in TIFF (frameFile.h): every data type.
#pragma once
#include <string>

#include "NDArray.h"
#include "frameFile.h"

// Writes `array` to `path` as TIFF, its metadata in the image description;
// false with the reason.
bool writeTiffFile(const NDArray &array, const std::string &path, const std::string &source,
                   std::string *error, ExistingFile existing = ExistingFile::ReplaceRegular);
