#include "engine/script/rule_runner.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/log.h"
#include "engine/detect/decode.h"
#include "engine/detect/detect.h"
#include "engine/script/geoip.h"
#include "engine/script/lua_chunk.h"
#include "engine/script/regex_cache.h"
#include "engine/script/request_fields.h"
#include "engine/script/turnstile.h"
#include "engine/script/verdict_cache.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <luajit.h>
#include <lualib.h>
}

namespace zelta::engine {

int loadTextChunk(lua_State* L, std::string_view content, const char* chunkName) {
  return luaL_loadbufferx(L, content.data(), content.size(), chunkName, "t");
}

namespace {

// How often (in VM instructions) the budget is checked. A check reads the
// clock, so rarer is cheaper; 1000 keeps a check well under a tenth of a
// millisecond apart.
constexpr int kHookInterval = 1000;

// The clock of the time budget: every rule run reads it, and the coarse
// clock is read far faster than the precise one; its grain of a few
// milliseconds is nothing against a budget of 200 ms.
std::chrono::microseconds budgetClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

// Request fields that a rule reads by name; the numbers index the switch in
// wafIndex.
enum Field {
  kIp = 1,
  kHost,
  kMethod,
  kUri,
  kUserAgent,
  kReferer,
  kBody,
  kQueryString,
  kForm,
  kFiles,
  kCookies,
  kReqHeaders
};

const std::pair<const char*, Field> kFields[] = {
    {"ip", kIp},
    {"host", kHost},
    {"method", kMethod},
    {"uri", kUri},
    {"userAgent", kUserAgent},
    {"referer", kReferer},
    {"body", kBody},
    {"queryString", kQueryString},
    {"form", kForm},
    {"files", kFiles},
    {"cookies", kCookies},
    {"reqHeaders", kReqHeaders},
};

// The base library functions a rule may call. Everything else (load,
// require, setfenv, getmetatable, rawset, collectgarbage, ...) stays out:
// each could reach state shared with other rules or requests.
const char* const kSafeGlobals[] = {"pairs",    "ipairs",   "next",     "type",
                                    "tostring", "tonumber", "select",   "unpack",
                                    "error",    "assert",   "rawequal", "setmetatable"};

}  // namespace

// The parameters of one request table as parsed, in the order received, in
// one buffer kept from request to request: the table walks read them here,
// and a Lua table is built from them only when a rule reads the field.
class FlatParams final : public ParamSink {
 public:
  void add(std::string_view name, std::string_view value) override {
    entries_.push_back({text_.size(), name.size(), value.size()});
    text_.append(name);
    text_.append(value);
  }
  size_t size() const { return entries_.size(); }
  std::string_view name(size_t i) const {
    return std::string_view(text_).substr(entries_[i].at, entries_[i].nameSize);
  }
  std::string_view value(size_t i) const {
    return std::string_view(text_).substr(entries_[i].at + entries_[i].nameSize,
                                          entries_[i].valueSize);
  }
  // Hashes for the verdict cache, worked out once per request however many
  // walks ask.
  uint64_t valueHash(size_t i) const { return once(entries_[i].valueHash, value(i)); }
  uint64_t nameHash(size_t i) const { return once(entries_[i].nameHash, name(i)); }

  // The verdict cache of whole tables knows a table by all its values (or
  // all its names) as one text, each with its length before it, so that two
  // different tables never give the same text; its hash is made of the
  // entries' own. Both are worked out once per request, and only up to
  // `max` bytes: null for a table longer than that.
  enum Side { kValues, kNames };
  struct Whole {
    std::string text;
    uint64_t hash = 0;
    bool known = false, fits = false;
  };
  const Whole* whole(Side side, size_t max) const {
    Whole& w = wholes_[side];
    if (!w.known) {
      w.known = true;
      size_t n = sizeof(uint32_t) * entries_.size();
      for (const Entry& e : entries_)
        n += side == kNames ? e.nameSize : e.valueSize;
      w.fits = n <= max;
      if (w.fits) {
        w.text.resize(n);
        char* out = w.text.data();
        uint64_t h = entries_.size() * 0x9e3779b97f4a7c15ULL + side;
        for (size_t i = 0; i < size(); ++i) {
          std::string_view t = side == kNames ? name(i) : value(i);
          auto len = static_cast<uint32_t>(t.size());
          std::memcpy(out, &len, sizeof len);
          std::memcpy(out + sizeof len, t.data(), t.size());
          out += sizeof len + t.size();
          h = (h ^ (side == kNames ? nameHash(i) : valueHash(i))) * 0x100000001b3ULL;
        }
        w.hash = h ^ h >> 32;
      }
    }
    return w.fits ? &w : nullptr;
  }

  void clear() {
    // A large body's buffer is not kept for the small requests after it.
    if (text_.capacity() > (size_t{1} << 20)) std::string().swap(text_);
    text_.clear();
    entries_.clear();
    wholes_[kValues].known = wholes_[kNames].known = false;
  }

 private:
  struct Hash {
    uint64_t value = 0;
    bool known = false;
  };
  struct Entry {
    size_t at, nameSize, valueSize;
    Hash valueHash{}, nameHash{};
  };
  static uint64_t once(Hash& h, std::string_view text) {
    if (!h.known) {
      h.value = VerdictCache::hashOf(text);
      h.known = true;
    }
    return h.value;
  }
  std::string text_;
  mutable std::vector<Entry> entries_;
  mutable Whole wholes_[2];
};

// The request tables that are parameter lists, by the name a walk takes.
enum Part { kPartQuery, kPartForm, kPartCookies, kPartHeaders, kParts };

struct RuleRunner::Impl {
  RunnerOptions options;
  RuleRunner::Counters* counters = nullptr;
  lua_State* L = nullptr;
  // Rule id -> registry reference of its compiled chunk, or LUA_REFNIL when
  // it did not compile.
  std::unordered_map<int64_t, int> compiled;
  // Reads of waf go to the helpers' table, which also holds the request's
  // fields once read (its metatable builds them) until the request ends.
  int helpersRef = LUA_NOREF;
  unsigned fieldsSet = 0;  // bits 1 << Field of the fields in it now
  // Every name a rule may use. A rule's globals are a table of its own that
  // reads these through envMetaRef until the rule first assigns a global:
  // the table then becomes a full copy of them and is replaced after the run,
  // so each run starts with fresh globals without a copy per run.
  int globalsRef = LUA_NOREF;
  int envMetaRef = LUA_NOREF;
  int wafRef = LUA_NOREF;
  bool envWritten = false;  // the current run assigned a global
  uint64_t version = 0;
  std::unordered_set<int64_t> logged;  // rules already logged for this set
  // The last selection of rules asked for, as found in the set and compiled
  // (registry references): the next request most often asks for it again.
  std::vector<int64_t> planIds;
  std::vector<std::pair<const RuleSource*, int>> plan;
  RegexCache regex;
  VerdictCache verdicts;
  // The same for whole request tables (see FlatParams::whole), under the
  // bits of `verdicts`: most requests of a visit repeat its headers and
  // cookies, and a walk then passes them in one lookup.
  VerdictCache tables{1024, 2048};
  std::shared_ptr<const GeoIp> geoip;

  // The request being inspected, its parameter lists once parsed, and its
  // uploaded files once its body was.
  const RequestView* req = nullptr;
  FlatParams parts[kParts];
  bool parsed[kParts] = {};
  std::vector<UploadedFile> files;

  // Budget of the current run.
  int64_t instructions = 0;
  std::chrono::microseconds deadline{0};  // on budgetClock()
  bool overBudget = false;

  // Bytes the Lua state holds, and whether the cap applies now: only while
  // a rule runs, inside its protected call, where a refused allocation is an
  // error of that rule rather than a panic of the state.
  size_t memory = 0;
  bool capped = false;

  // Set by waf.checkTurnstile during the current run.
  Challenge challenge = Challenge::None;
  std::string sitekey;

  void setup();
  const FlatParams& part(Part p);
  void dropFields();
  void pushEnv();
  void resetCompiled(uint64_t v);
  int compile(const RuleSource& rule);
  void logOnce(int64_t id, const std::string& text);
};

namespace {

RuleRunner::Impl* implOf(lua_State* L) {
  return static_cast<RuleRunner::Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
}

std::string_view argString(lua_State* L, int idx, bool* ok) {
  if (lua_type(L, idx) != LUA_TSTRING) {
    *ok = false;
    return {};
  }
  size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  *ok = true;
  return {s, n};
}

void pushView(lua_State* L, std::string_view s) {
  lua_pushlstring(L, s.data(), s.size());
}

// Builds a parameter table on top of the stack as the parser finds the
// parameters: name -> value, or name -> list of values once a name repeats.
class LuaParams final : public ParamSink {
 public:
  explicit LuaParams(lua_State* L) : L_(L) {
    lua_newtable(L);
    table_ = lua_gettop(L);
  }
  void add(std::string_view name, std::string_view value) override {
    pushView(L_, name);
    lua_pushvalue(L_, -1);
    lua_rawget(L_, table_);
    switch (lua_type(L_, -1)) {
      case LUA_TNIL:
        lua_pop(L_, 1);
        pushView(L_, value);
        lua_rawset(L_, table_);
        break;
      case LUA_TSTRING:  // the second value: a list of both
        lua_createtable(L_, 2, 0);
        lua_insert(L_, -2);
        lua_rawseti(L_, -2, 1);
        pushView(L_, value);
        lua_rawseti(L_, -2, 2);
        lua_rawset(L_, table_);
        break;
      default: {
        int n = static_cast<int>(lua_objlen(L_, -1));
        pushView(L_, value);
        lua_rawseti(L_, -2, n + 1);
        lua_pop(L_, 2);
      }
    }
  }

 private:
  lua_State* L_;
  int table_;
};

// The Lua table of a parameter list, on top of the stack.
void pushParams(lua_State* L, const FlatParams& params) {
  LuaParams t(L);
  for (size_t i = 0; i < params.size(); ++i)
    t.add(params.name(i), params.value(i));
}

void countHook(lua_State* L, lua_Debug*) {
  lua_getfield(L, LUA_REGISTRYINDEX, "zelta.runner");
  auto* impl = static_cast<RuleRunner::Impl*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (impl == nullptr || impl->req == nullptr) return;
  impl->instructions += kHookInterval;
  if (impl->overBudget || impl->instructions > impl->options.maxInstructions ||
      budgetClock() > impl->deadline) {
    impl->overBudget = true;
    luaL_error(L, "rule ran over its budget");
  }
}

// waf.<field>: built on first read and kept in the request's table (the
// first argument) for the rest of the request.
int wafIndex(lua_State* L) {
  auto* impl = implOf(L);
  if (impl->req == nullptr || lua_type(L, 2) != LUA_TSTRING) return 0;
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(2));  // field number
  int field = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (field == 0) return 0;
  const RequestView& req = *impl->req;
  switch (field) {
    case kIp:
      pushView(L, req.ip);
      break;
    case kHost:
      pushView(L, req.host);
      break;
    case kMethod:
      pushView(L, req.method);
      break;
    case kUri:
      pushView(L, req.uri);
      break;
    case kUserAgent:
    case kReferer: {
      const std::string_view* h = findHeader(req, field == kUserAgent ? "user-agent" : "referer");
      if (h == nullptr) return 0;
      pushView(L, *h);
      break;
    }
    case kBody:
      if (req.body.empty()) return 0;
      pushView(L, req.body);
      break;
    case kQueryString:
      pushParams(L, impl->part(kPartQuery));
      ++impl->counters->tablesBuilt;
      break;
    case kForm:
    case kFiles: {
      const FlatParams& form = impl->part(kPartForm);  // also the files
      if (field == kForm) {
        pushParams(L, form);
      } else {
        const auto& files = impl->files;
        lua_createtable(L, static_cast<int>(files.size()), 0);
        for (size_t i = 0; i < files.size(); ++i) {
          lua_createtable(L, 0, 3);
          pushView(L, files[i].name);
          lua_setfield(L, -2, "name");
          pushView(L, files[i].filename);
          lua_setfield(L, -2, "filename");
          pushView(L, files[i].content);
          lua_setfield(L, -2, "content");
          lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
      }
      ++impl->counters->tablesBuilt;
      break;
    }
    case kCookies:
      pushParams(L, impl->part(kPartCookies));
      ++impl->counters->tablesBuilt;
      break;
    case kReqHeaders:
      pushParams(L, impl->part(kPartHeaders));
      ++impl->counters->tablesBuilt;
      break;
    default:
      return 0;
  }
  lua_pushvalue(L, 2);
  lua_pushvalue(L, -2);
  lua_rawset(L, 1);
  impl->fieldsSet |= 1u << field;
  return 1;
}

int readOnly(lua_State* L) {
  return luaL_error(L, "this table is read-only");
}

// The kinds of check the verdict cache tells apart.
enum CheckKind : uint32_t {
  kCheckSqli = 1,
  kCheckRce,
  kCheckPt,
  kCheckXss,
  kCheckJavaClass,
  kCheckRgx,
  kCheckRgxName
};

// A check of `s` through the verdict cache: `check(s)` is called unless `s`
// passed the check of `bit` before, and a pass is remembered. `hashOf()`
// gives the hash of `s` (a walk works it out once for all its checks).
// Returns whether the check took `s` (what it pushed is its business).
template <class Hash, class Check>
bool judgeOnce(RuleRunner::Impl* impl, std::string_view s, int bit, Hash&& hashOf, Check&& check) {
  uint64_t hash = 0;
  if (bit >= 0 && s.size() <= impl->verdicts.maxValue()) {
    hash = hashOf();
    if (impl->verdicts.passed(s, hash, bit)) {
      ++impl->counters->verdictHits;
      return false;
    }
  } else {
    bit = -1;
  }
  if (check(s)) return true;
  impl->verdicts.pass(s, hash, bit);
  return false;
}

template <class Check>
bool judgeOnce(RuleRunner::Impl* impl, std::string_view s, int bit, Check&& check) {
  return judgeOnce(
      impl, s, bit, [&] { return VerdictCache::hashOf(s); }, check);
}

int rgxMatch(lua_State* L) {
  bool ok = false, okPattern = false;
  std::string_view subject = argString(L, 1, &ok);
  std::string_view pattern = argString(L, 2, &okPattern);
  if (!ok || !okPattern) return 0;
  bool okFlags = false;
  std::string_view flags = argString(L, 3, &okFlags);
  auto* impl = implOf(L);
  RegexCache::Prepared prepared = impl->regex.prepareStable(pattern, flags);
  // The same check as a walk's over this pattern with no decoding and no
  // needs, so the two share what they remember.
  int bit = impl->verdicts.bitOf(kCheckRgx, prepared.id() << 1);
  std::optional<std::pair<size_t, size_t>> m;
  judgeOnce(impl, subject, bit, [&](std::string_view x) {
    m = impl->regex.match(prepared, x);
    return m.has_value();
  });
  if (!m) return 0;
  pushView(L, subject.substr(m->first, m->second - m->first));
  return 1;
}

int urlDecode(lua_State* L) {
  bool ok = false;
  std::string_view s = argString(L, 1, &ok);
  if (!ok) return 0;
  std::string buf;
  std::string_view decoded = detect::urlDecode(s, buf);
  // A text with nothing to decode is its own decoding: the rule's string
  // is given back, not copied into a new one.
  if (decoded.data() == s.data()) {
    lua_pushvalue(L, 1);
  } else {
    pushView(L, decoded);
  }
  return 1;
}

int base64Decode(lua_State* L) {
  bool ok = false;
  std::string_view s = argString(L, 1, &ok);
  if (!ok) return 0;
  auto decoded = detect::base64Decode(s);
  if (!decoded) return 0;
  pushView(L, *decoded);
  return 1;
}

int htmlEntityDecode(lua_State* L) {
  bool ok = false;
  std::string_view s = argString(L, 1, &ok);
  if (!ok) return 0;
  pushView(L, detect::htmlEntityDecode(s));
  return 1;
}

int optLevel(lua_State* L, int idx) {
  return lua_type(L, idx) == LUA_TNUMBER ? static_cast<int>(lua_tointeger(L, idx)) : -1;
}

// What a walk over a table judges besides each value itself.
enum class Also { Nothing, Base64 };

// waf.checkXSS(s), waf.checkPT(s): the walks' checks of one value.
template <bool (*Check)(std::string_view), CheckKind Kind>
int checkValue(lua_State* L) {
  bool ok = false;
  std::string_view s = argString(L, 1, &ok);
  auto* impl = implOf(L);
  int bit = impl->verdicts.bitOf(Kind, static_cast<uint64_t>(Also::Nothing));
  lua_pushboolean(L, ok && judgeOnce(impl, s, bit, Check));
  return 1;
}

// waf.checkSQLI(s, level), waf.checkRCE(s, level).
template <bool (*Check)(std::string_view, int), CheckKind Kind>
int checkLevel(lua_State* L) {
  bool ok = false;
  std::string_view s = argString(L, 1, &ok);
  int level = optLevel(L, 2);
  auto* impl = implOf(L);
  int bit = impl->verdicts.bitOf(Kind, static_cast<uint32_t>(level));
  lua_pushboolean(
      L, ok && judgeOnce(impl, s, bit, [&](std::string_view x) { return Check(x, level); }));
  return 1;
}

// waf.plugins.javaClassDetection(s): the class named, or nothing.
int javaClass(lua_State* L) {
  bool ok = false;
  std::string_view s = argString(L, 1, &ok);
  if (!ok) return 0;
  auto* impl = implOf(L);
  std::optional<std::string> cls;
  judgeOnce(impl, s, impl->verdicts.bitOf(kCheckJavaClass, 0), [&](std::string_view x) {
    cls = detect::javaClass(x);
    return cls.has_value();
  });
  if (!cls) return 0;
  pushView(L, *cls);
  return 1;
}

Also alsoOf(lua_State* L, int idx) {
  bool ok = false;
  std::string_view s = argString(L, idx, &ok);
  return ok && s == "base64" ? Also::Base64 : Also::Nothing;
}

// The time backstop inside a walk, where the instruction hook does not run:
// checked every few values, since a value's detector is bounded on its own.
void checkDeadline(lua_State* L, RuleRunner::Impl* impl, int& walked) {
  if (++walked % 16 != 0 || impl->req == nullptr) return;
  if (impl->overBudget || budgetClock() > impl->deadline) {
    impl->overBudget = true;
    luaL_error(L, "rule ran over its budget");
  }
}

// The request's parameter list that a walk names ("form", "queryString",
// "cookies", "reqHeaders"), or null.
const FlatParams* partNamed(RuleRunner::Impl* impl, std::string_view name) {
  if (impl->req == nullptr) return nullptr;
  if (name == "form") return &impl->part(kPartForm);
  if (name == "queryString") return &impl->part(kPartQuery);
  if (name == "cookies") return &impl->part(kPartCookies);
  if (name == "reqHeaders") return &impl->part(kPartHeaders);
  return nullptr;
}

// Calls `walk(params, name)` for each request table named in `names`, one
// name or several separated by spaces, in that order, until it returns
// non-zero (its count of results); then, for several names, pads the results
// with false to `full` after the value's name and adds the table's name, so
// that a rule finds it at a fixed place. Unknown names walk nothing.
//
// `bit` is the walk's check (negative: not remembered) and `side` what it
// judges: a table whose values (or names) all passed that check before is
// passed over whole.
template <class Walk>
int walkNamed(lua_State* L, RuleRunner::Impl* impl, std::string_view names, int full, int bit,
              FlatParams::Side side, Walk&& walk) {
  bool several = names.find(' ') != std::string_view::npos;
  while (!names.empty()) {
    size_t space = names.find(' ');
    std::string_view one = names.substr(0, space);
    names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
    const FlatParams* params = partNamed(impl, one);
    if (params == nullptr || params->size() == 0) continue;
    const FlatParams::Whole* whole =
        bit >= 0 ? params->whole(side, impl->tables.maxValue()) : nullptr;
    if (whole && impl->tables.passed(whole->text, whole->hash, bit)) {
      impl->counters->verdictHits += params->size();
      continue;
    }
    int pushed = walk(*params);
    if (pushed == 0) {
      if (whole) impl->tables.pass(whole->text, whole->hash, bit);
      continue;
    }
    if (several) {
      for (; pushed < full + 1; ++pushed)
        lua_pushboolean(L, 0);
      pushView(L, one);
      ++pushed;
    }
    return pushed;
  }
  return 0;
}

// Walks the values at index 1: a parameter table, walked the way the shipped
// rules did in Lua (its entries in the order pairs gives, a list's values in
// order), or the name of one of the request's, walked in the order received
// without building its table. `test(text)` pushes its results for a value it
// takes and returns their count; the walk then returns the value's name
// before them. Nothing when no value is taken (or there is nothing to walk).
//
// `bit` is the check's bit in the verdict cache (negative: not remembered):
// a request value that passed the check before is not judged again.
//
// `full` is the most results `test` gives; see walkNamed.
template <class Test>
int findValue(lua_State* L, RuleRunner::Impl* impl, int bit, int full, Test&& test) {
  int walked = 0;
  auto taken = [&](std::string_view name, int pushed) {
    pushView(L, name);
    lua_insert(L, -(pushed + 1));
    return pushed + 1;
  };
  if (lua_type(L, 1) == LUA_TSTRING) {
    bool ok = false;
    auto values = [&](const FlatParams& params) {
      for (size_t i = 0; i < params.size(); ++i) {
        int pushed = 0;
        auto hash = [&] { return params.valueHash(i); };
        if (judgeOnce(impl, params.value(i), bit, hash, [&](std::string_view x) {
              checkDeadline(L, impl, walked);
              return (pushed = test(x)) != 0;
            }))
          return taken(params.name(i), pushed);
      }
      return 0;
    };
    return walkNamed(L, impl, argString(L, 1, &ok), full, bit, FlatParams::kValues, values);
  }
  if (!lua_istable(L, 1)) return 0;
  auto visit = [&](int idx) {
    if (lua_type(L, idx) != LUA_TSTRING) return 0;
    checkDeadline(L, impl, walked);
    size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    return test(std::string_view(s, n));
  };
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    int value = lua_gettop(L);
    int pushed = 0;
    if (lua_type(L, value) == LUA_TTABLE) {
      for (int i = 1;; ++i) {
        lua_rawgeti(L, value, i);
        if (lua_isnil(L, -1)) {
          lua_pop(L, 1);
          break;
        }
        int top = lua_gettop(L);
        pushed = visit(top);
        if (pushed > 0) {
          lua_remove(L, top);
          break;
        }
        lua_pop(L, 1);
      }
    } else {
      pushed = visit(value);
    }
    if (pushed > 0) {
      lua_pushvalue(L, value - 1);
      lua_insert(L, -(pushed + 1));
      return pushed + 1;
    }
    lua_pop(L, 1);
  }
  return 0;
}

// Pushes the value judged for a detector that took it, and `true` after it
// when that was the value's decoding.
template <class Check>
int judge(lua_State* L, std::string_view x, Also also, Check&& check) {
  if (check(x)) {
    pushView(L, x);
    return 1;
  }
  if (also == Also::Base64) {
    if (auto decoded = detect::base64Decode(x); decoded && check(*decoded)) {
      pushView(L, *decoded);
      lua_pushboolean(L, 1);
      return 2;
    }
  }
  return 0;
}

// waf.findSQLI(t, level), waf.findRCE(t, level): name, value.
template <bool (*Check)(std::string_view, int), CheckKind Kind>
int findLevel(lua_State* L) {
  int level = optLevel(L, 2);
  auto* impl = implOf(L);
  int bit = impl->verdicts.bitOf(Kind, static_cast<uint32_t>(level));
  return findValue(L, impl, bit, 1, [&](std::string_view x) {
    return judge(L, x, Also::Nothing, [&](std::string_view v) { return Check(v, level); });
  });
}

// waf.findPT(t, also), waf.findXSS(t, also): name, value, and true when the
// value judged was the Base64 decoding of the one sent.
template <bool (*Check)(std::string_view), CheckKind Kind>
int findDecoded(lua_State* L) {
  Also also = alsoOf(L, 2);
  auto* impl = implOf(L);
  int bit = impl->verdicts.bitOf(Kind, static_cast<uint64_t>(also));
  return findValue(L, impl, bit, 2, [&](std::string_view x) { return judge(L, x, also, Check); });
}

// waf.findJavaClass(t): name, value, class.
int findJavaClass(lua_State* L) {
  auto* impl = implOf(L);
  int bit = impl->verdicts.bitOf(kCheckJavaClass, 0);
  return findValue(L, impl, bit, 2, [&](std::string_view x) {
    auto cls = detect::javaClass(x);
    if (!cls) return 0;
    pushView(L, x);
    pushView(L, *cls);
    return 2;
  });
}

// A walk's `needs`: bytes of which a text must hold one before the pattern
// is tried on it, a test far cheaper than a call of the matcher. Empty: every
// text is tried.
class ByteSet {
 public:
  ByteSet(lua_State* L, int idx) {
    bool ok = false;
    text_ = argString(L, idx, &ok);
    for (unsigned char c : text_)
      set_[c >> 6] |= uint64_t{1} << (c & 63);
  }
  // The bytes as given (empty when none were): part of what names the check.
  std::string_view text() const { return text_; }
  bool admits(std::string_view s) const {
    if (text_.empty()) return true;
    for (unsigned char c : s) {
      if (set_[c >> 6] >> (c & 63) & 1) return true;
    }
    return false;
  }

 private:
  // A bit per byte value: small enough to set up on every call of a walk.
  uint64_t set_[4] = {};
  std::string_view text_;
};

// waf.rgxFind(t, pattern, flags, also, needs): name, value, match, and true
// when the value matched was the Base64 decoding of the one sent.
int rgxFind(lua_State* L) {
  bool okPattern = false, okFlags = false;
  std::string_view pattern = argString(L, 2, &okPattern);
  std::string_view flags = argString(L, 3, &okFlags);
  if (!okPattern) return 0;
  Also also = alsoOf(L, 4);
  ByteSet needs(L, 5);
  auto* impl = implOf(L);
  RegexCache& regex = impl->regex;
  RegexCache::Prepared prepared = regex.prepareStable(pattern, flags);
  int bit = impl->verdicts.bitOf(kCheckRgx, prepared.id() << 1 | static_cast<uint64_t>(also),
                                 needs.text());
  auto matchOne = [&](std::string_view x) -> std::optional<std::string_view> {
    if (!needs.admits(x)) return std::nullopt;
    auto m = regex.match(prepared, x);
    if (!m) return std::nullopt;
    return x.substr(m->first, m->second - m->first);
  };
  return findValue(L, impl, bit, 3, [&](std::string_view x) {
    if (auto m = matchOne(x)) {
      pushView(L, x);
      pushView(L, *m);
      return 2;
    }
    if (also == Also::Base64) {
      if (auto decoded = detect::base64Decode(x)) {
        if (auto m = matchOne(*decoded)) {
          pushView(L, *decoded);
          pushView(L, *m);
          lua_pushboolean(L, 1);
          return 3;
        }
      }
    }
    return 0;
  });
}

// waf.rgxFindName(t, pattern, flags, needs): the first name (in the order
// pairs gives) that the pattern matches, and the match.
int rgxFindName(lua_State* L) {
  bool okPattern = false, okFlags = false;
  std::string_view pattern = argString(L, 2, &okPattern);
  std::string_view flags = argString(L, 3, &okFlags);
  ByteSet needs(L, 4);
  auto* impl = implOf(L);
  if (!okPattern) return 0;
  RegexCache::Prepared prepared = impl->regex.prepareStable(pattern, flags);
  int walked = 0;
  if (lua_type(L, 1) == LUA_TSTRING) {
    bool okNames = false;
    int bit = impl->verdicts.bitOf(kCheckRgxName, prepared.id(), needs.text());
    auto names = [&](const FlatParams& params) {
      for (size_t i = 0; i < params.size(); ++i) {
        std::string_view name = params.name(i);
        if (!needs.admits(name)) continue;
        std::optional<std::pair<size_t, size_t>> m;
        auto hash = [&] { return params.nameHash(i); };
        if (judgeOnce(impl, name, bit, hash, [&](std::string_view x) {
              checkDeadline(L, impl, walked);
              return (m = impl->regex.match(prepared, x)).has_value();
            })) {
          pushView(L, name);
          pushView(L, name.substr(m->first, m->second - m->first));
          return 2;
        }
      }
      return 0;
    };
    return walkNamed(L, impl, argString(L, 1, &okNames), 1, bit, FlatParams::kNames, names);
  }
  if (!lua_istable(L, 1)) return 0;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING) continue;
    checkDeadline(L, impl, walked);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string_view name(s, n);
    if (!needs.admits(name)) continue;
    if (auto m = impl->regex.match(prepared, name)) {
      pushView(L, name.substr(m->first, m->second - m->first));
      return 2;
    }
  }
  return 0;
}

int ip2loc(lua_State* L) {
  auto* impl = implOf(L);
  bool ok = false;
  std::string_view ip = argString(L, 1, &ok);
  Location loc;
  if (ok && impl->geoip) loc = impl->geoip->lookup(ip);
  pushView(L, loc.country);
  pushView(L, loc.province);
  pushView(L, loc.city);
  return 3;
}

// waf.checkTurnstile(waf, sitekey, secret, ttl, maxRequests)
int checkTurnstile(lua_State* L) {
  auto* impl = implOf(L);
  bool okKey = false, okSecret = false;
  std::string_view sitekey = argString(L, 2, &okKey);
  std::string_view secret = argString(L, 3, &okSecret);
  const auto& turnstile = impl->options.turnstile;
  if (!turnstile || !okKey || !okSecret || sitekey.empty() || impl->req == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto ttl = static_cast<int64_t>(luaL_optnumber(L, 4, 600));
  auto maxRequests = static_cast<int64_t>(luaL_optnumber(L, 5, 0));
  if (turnstile->admit(sitekey, impl->req->ip)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  turnstile->remember(sitekey, secret, ttl, maxRequests);
  impl->challenge = Challenge::Turnstile;
  impl->sitekey = std::string(sitekey);
  lua_pushliteral(L, "turnstile");
  lua_pushliteral(L, "Turnstile challenge");
  lua_pushboolean(L, 1);
  return 3;
}

// pcall and xpcall that let a budget error through: otherwise a rule could
// catch its own cut-off and loop on.
int safePcall(lua_State* L) {
  auto* impl = implOf(L);
  luaL_checkany(L, 1);
  int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  if (status != 0 && impl->overBudget) return lua_error(L);
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

int safeXpcall(lua_State* L) {
  auto* impl = implOf(L);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_insert(L, 1);  // handler below the function
  int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  if (status != 0 && impl->overBudget) return lua_error(L);
  lua_remove(L, 1);
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

// string.rep with a bound on the result.
int boundedRep(lua_State* L) {
  auto* impl = implOf(L);
  size_t n = 0;
  luaL_checklstring(L, 1, &n);
  lua_Number count = luaL_checknumber(L, 2);
  size_t sepLen = 0;
  if (lua_type(L, 3) == LUA_TSTRING) lua_tolstring(L, 3, &sepLen);
  if (count > 0 && (n + sepLen) * count > static_cast<lua_Number>(impl->options.maxStringBytes))
    return luaL_error(L, "string.rep result too large");
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// __newindex of a rule's globals on its first assignment: from then on the
// table holds a copy of every name itself, without the metatable, so the
// rest of the run sees plain globals (an assigned nil hides a name).
int firstWrite(lua_State* L) {
  auto* impl = implOf(L);
  // Set first: should the copy run out of memory halfway, the table is
  // replaced all the same.
  impl->envWritten = true;
  lua_settop(L, 3);
  lua_rawgeti(L, LUA_REGISTRYINDEX, impl->globalsRef);
  lua_pushnil(L);
  while (lua_next(L, 4) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, 1);
  }
  lua_pop(L, 1);
  lua_pushnil(L);
  lua_setmetatable(L, 1);
  lua_rawset(L, 1);
  return 0;
}

// A read-only view of the table on top of the stack, replacing it.
void makeReadOnly(lua_State* L) {
  lua_newtable(L);           // proxy
  lua_createtable(L, 0, 3);  // its metatable
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, readOnly);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
}

}  // namespace

namespace {

// The Lua state's allocator: the system's, with a cap. Lua never asks to
// shrink a block and be refused, so only growth is checked.
void* boundedAlloc(void* ud, void* ptr, size_t oldSize, size_t newSize) {
  auto* impl = static_cast<RuleRunner::Impl*>(ud);
  size_t before = ptr ? oldSize : 0;
  if (newSize == 0) {
    std::free(ptr);
    impl->memory -= before;
    return nullptr;
  }
  if (impl->capped && newSize > before && impl->memory - before + newSize > impl->options.maxMemory)
    return nullptr;
  void* p = std::realloc(ptr, newSize);
  if (p != nullptr) impl->memory = impl->memory - before + newSize;
  return p;
}

}  // namespace

void RuleRunner::Impl::setup() {
  L = lua_newstate(boundedAlloc, this);
  if (L == nullptr) zelta::log::fatal("rule runner: cannot create a Lua state");
  luaL_openlibs(L);
  lua_pushlightuserdata(L, this);
  lua_setfield(L, LUA_REGISTRYINDEX, "zelta.runner");

  // The string library is also every string's metatable, reachable with
  // method syntax: take out what no rule may use there either.
  lua_getglobal(L, "string");
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  lua_pushlightuserdata(L, this);
  lua_getfield(L, -2, "rep");
  lua_pushcclosure(L, boundedRep, 2);
  lua_setfield(L, -2, "rep");
  lua_pop(L, 1);

  // The names a rule may use: each run starts with a copy of this table.
  lua_newtable(L);
  for (const char* name : kSafeGlobals) {
    lua_getglobal(L, name);
    lua_setfield(L, -2, name);
  }
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, safePcall, 1);
  lua_setfield(L, -2, "pcall");
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, safeXpcall, 1);
  lua_setfield(L, -2, "xpcall");
  for (const char* lib : {"string", "table", "math"}) {
    lua_getglobal(L, lib);
    makeReadOnly(L);
    lua_setfield(L, -2, lib);
  }

  // waf: an empty read-only table whose reads fall through to the request's
  // table (see inspect), a copy of these helpers that gathers the fields.
  lua_newtable(L);  // helpers
  const std::pair<const char*, lua_CFunction> helpers[] = {
      {"rgxMatch", rgxMatch},
      {"urlDecode", urlDecode},
      {"base64Decode", base64Decode},
      {"htmlEntityDecode", htmlEntityDecode},
      {"ip2loc", ip2loc},
      {"checkSQLI", checkLevel<detect::checkSqli, kCheckSqli>},
      {"checkRCE", checkLevel<detect::checkRce, kCheckRce>},
      {"checkXSS", checkValue<detect::checkXss, kCheckXss>},
      {"checkPT", checkValue<detect::checkPathTraversal, kCheckPt>},
      {"checkTurnstile", checkTurnstile},
      {"findSQLI", findLevel<detect::checkSqli, kCheckSqli>},
      {"findRCE", findLevel<detect::checkRce, kCheckRce>},
      {"findXSS", findDecoded<detect::checkXss, kCheckXss>},
      {"findPT", findDecoded<detect::checkPathTraversal, kCheckPt>},
      {"findJavaClass", findJavaClass},
      {"rgxFind", rgxFind},
      {"rgxFindName", rgxFindName},
  };
  for (const auto& [name, fn] : helpers) {
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
  }
  lua_newtable(L);
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, javaClass, 1);
  lua_setfield(L, -2, "javaClassDetection");
  makeReadOnly(L);
  lua_setfield(L, -2, "plugins");
  // Its metatable builds a field on first read; outside a request it has
  // none to give.
  lua_createtable(L, 0, 1);
  lua_pushlightuserdata(L, this);
  lua_createtable(L, 0, static_cast<int>(std::size(kFields)));
  for (const auto& [name, id] : kFields) {
    lua_pushinteger(L, id);
    lua_setfield(L, -2, name);
  }
  lua_pushcclosure(L, wafIndex, 2);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  helpersRef = luaL_ref(L, LUA_REGISTRYINDEX);

  lua_newtable(L);           // waf
  lua_createtable(L, 0, 3);  // its metatable
  lua_rawgeti(L, LUA_REGISTRYINDEX, helpersRef);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, readOnly);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  wafRef = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_setfield(L, -2, "waf");
  globalsRef = luaL_ref(L, LUA_REGISTRYINDEX);

  lua_createtable(L, 0, 2);  // metatable of a rule's globals
  lua_rawgeti(L, LUA_REGISTRYINDEX, globalsRef);
  lua_setfield(L, -2, "__index");
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, firstWrite, 1);
  lua_setfield(L, -2, "__newindex");
  envMetaRef = luaL_ref(L, LUA_REGISTRYINDEX);

  lua_sethook(L, countHook, LUA_MASKCOUNT, kHookInterval);
}

// The request's parameter list, parsed on first use.
const FlatParams& RuleRunner::Impl::part(Part p) {
  if (!parsed[p]) {
    parsed[p] = true;
    FlatParams& out = parts[p];
    switch (p) {
      case kPartQuery:
        parseQuery(req->uri, out);
        break;
      case kPartForm:
        parseForm(*req, out, files);
        break;
      case kPartCookies:
        parseCookies(*req, out);
        break;
      default:
        parseHeaders(*req, out);
    }
  }
  return parts[p];
}

void RuleRunner::Impl::dropFields() {
  if (fieldsSet == 0) return;
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, helpersRef);
  for (const auto& [name, id] : kFields) {
    if ((fieldsSet & 1u << id) == 0) continue;
    lua_pushstring(L, name);
    lua_pushnil(L);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
  fieldsSet = 0;
}

// Pushes fresh globals for a rule: empty, reading the shared names.
void RuleRunner::Impl::pushEnv() {
  lua_newtable(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, envMetaRef);
  lua_setmetatable(L, -2);
}

void RuleRunner::Impl::resetCompiled(uint64_t v) {
  version = v;
  logged.clear();
  verdicts.clear();
  tables.clear();
  planIds.clear();
  plan.clear();
  for (const auto& [id, ref] : compiled)
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
  compiled.clear();
  lua_gc(L, LUA_GCCOLLECT, 0);
}

void RuleRunner::Impl::logOnce(int64_t id, const std::string& text) {
  if (!logged.insert(id).second) return;
  // Every I/O thread has a runner of its own; the log names a rule once per
  // rule set for the whole process.
  static std::mutex mu;
  static uint64_t seenVersion = 0;
  static std::unordered_set<int64_t> seen;
  {
    std::lock_guard lk(mu);
    if (seenVersion != version) {
      seenVersion = version;
      seen.clear();
    }
    if (!seen.insert(id).second) return;
  }
  zelta::log::info("{}", text);
}

// The registry reference of the rule's compiled chunk, compiling it on first
// use in this set; LUA_REFNIL when it does not compile.
int RuleRunner::Impl::compile(const RuleSource& rule) {
  if (auto it = compiled.find(rule.id); it != compiled.end()) return it->second;
  std::string chunkName = "=rule " + std::to_string(rule.id);
  if (loadTextChunk(L, rule.content, chunkName.c_str()) != 0) {
    logOnce(rule.id, fmt::format("rule {} ({}) does not compile: {}", rule.id, rule.name,
                                 lua_tostring(L, -1)));
    lua_pop(L, 1);
    return compiled[rule.id] = LUA_REFNIL;
  }
  // The JIT does not run hooks inside compiled traces, so a loop it compiled
  // would escape the budget: rule code runs in the interpreter.
  luaJIT_setmode(L, -1, LUAJIT_MODE_ALLFUNC | LUAJIT_MODE_OFF);
  pushEnv();
  lua_setfenv(L, -2);
  return compiled[rule.id] = luaL_ref(L, LUA_REGISTRYINDEX);
}

RuleRunner::RuleRunner(RunnerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->counters = &counters_;
  impl_->geoip = impl_->options.geoip ? impl_->options.geoip : std::make_shared<GeoIp>("");
  impl_->setup();
}

RuleRunner::~RuleRunner() {
  if (impl_->L) lua_close(impl_->L);
}

void RuleRunner::setGeoIp(std::shared_ptr<const GeoIp> geoip) {
  impl_->geoip = geoip ? std::move(geoip) : std::make_shared<GeoIp>("");
}

Verdict RuleRunner::inspect(const RuleSet& rules, const std::vector<int64_t>& ruleIds,
                            const RequestView& req) {
  Verdict verdict;
  Impl& im = *impl_;
  lua_State* L = im.L;
  if (im.version != rules.version()) im.resetCompiled(rules.version());
  im.dropFields();  // none, unless the last request ended without its clean-up
  im.req = &req;

  if (ruleIds != im.planIds) {
    im.plan.clear();
    for (int64_t id : ruleIds) {
      const RuleSource* rule = rules.find(id);
      if (rule == nullptr) continue;
      if (int ref = im.compile(*rule); ref != LUA_REFNIL) im.plan.emplace_back(rule, ref);
    }
    im.planIds = ruleIds;
  }

  for (const auto& [rule, ref] : im.plan) {
    const int64_t id = rule->id;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushvalue(L, -1);  // kept to give it fresh globals if this run assigns one
    lua_rawgeti(L, LUA_REGISTRYINDEX, im.wafRef);
    im.envWritten = false;
    im.instructions = 0;
    im.overBudget = false;
    im.deadline = budgetClock() + im.options.maxTime;
    im.challenge = Challenge::None;
    ++counters_.runs;
    im.capped = true;
    int status = lua_pcall(L, 1, 3, 0);
    im.capped = false;
    if (im.envWritten) {
      im.pushEnv();
      lua_setfenv(L, status != 0 ? -3 : -5);
    }
    if (status != 0) {
      if (im.overBudget) {
        ++counters_.overBudget;
        im.logOnce(id,
                   fmt::format("rule {} ({}) ran over its budget and was cut off", id, rule->name));
      } else {
        ++counters_.errors;
        const char* msg = lua_tostring(L, -1);
        im.logOnce(id, fmt::format("rule {} ({}) failed: {}", id, rule->name,
                                   msg ? msg : "error without a message"));
      }
      lua_settop(L, 0);
      if (im.memory > im.options.maxMemory / 2) lua_gc(L, LUA_GCCOLLECT, 0);
      continue;
    }
    bool block = lua_toboolean(L, -1) != 0;
    if (block) {
      verdict.block = true;
      verdict.ruleId = id;
      verdict.ruleName = rule->name;
      for (int i : {-3, -2}) {
        size_t n = 0;
        const char* s = lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER
                            ? lua_tolstring(L, i, &n)
                            : nullptr;
        (i == -3 ? verdict.match : verdict.detail) = s ? std::string(s, n) : std::string();
      }
      verdict.challenge = im.challenge;
      if (im.challenge != Challenge::None) verdict.sitekey = im.sitekey;
      if (verdict.challenge == Challenge::None && lua_type(L, -1) == LUA_TSTRING) {
        size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        if (std::string_view(s, n) == "challenge") verdict.challenge = Challenge::Captcha;
      }
    }
    lua_settop(L, 0);
    if (block) break;
  }
  im.req = nullptr;
  for (int p = 0; p < kParts; ++p) {
    im.parts[p].clear();
    im.parsed[p] = false;
  }
  im.files.clear();
  // LuaJIT does not collect before failing an allocation: leave room for
  // the next request when a rule left much garbage behind.
  if (im.memory > im.options.maxMemory / 2) lua_gc(L, LUA_GCCOLLECT, 0);
  im.dropFields();  // the request's fields and tables go with it
  return verdict;
}

}  // namespace zelta::engine
