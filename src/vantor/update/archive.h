#pragma once
// Unpacking a gzip-compressed tar file (the release package) below a
// directory. Entries cannot leave the destination: names with a ".." element
// are refused, absolute names land below it, and links become regular files.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/result.h"

namespace zelta::vantor {

struct TarGzipDecompressor {
  int64_t SizeLimit = 0;  // total bytes of all entries; 0: no limit
  int64_t FileLimit = 0;  // number of entries; 0: no limit

  // Unpacks `archive` below `destination` (created first when
  // `destinationIsDir`, else its parent) with `umask` taken off every mode.
  Status Decompress(const std::string& destination, const std::string& archive,
                    bool destinationIsDir, mode_t umask) const;
};

// `base` joined with `name` and cleaned: "." elements and repeated '/' go,
// an absolute `name` stays below `base`. `name` holds no ".." element.
std::string JoinBelow(const std::string& base, const std::string& name);

// Whether `name` has ".." as a whole element ('/' and '\' both separate).
bool HasDotDotElement(const std::string& name);

}  // namespace zelta::vantor
