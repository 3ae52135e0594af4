#pragma once
// File operations of the migration steps.

#include <string>

#include "core/result.h"

namespace zelta::updater {

// Moves `from` to `to`, replacing what is there: the whole tree when `from`
// is a directory, the single file otherwise. Fails when `from` is missing or
// the rename fails.
Status move(const std::string& from, const std::string& to);

// Replaces every occurrence of `oldText` in the file by `newText`; with
// `regex` set, `oldText` is a POSIX extended pattern (with \s and \w) and
// `newText` a replacement template ($1, ${1}, $$). Writes the whole file
// back (0644 when created).
Status replace(const std::string& path, const std::string& oldText, const std::string& newText,
               bool regex);

// The whole file, or the read error.
Result<std::string> readText(const std::string& path);

bool exists(const std::string& path);

}  // namespace zelta::updater
