#pragma once
// One cached answer, and the form in which it lies on disk.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cache/cacheability.h"

namespace zelta::engine {

struct CacheEntry {
  using Time = std::chrono::system_clock::time_point;
  std::string key;
  int status = 200;
  CacheHeaders headers;  // end-to-end headers only; no Content-Length
  std::string body;
  Time storedAt;
  Time expiresAt;
  std::vector<std::string> vary;  // request headers that select this variant

  bool fresh(Time now) const { return now < expiresAt; }
  // Bytes charged against the cache's bounds.
  size_t charge() const;
};

// The file: "ZCE1", a little-endian u32 length and the head (key, times,
// status, vary names, headers), a u64 length and the body, then an FNV-1a
// 64-bit checksum of everything before it.
std::string encodeEntryFile(const CacheEntry& e);

// The whole file back; empty when it is not one of ours, is cut short or
// fails its checksum.
std::optional<CacheEntry> decodeEntryFile(std::string_view file);

// Key, expiry and the file's full size from its first bytes, without the
// body; empty when the head is malformed. `head` may hold the whole file.
struct EntryHead {
  std::string key;
  CacheEntry::Time storedAt;
  CacheEntry::Time expiresAt;
  std::vector<std::string> vary;
  uint64_t fileSize = 0;
};
std::optional<EntryHead> decodeEntryHead(std::string_view head);

// How many first bytes of a file decodeEntryHead needs, read from its first
// 8 bytes; 0 when they are not the start of one of ours.
size_t entryHeadLength(std::string_view first8);

}  // namespace zelta::engine
