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
                                                 std::string_view flags);

  size_t size() const { return codes_.size(); }

 private:
  void* find(std::string_view pattern, uint32_t options);
  void logOnce(const std::string& key, const std::string& text);

  std::unordered_map<std::string, void*> codes_;  // pcre2_code*, null when bad
  std::unordered_set<std::string> logged_;
  void* matchData_;
  void* matchContext_;
  std::string key_;
};

}  // namespace zelta::engine
