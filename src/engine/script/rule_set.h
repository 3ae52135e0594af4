#pragma once
// The rule scripts of one configuration generation: immutable once built and
// shared by every I/O thread. Each thread's RuleRunner compiles them for its
// own Lua state; this set only proves they compile and holds their text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelta::engine {

// One row of waf_rules as the engine needs it.
struct RuleSource {
  int64_t id = 0;
  std::string name;
  std::string content;
};

class RuleSet {
 public:
  // Rules that do not compile are left out, each with a line in `problems`
  // (when given) naming the rule and the compiler's message.
  static std::shared_ptr<const RuleSet> build(std::vector<RuleSource> rules,
                                              std::vector<std::string>* problems);

  // Null when the set has no rule of that id.
  const RuleSource* find(int64_t id) const;
  const std::vector<RuleSource>& rules() const { return rules_; }
  // Unique per built set in this process: runners key their compiled chunks
  // on it rather than on an address that a later set may reuse.
  uint64_t version() const { return version_; }

  RuleSet(std::vector<RuleSource> rules, uint64_t version);

 private:
  std::vector<RuleSource> rules_;
  std::unordered_map<int64_t, size_t> byId_;
  uint64_t version_;
};

// Empty when `content` compiles as a Lua text chunk, else the compiler's
// message. Precompiled bytecode is refused: it can break the VM's safety.
std::string checkScript(std::string_view content);

}  // namespace zelta::engine
