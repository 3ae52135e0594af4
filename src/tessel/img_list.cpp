/*
 * Lists the picture names of one directory in a single non-recursive pass, reporting failures as
 * results instead of exceptions.
 */
#include "tessel/img_list.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zelta::tessel {

namespace {

// The match is case-sensitive: "a.PNG" is refused, while a bare ".png" passes.
bool isPicture(const std::string& name) {
  if (name.size() <= 3) return false;
  auto endsWith = [&](const char* ext) {
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ext) == 0;
  };
  return endsWith(".png") || endsWith(".bmp");
}

}  // namespace

Result<std::vector<std::string>> initImgList(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    std::string name = it->path().filename().string();
    if (isPicture(name)) names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator, so its error is looked at after
  // the loop.
  if (ec) return fail("readdirent " + dir + ": " + ec.message());
  // Directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  if (names.empty()) return fail("no images found");
  return names;
}

}  // namespace zelta::tessel
