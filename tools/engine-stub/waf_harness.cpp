/*
 * Runs a Lua script against one sample request in a Lua state of its own and turns what the script
 * returns into an Outcome. runRule compiles the script, has pushContext build the `waf` table from
 * the request, the C functions and the Lua walks, then calls the script with that table. The C
 * functions share a State pointer, bound to them as a closure upvalue, through which detectors
 * read the request and log their calls. The set and push helpers write into the table on top of
 * the Lua stack, so a nested table must be filled and stored before its parent gets further
 * fields.
 */
#include "waf_harness.h"

// Must come before pcre2.h: it makes the unsuffixed pcre2_* names mean the 8-bit library, where
// one code unit is one byte.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace zelta::harness {
namespace {

// Borrowed pointers only. Lua holds the State as light userdata, which it neither copies nor
// frees, so the State must live as long as scripts can call the closures.
struct State {
  const Request* req;
  std::vector<DetectorCall>* calls;
};

// Works only inside closures made by pushFunction, which puts the State in upvalue 1.
State* stateOf(lua_State* L) {
  return static_cast<State*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// waf.rgxMatch(subject, pattern, flags) -> whole match or nil
int rgxMatch(lua_State* L) {
  // The strict type test also turns numbers away, which lua_tolstring would otherwise convert, so
  // a script may pass an absent field and simply get nil.
  if (lua_type(L, 1) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  size_t subjectLen = 0, patternLen = 0;
  const char* subject = lua_tolstring(L, 1, &subjectLen);
  const char* pattern = luaL_checklstring(L, 2, &patternLen);
  const char* flags = luaL_optstring(L, 3, "");
  // Subjects may be any bytes (bodies, uploads): match them as bytes.
  uint32_t options = 0;
  // Letters other than these four are ignored. No UTF option is set, so a dot matches one byte,
  // not one character.
  for (const char* f = flags; *f; ++f) {
    if (*f == 'i') options |= PCRE2_CASELESS;
    if (*f == 's') options |= PCRE2_DOTALL;
    if (*f == 'x') options |= PCRE2_EXTENDED;
    if (*f == 'm') options |= PCRE2_MULTILINE;
  }
  int err = 0;
  PCRE2_SIZE errOffset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), patternLen, options, &err,
                                 &errOffset, nullptr);
  if (!re) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    // luaL_error does not return. Nothing needs freeing here because compilation gave no code
    // object.
    return luaL_error(L, "rgxMatch: bad pattern at %d: %s", static_cast<int>(errOffset),
                      reinterpret_cast<const char*>(msg));
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), subjectLen, 0, 0, md, nullptr);
  // The match data is sized from the pattern, so a match gives a positive count. Negative codes
  // cover both no match and matching errors, and both become nil.
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // Lua copies the bytes, so this must run before the match data that owns the offsets is freed.
    // For "union" in "a=union" the offsets are 2 and 7, and five bytes are pushed.
    lua_pushlstring(L, subject + ov[0], ov[1] - ov[0]);
  } else {
    lua_pushnil(L);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int urlDecode(lua_State* L) {
  size_t n = 0;
  // The argument is checked before any std::string exists, since a Lua error may leave by longjmp
  // and skip destructors.
  const char* s = luaL_checklstring(L, 1, &n);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Both digits must lie inside the string, otherwise the percent sign is kept as it is.
    // Decoding is a single pass: "%2541+x" becomes "%41 x".
    if (s[i] == '%' && i + 2 < n && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

int base64Decode(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < n && s[i] != '='; ++i) {
    size_t v = alphabet.find(s[i]);
    if (v == std::string::npos) {
      lua_pushnil(L);
      return 1;
    }
    // Each character adds six bits, and a byte is taken off the top once eight are waiting. "TWE="
    // gives 19, 22, 4: after 12 bits "M" comes out and 4 remain, after the next six "a" comes out
    // and the last 2 are dropped. Older bits shifted out of the unsigned buffer have already been
    // used.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  // Once padding starts, only more padding may follow.
  for (; i < n; ++i) {
    if (s[i] != '=') {
      lua_pushnil(L);
      return 1;
    }
  }
  // Empty input and lengths that are not a multiple of four count as not Base64, so unpadded text
  // yields nil.
  if (n == 0 || n % 4 != 0) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

// The caller keeps cp at or below 0x10ffff, the most that four bytes need to hold here. For
// example, 0xe9 takes the two-byte branch and becomes c3 a9.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

int htmlEntityDecode(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  static const std::pair<const char*, const char*> named[] = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
  std::string in(s, n), out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    size_t semi = in.find(';', i);
    // At most 11 characters may stand between the ampersand and the semicolon; beyond that the
    // ampersand is ordinary text.
    if (semi == std::string::npos || semi - i > 12) {
      out += in[i];
      continue;
    }
    std::string ref = in.substr(i + 1, semi - i - 1);
    bool done = false;
    if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits = ref.substr(hex ? 2 : 1);
      char* end = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The whole of digits must be consumed, so "&#12z;" stays as written, while "&#x3c;" parses
      // as 60 and gives "<".
      if (!digits.empty() && *end == '\0' && cp <= 0x10ffff) {
        appendUtf8(out, cp);
        done = true;
      }
    } else {
      for (const auto& [name, text] : named)
        if (ref == name) {
          out += text;
          done = true;
        }
    }
    if (done) {
      // The loop's increment then steps past the semicolon. Decoded text is not scanned again, so
      // "&amp;lt;" becomes "&lt;" and not "<".
      i = semi;
    } else {
      out += in[i];
    }
  }
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

int ip2loc(lua_State* L) {
  const Request& r = *stateOf(L)->req;
  lua_pushstring(L, r.country.c_str());
  lua_pushstring(L, r.province.c_str());
  lua_pushstring(L, r.city.c_str());
  return 3;
}

// Stand-in detector: reports the values the test listed for it.
int detector(lua_State* L) {
  State* st = stateOf(L);
  const char* name = lua_tostring(L, lua_upvalueindex(2));
  size_t n = 0;
  const char* v = luaL_checklstring(L, 1, &n);
  DetectorCall call{name, std::string(v, n),
                    lua_isnumber(L, 2) ? static_cast<int>(lua_tointeger(L, 2)) : -1};
  // Logged before the answer is worked out, so a test also sees values that were judged harmless.
  st->calls->push_back(call);
  auto it = st->req->detectorHits.find(name);
  lua_pushboolean(L, it != st->req->detectorHits.end() && it->second.count(call.value) > 0);
  return 1;
}

int javaClassDetection(lua_State* L) {
  size_t n = 0;
  const char* v = luaL_checklstring(L, 1, &n);
  std::string value(v, n);
  for (const char* cls : {"java.lang.Runtime", "java.lang.ProcessBuilder",
                          "javax.naming.InitialContext", "javax.script.ScriptEngineManager",
                          "org.apache.commons.collections.functors.InvokerTransformer"}) {
    // A case-sensitive search anywhere in the value; with several classes present, the first in
    // the list above is returned.
    if (value.find(cls) != std::string::npos) {
      lua_pushstring(L, cls);
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

// Returns the match, detail and true that runRule takes as a block, whatever the arguments.
int checkTurnstile(lua_State* L) {
  lua_pushstring(L, "turnstile");
  lua_pushstring(L, "Turnstile challenge");
  lua_pushboolean(L, 1);
  return 3;
}

void setString(lua_State* L, const char* field, const std::string& v) {
  lua_pushlstring(L, v.data(), v.size());
  lua_setfield(L, -2, field);
}

void setOptional(lua_State* L, const char* field, const std::optional<std::string>& v) {
  // An absent value leaves the field nil, which a script can tell apart from an empty string.
  if (v) setString(L, field, *v);
}

void pushValues(lua_State* L, const std::vector<std::string>& values) {
  // A single value becomes a plain string; several become a list counted from 1, and none becomes
  // an empty table.
  if (values.size() == 1) {
    lua_pushlstring(L, values[0].data(), values[0].size());
    return;
  }
  lua_createtable(L, static_cast<int>(values.size()), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    lua_pushlstring(L, values[i].data(), values[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

void setParams(lua_State* L, const char* field,
               const std::vector<std::pair<std::string, std::vector<std::string>>>& params) {
  lua_newtable(L);
  for (const auto& [name, values] : params) {
    pushValues(L, values);
    // A name that occurs twice in params keeps only its last entry.
    lua_setfield(L, -2, name.c_str());
  }
  lua_setfield(L, -2, field);
}

void pushFunction(lua_State* L, State* st, const char* field, lua_CFunction f,
                  const char* extra = nullptr) {
  // Upvalues are numbered in push order: the State first, then the optional name that detector
  // reads as upvalue 2.
  lua_pushlightuserdata(L, st);
  if (extra) {
    lua_pushstring(L, extra);
    lua_pushcclosure(L, f, 2);
  } else {
    lua_pushcclosure(L, f, 1);
  }
  lua_setfield(L, -2, field);
}

// The table walks of the interface (waf.findSQLI, waf.rgxFind, ...) as the
// engine defines them, written over the helpers above so that the stand-in
// detectors see every value they judge.
const char kWalks[] = R"lua(
local waf = ...
local parts = { form = true, queryString = true, cookies = true, reqHeaders = true }
-- Several names separated by spaces: each table in turn; a value found there
-- has its results padded with false to `full` and the table's name after.
local function several(t, full, walkOne)
  if type(t) ~= "string" or not t:find(" ", 1, true) then return walkOne(t) end
  for part in t:gmatch("%S+") do
    local r = { walkOne(part) }
    if r[1] ~= nil then
      for i = #r + 1, full + 1 do r[i] = false end
      r[full + 2] = part
      return unpack(r, 1, full + 2)
    end
  end
end
local function walk(t, test, full)
  return several(t, full, function(t)
    if parts[t] then t = waf[t] end
    if type(t) ~= "table" then return end
    for name, v in pairs(t) do
      if type(v) ~= "table" then v = { v } end
      for _, x in ipairs(v) do
        if type(x) == "string" then
          local r = { test(x) }
          if r[1] ~= nil then return name, unpack(r) end
        end
      end
    end
  end)
end
local function judge(check, also)
  return function(x)
    if check(x) then return x end
    local d = also == "base64" and waf.base64Decode(x)
    if d and check(d) then return d, true end
  end
end
function waf.findSQLI(t, level) return walk(t, judge(function(x) return waf.checkSQLI(x, level) end), 1) end
function waf.findRCE(t, level) return walk(t, judge(function(x) return waf.checkRCE(x, level) end), 1) end
function waf.findPT(t, also) return walk(t, judge(waf.checkPT, also), 2) end
function waf.findXSS(t, also) return walk(t, judge(waf.checkXSS, also), 2) end
function waf.findJavaClass(t)
  return walk(t, function(x)
    local cls = waf.plugins.javaClassDetection(x)
    if cls then return x, cls end
  end, 2)
end
local function admits(x, needs)
  if needs == nil or needs == "" then return true end
  for i = 1, #needs do
    if x:find(needs:sub(i, i), 1, true) then return true end
  end
  return false
end
local function rgx(x, pattern, flags, needs)
  return admits(x, needs) and waf.rgxMatch(x, pattern, flags)
end
function waf.rgxFind(t, pattern, flags, also, needs)
  return walk(t, function(x)
    local m = rgx(x, pattern, flags, needs)
    if m then return x, m end
    local d = also == "base64" and waf.base64Decode(x)
    m = d and rgx(d, pattern, flags, needs)
    if m then return d, m, true end
  end, 3)
end
function waf.rgxFindName(t, pattern, flags, needs)
  return several(t, 1, function(t)
    if parts[t] then t = waf[t] end
    if type(t) ~= "table" then return end
    for name in pairs(t) do
      local m = type(name) == "string" and rgx(name, pattern, flags, needs)
      if m then return name, m end
    end
  end)
end
)lua";

void pushContext(lua_State* L, State* st) {
  const Request& r = *st->req;
  lua_newtable(L);
  setString(L, "ip", r.ip);
  setString(L, "host", r.host);
  setString(L, "method", r.method);
  setString(L, "uri", r.uri);
  setOptional(L, "userAgent", r.userAgent);
  setOptional(L, "referer", r.referer);
  setOptional(L, "body", r.body);
  setParams(L, "queryString", r.query);
  setParams(L, "form", r.form);
  setParams(L, "reqHeaders", r.headers);
  lua_newtable(L);
  for (const auto& [name, value] : r.cookies) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, name.c_str());
  }
  lua_setfield(L, -2, "cookies");
  lua_newtable(L);
  for (size_t i = 0; i < r.files.size(); ++i) {
    lua_newtable(L);
    setString(L, "name", r.files[i].name);
    setString(L, "filename", r.files[i].filename);
    setString(L, "content", r.files[i].content);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  lua_setfield(L, -2, "files");

  pushFunction(L, st, "rgxMatch", rgxMatch);
  pushFunction(L, st, "urlDecode", urlDecode);
  pushFunction(L, st, "base64Decode", base64Decode);
  pushFunction(L, st, "htmlEntityDecode", htmlEntityDecode);
  pushFunction(L, st, "ip2loc", ip2loc);
  pushFunction(L, st, "checkTurnstile", checkTurnstile);
  // One C function serves all four; the bound name tells them apart in the call log and is the key
  // into detectorHits.
  for (const char* d : {"checkSQLI", "checkRCE", "checkPT", "checkXSS"})
    pushFunction(L, st, d, detector, d);
  lua_newtable(L);
  pushFunction(L, st, "javaClassDetection", javaClassDetection);
  lua_setfield(L, -2, "plugins");
  // The chunk receives the table as `...` and adds the find functions to it. With several table
  // names, findXSS("form cookies") hitting cookie "id" returns "id", the value, false, "cookies":
  // the false fills the unused Base64 slot so the table name keeps its position. Tables are walked
  // with pairs, so which of several hits comes first is not fixed. The walks call a global
  // `unpack`, as Lua 5.1 and LuaJIT provide.
  if (luaL_loadbuffer(L, kWalks, sizeof kWalks - 1, "walks") != 0) lua_error(L);
  lua_pushvalue(L, -2);
  lua_call(L, 1, 0);
}

}  // namespace

Outcome runRule(const std::string& script, const Request& req) {
  Outcome out;
  // Calls go straight into the outcome, so those made before a script fails are still reported.
  State st{&req, &out.calls};
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadbuffer(L, script.data(), script.size(), "rule") != 0) {
    // The message belongs to the Lua state, so it is copied before lua_close.
    out.error = lua_tostring(L, -1);
    lua_close(L);
    return out;
  }
  pushContext(L, &st);
  // The copy becomes the global; the original stays above the compiled chunk as its argument, so a
  // script can use either `waf` or `...`.
  lua_pushvalue(L, -1);
  lua_setglobal(L, "waf");
  if (lua_pcall(L, 1, LUA_MULTRET, 0) != 0) {
    out.error = lua_tostring(L, -1);
    lua_close(L);
    return out;
  }
  // lua_pcall has removed the chunk and its argument, so the stack holds just the results,
  // starting at index 1.
  int n = lua_gettop(L);
  if (n >= 1 && lua_toboolean(L, 1)) {
    // Returning nothing, nil or false is a pass. Returning only "x", "y" gives n = 2, which is
    // reported as an error and leaves blocked false.
    if (n < 3 || !lua_toboolean(L, 3)) {
      out.error = "a blocking rule returns a match, a detail and true";
    } else {
      out.blocked = true;
      size_t len = 0;
      const char* m = lua_tolstring(L, 1, &len);
      // A match that is neither string nor number, such as true, yields a null pointer and is
      // stored as empty text.
      out.match = m ? std::string(m, len) : "";
      const char* d = lua_tolstring(L, 2, &len);
      out.detail = d ? std::string(d, len) : "";
    }
  }
  lua_close(L);
  return out;
}

}  // namespace zelta::harness
