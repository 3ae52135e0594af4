#pragma once
// The built-in web page, compiled into the program from src/tessel/page.

#include <string>
#include <string_view>
#include <vector>

namespace zelta::tessel {

struct Asset {
  std::string_view path;  // relative to the page root, e.g. "static/js/app.js"
  std::string_view data;
};

// Every file of the page, sorted by path.
const std::vector<Asset>& pageAssets();

}  // namespace zelta::tessel
