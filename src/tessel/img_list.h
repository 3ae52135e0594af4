#pragma once
// The picture list: names of the picture files in the images directory.

#include <string>
#include <vector>

#include "core/result.h"

namespace zelta::tessel {

// Names (not paths) in the directory's name order of every entry of `dir`
// that is not a directory and whose name is longer than 3 characters and ends
// in ".png" or ".bmp". An unreadable directory gives its error; an empty list
// "no images found".
Result<std::vector<std::string>> initImgList(const std::string& dir);

}  // namespace zelta::tessel
