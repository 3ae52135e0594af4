#pragma once
// Challenge ids: 12 bytes (Unix seconds, machine, process, counter) written as
// 20 characters of lower-case base-32 hex, so that ids sort by creation time.
// Unique, not secret.

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

namespace zelta::tessel {

using RawId = std::array<uint8_t, 12>;

// The 20-character text of a raw id, most significant bits first.
std::string encodeId(const RawId& raw);

class IdGenerator {
 public:
  IdGenerator();
  IdGenerator(uint32_t machine, uint16_t pid, uint32_t counter);

  std::string next() { return encodeId(nextRaw(std::time(nullptr))); }
  RawId nextRaw(std::time_t now);

 private:
  uint32_t machine_;  // 3 bytes used
  uint16_t pid_;
  std::atomic<uint32_t> counter_;
};

}  // namespace zelta::tessel
