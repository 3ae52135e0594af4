/*
 * Builds 12-byte ids and writes them as base-32 text. A generator fixes its machine and process
 * parts when constructed; nextRaw adds the given seconds and the next counter value, and encodeId
 * turns the result into characters. The atomic counter is the only state that changes, so threads
 * can share one generator.
 */
#include "tessel/challenge_id.h"

#include <unistd.h>

#include <fstream>
#include <random>

namespace zelta::tessel {

namespace {

// In ascending ASCII order, so the text of ids compares as their bytes do.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

uint32_t machineBytes() {
  // The host's machine id when there is one, else its name; FNV-1a folds it.
  std::string source;
  std::ifstream f("/etc/machine-id");
  if (!(f && std::getline(f, source)) || source.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) source = host;
  }
  if (source.empty()) return std::random_device{}() & 0xffffff;
  uint32_t h = 2166136261u;
  for (unsigned char c : source)
    h = (h ^ c) * 16777619u;
  return h & 0xffffff;
}

}  // namespace

std::string encodeId(const RawId& raw) {
  // 96 bits become 20 five-bit digits; the last digit carries one bit and four
  // zero bits.
  std::string out(20, '0');
  for (int i = 0; i < 20; i++) {
    unsigned v = 0;
    for (int b = 0; b < 5; b++) {
      // Counts from the top bit of byte 0: digit 1 covers bits 5 to 9, the low three of byte 0 and
      // the top two of byte 1.
      int bit = i * 5 + b;
      unsigned one = bit < 96 ? (raw[size_t(bit / 8)] >> (7 - bit % 8)) & 1u : 0u;
      v = (v << 1) | one;
    }
    out[size_t(i)] = kAlphabet[v];
  }
  return out;
}

IdGenerator::IdGenerator()
    : IdGenerator(machineBytes(), uint16_t(getpid()), std::random_device{}()) {}

IdGenerator::IdGenerator(uint32_t machine, uint16_t pid, uint32_t counter)
    : machine_(machine & 0xffffff), pid_(pid), counter_(counter) {}

RawId IdGenerator::nextRaw(std::time_t now) {
  uint32_t t = uint32_t(now);
  // Only 24 bits are kept, so after 16777215 the counter part starts again at 0.
  uint32_t c = counter_.fetch_add(1, std::memory_order_relaxed) & 0xffffff;
  return RawId{uint8_t(t >> 24),  uint8_t(t >> 16),        uint8_t(t >> 8),
               uint8_t(t),        uint8_t(machine_ >> 16), uint8_t(machine_ >> 8),
               uint8_t(machine_), uint8_t(pid_ >> 8),      uint8_t(pid_),
               uint8_t(c >> 16),  uint8_t(c >> 8),         uint8_t(c)};
}

}  // namespace zelta::tessel
