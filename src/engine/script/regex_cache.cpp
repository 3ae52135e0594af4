/*
 * Compiles rule patterns with PCRE2 and runs them against subjects, keeping the compiled code for
 * the next use. prepare() turns a pattern and its flag letters into a Prepared, which match() then
 * runs. Compiled code lives in codes_, keyed by options and text; byAddress_ is a shortcut in
 * front of it for patterns whose text stays in place. A Prepared only borrows its code, which is
 * freed when a full cache starts over. The key buffer and match data are shared between calls, so
 * one instance serves one call at a time.
 */
#include "engine/script/regex_cache.h"

#include <cstring>

// Must come before pcre2.h: it makes the unsuffixed names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/log.h"

namespace zelta::engine {
namespace {

std::string pcreMessage(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

// Unknown letters are ignored, and order and repeats do not matter: "si" and "iss" give the same
// options and so the same cache entry.
uint32_t compileOptions(std::string_view flags) {
  uint32_t options = 0;
  for (char f : flags) {
    if (f == 'i') options |= PCRE2_CASELESS;
    if (f == 's') options |= PCRE2_DOTALL;
    if (f == 'x') options |= PCRE2_EXTENDED;
    if (f == 'm') options |= PCRE2_MULTILINE;
  }
  return options;
}

// The address with the four options in the bits below it.
uintptr_t addressKey(const void* address, uint32_t options) {
  uintptr_t bits = ((options & PCRE2_CASELESS) ? 1 : 0) | ((options & PCRE2_DOTALL) ? 2 : 0) |
                   ((options & PCRE2_EXTENDED) ? 4 : 0) | ((options & PCRE2_MULTILINE) ? 8 : 0);
  // Address 0x1000 with 'i' and 'm' gives 0x10009. The shift drops the top four address bits and a
  // buffer can be reused, so prepare() also compares the text.
  return (reinterpret_cast<uintptr_t>(address) << 4) | bits;
}

}  // namespace

RegexCache::RegexCache() {
  // Only the whole match is reported: one pair of offsets is enough.
  matchData_ = pcre2_match_data_create(1, nullptr);
  auto* ctx = pcre2_match_context_create(nullptr);
  // A pattern that backtracks too much ends with an error instead of holding the thread; match()
  // reports that as no match.
  pcre2_set_match_limit(ctx, kMatchLimit);
  pcre2_set_depth_limit(ctx, kDepthLimit);
  matchContext_ = ctx;
}

RegexCache::~RegexCache() {
  // Only codes_ owns compiled code; the copies in byAddress_ are not freed. Failed patterns hold
  // null, which pcre2_code_free accepts.
  for (auto& [k, c] : codes_)
    pcre2_code_free(static_cast<pcre2_code*>(c.code));
  pcre2_match_data_free(static_cast<pcre2_match_data*>(matchData_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(matchContext_));
}

void RegexCache::logOnce(const std::string& key, const std::string& text) {
  if (logged_.size() >= kMaxPatterns) logged_.clear();
  if (logged_.insert(key).second) zelta::log::info("{}", text);
}

const RegexCache::Compiled& RegexCache::find(std::string_view pattern, uint32_t options,
                                             const std::string** key) {
  // The options come first at a fixed width, so "abc" makes a key of 4 + 3 bytes and no two pairs
  // share one.
  key_.assign(reinterpret_cast<const char*>(&options), sizeof options);
  key_.append(pattern);
  if (auto it = codes_.find(key_); it != codes_.end()) {
    *key = &it->first;
    return it->second;
  }
  if (codes_.size() >= kMaxPatterns) {
    // Rules use a few fixed patterns; a full cache means generated ones, so
    // starting over costs little.
    for (auto& [k, c] : codes_)
      pcre2_code_free(static_cast<pcre2_code*>(c.code));
    codes_.clear();
    // Its entries point at keys inside codes_, so both must be emptied together.
    byAddress_.clear();
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  Compiled c;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &err, &offset, nullptr);
  if (code == nullptr) {
    logOnce(key_, fmt::format("rule pattern {} does not compile at offset {}: {}",
                              zelta::log::quote(pattern), offset, pcreMessage(err)));
  } else {
    // Without the JIT (an unsupported CPU) the interpreter gives the same results.
    c.jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  }
  // A failed compile is stored too, as null, so a bad pattern is not compiled again at each use.
  c.code = code;
  c.id = ++nextId_;
  auto it = codes_.emplace(key_, c).first;
  *key = &it->first;
  return it->second;
}

RegexCache::Prepared RegexCache::prepare(std::string_view pattern, std::string_view flags,
                                         bool stable) {
  Prepared p;
  p.options = compileOptions(flags);
  p.pattern = pattern;
  Compiled compiled;
  const std::string* key = nullptr;
  if (!stable) {
    compiled = find(pattern, p.options, &key);
  } else {
    uintptr_t k = addressKey(pattern.data(), p.options);
    auto it = byAddress_.find(k);
    // The size check keeps memcmp within the stored key; the options are already part of k.
    if (it != byAddress_.end() && it->second.key->size() == sizeof p.options + pattern.size() &&
        std::memcmp(it->second.key->data() + sizeof p.options, pattern.data(), pattern.size()) ==
            0) {
      compiled = it->second.compiled;
    } else {
      compiled = find(pattern, p.options, &key);  // may start the cache over
      // Addresses of patterns long gone pile up where rules build patterns.
      if (byAddress_.size() >= 4 * kMaxPatterns) byAddress_.clear();
      // Replaces the entry if other text was at this address before.
      byAddress_[k] = ByAddress{key, compiled};
    }
  }
  p.code = compiled.code;
  p.jit = compiled.jit;
  p.id_ = compiled.id;
  return p;
}

std::optional<std::pair<size_t, size_t>> RegexCache::match(const Prepared& p,
                                                           std::string_view subject) {
  auto* code = static_cast<pcre2_code*>(p.code);
  if (code == nullptr) return std::nullopt;
  auto* md = static_cast<pcre2_match_data*>(matchData_);
  auto* ctx = static_cast<pcre2_match_context*>(matchContext_);
  auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = p.jit ? pcre2_jit_match(code, s, subject.size(), 0, 0, md, ctx)
                 : pcre2_match(code, s, subject.size(), 0, 0, md, ctx);
  // Zero is a match too: the pattern has groups that do not fit the single offset pair. "b+" in
  // "abbc" gives 1 and 3, the end being exclusive.
  if (rc >= 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1]));
  }
  if (rc != PCRE2_ERROR_NOMATCH) {
    std::string key(reinterpret_cast<const char*>(&p.options), sizeof p.options);
    key.append(p.pattern);
    logOnce(key, fmt::format("rule pattern {} stopped without result: {}",
                             zelta::log::quote(p.pattern), pcreMessage(rc)));
  }
  return std::nullopt;
}

}  // namespace zelta::engine
