// Release packages as the update server might send them: whatever the tar
// stream holds, unpacking writes only below the destination and never
// creates a link.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vantor/update/archive.h"

namespace fs = std::filesystem;

namespace {

// Wraps the input, taken as a tar stream, in gzip: fuzzing the compression
// itself would only slow the search for tar entries.
bool writeGzip(const std::string& path, const uint8_t* data, size_t size) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  if (ok) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_pathname(e, "raw");
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && size > 0) ok = archive_write_data(a, data, size) == static_cast<la_ssize_t>(size);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path base = fs::temp_directory_path() / ("tar-fuzz-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root");
  const std::string tgz = (base / "p.tgz").string();
  if (!writeGzip(tgz, data, size)) return 0;

  const zelta::vantor::TarGzipDecompressor limits{1 << 20, 64};
  (void)limits.Decompress((base / "root").string() + "/", tgz, true, 022);

  // Beside the destination only the package itself may exist.
  for (const auto& e : fs::directory_iterator(base))
    if (e.path().filename() != "root" && e.path().filename() != "p.tgz") __builtin_trap();
  for (const auto& e : fs::recursive_directory_iterator(base / "root"))
    if (e.is_symlink()) __builtin_trap();
  fs::remove_all(base);
  return 0;
}
