#pragma once
// PCRE2 patterns for waf.rgxMatch, compiled once (with the JIT) and kept per
// thread. Bounded in entries, and every match bounded in work, so neither a
// rule with generated patterns nor a catastrophic pattern can exhaust a
// worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zelta::engine {

class RegexCache {
 public:
  static constexpr size_t kMaxPatterns = 1024;
  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;

  RegexCache();
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The first match of `pattern` in `subject` as [begin, end) offsets, or
  // nothing when there is none, the pattern does not compile or the match
  // ran out of its limits (those two logged once per pattern).
  // `flags`: i, s, x, m; others accepted and ignored.
  std::optional<std::pair<size_t, size_t>> match(std::string_view subject, std::string_view pattern,
                                                 std::string_view flags) {
    return match(prepare(pattern, flags, false), subject);
  }

  // The same, where `pattern` stays at `pattern.data()` between calls (a
  // script's constant): the address finds the compiled pattern without
  // hashing its text. The text is still compared, so an address that a later
  // pattern reuses finds that pattern.
  std::optional<std::pair<size_t, size_t>> matchStable(std::string_view subject,
                                                       std::string_view pattern,
                                                       std::string_view flags) {
    return match(prepare(pattern, flags, true), subject);
  }

  // A pattern looked up once to match many subjects (a walk over a table):
  // valid until the next lookup of another pattern, which may start the
  // cache over.
  class Prepared {
    friend class RegexCache;
    void* code = nullptr;
    bool jit = false;
    uint32_t options = 0;
    uint64_t id_ = 0;
    std::string_view pattern;

   public:
    // Names the compiled pattern and its options for as long as this cache
    // lives: never given to another, even after the cache starts over.
    uint64_t id() const { return id_; }
  };
  // As matchStable, in two steps.
  Prepared prepareStable(std::string_view pattern, std::string_view flags) {
    return prepare(pattern, flags, true);
  }
  std::optional<std::pair<size_t, size_t>> match(const Prepared& p, std::string_view subject);

  size_t size() const { return codes_.size(); }

 private:
  struct Compiled {
    void* code = nullptr;  // pcre2_code*, null when bad
    bool jit = false;
    uint64_t id = 0;
  };
  struct ByAddress {
    const std::string* key = nullptr;  // a key of codes_
    Compiled compiled;
  };

  // `stable`: the pattern is found by its address first, as matchStable says.
  Prepared prepare(std::string_view pattern, std::string_view flags, bool stable);
  const Compiled& find(std::string_view pattern, uint32_t options, const std::string** key);
  void logOnce(const std::string& key, const std::string& text);

  std::unordered_map<std::string, Compiled> codes_;  // options bytes + pattern
  std::unordered_map<uintptr_t, ByAddress> byAddress_;
  std::unordered_set<std::string> logged_;
  void* matchData_;
  void* matchContext_;
  std::string key_;
  uint64_t nextId_ = 0;
};

}  // namespace zelta::engine
