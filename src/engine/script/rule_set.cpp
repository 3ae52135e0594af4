/*
 * Builds the immutable rule sets that runners share. Each script is compiled once in a throwaway
 * Lua state, those that fail are dropped, and the survivors are indexed by id under a fresh
 * version number.
 */
#include "engine/script/rule_set.h"

#include <atomic>

#include "engine/script/lua_chunk.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace zelta::engine {
namespace {

std::atomic<uint64_t> nextVersion{1};

}  // namespace

RuleSet::RuleSet(std::vector<RuleSource> rules, uint64_t version)
    : rules_(std::move(rules)), version_(version) {
  // Positions rather than pointers are kept, and emplace leaves an existing entry alone, so of two
  // rules with id 7 find returns the first.
  for (size_t i = 0; i < rules_.size(); ++i)
    byId_.emplace(rules_[i].id, i);
}

std::shared_ptr<const RuleSet> RuleSet::build(std::vector<RuleSource> rules,
                                              std::vector<std::string>* problems) {
  std::vector<RuleSource> good;
  good.reserve(rules.size());
  for (auto& r : rules) {
    std::string err = checkScript(r.content);
    if (!err.empty()) {
      if (problems)
        problems->push_back("rule " + std::to_string(r.id) + " (" + r.name + "): " + err);
      continue;
    }
    good.push_back(std::move(r));
  }
  return std::make_shared<const RuleSet>(std::move(good), nextVersion.fetch_add(1));
}

const RuleSource* RuleSet::find(int64_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &rules_[it->second];
}

std::string checkScript(std::string_view content) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return "out of memory";
  std::string err;
  if (loadTextChunk(L, content, "=rule") != 0) {
    // lua_tostring points into the Lua state, so the message is copied to err before lua_close
    // frees it.
    const char* msg = lua_tostring(L, -1);
    err = msg ? msg : "script does not compile";
  }
  lua_close(L);
  return err;
}

}  // namespace zelta::engine
