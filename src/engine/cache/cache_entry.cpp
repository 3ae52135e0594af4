/*
 * Turns an entry into the bytes of its cache file and back, and estimates its size in memory. A
 * file holds the magic, the head's length, the head, the body's length, the body and a checksum of
 * all before it. entryHeadLength() tells how much to read, decodeEntryHead() then indexes a file
 * without its body, and decodeEntryFile() checks and rebuilds the whole entry.
 */
#include "engine/cache/cache_entry.h"

#include <cstring>

namespace zelta::engine {

namespace {

constexpr std::string_view kMagic = "ZCE1";
// Heads beyond this are not ours: the key and headers of a cached answer are
// bounded by the proxy's header limit.
constexpr uint32_t kMaxHead = 1 << 20;

// The 64-bit FNV-1a hash, which finds accidental damage; the product wraps modulo 2^64.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Low byte first whatever the machine's own order: 258 becomes 02 01 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putStr(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Cuts off fractions of a millisecond, so a time read back can be slightly earlier.
int64_t millis(CacheEntry::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
CacheEntry::Time fromMillis(int64_t ms) {
  return CacheEntry::Time(
      std::chrono::duration_cast<CacheEntry::Time::duration>(std::chrono::milliseconds(ms)));
}

// Reads fixed-width numbers and length-prefixed texts, failing (ok = false)
// on the first read past the end.
struct Reader {
  std::string_view s;
  bool ok = true;
  // Takes at most 8 bytes. A failure leaves `ok` false for good, so callers may read several
  // fields and check once.
  uint64_t num(int bytes) {
    if (s.size() < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= uint64_t(static_cast<unsigned char>(s[i])) << (8 * i);
    s.remove_prefix(bytes);
    return v;
  }
  std::string str() {
    uint64_t n = num(4);
    // Checked before the copy, so a damaged length cannot cause a huge allocation.
    if (!ok || n > s.size()) {
      ok = false;
      return {};
    }
    std::string out(s.substr(0, n));
    s.remove_prefix(n);
    return out;
  }
};

// Field order and widths must match decodeHead().
std::string encodeHead(const CacheEntry& e) {
  std::string h;
  putStr(h, e.key);
  putU64(h, static_cast<uint64_t>(millis(e.storedAt)));
  putU64(h, static_cast<uint64_t>(millis(e.expiresAt)));
  putU32(h, static_cast<uint32_t>(e.status));
  putU32(h, static_cast<uint32_t>(e.vary.size()));
  for (const auto& v : e.vary)
    putStr(h, v);
  putU32(h, static_cast<uint32_t>(e.headers.size()));
  for (const auto& [n, v] : e.headers) {
    putStr(h, n);
    putStr(h, v);
  }
  return h;
}

// The head's fields into `e` (no body); false when malformed.
bool decodeHead(std::string_view head, CacheEntry& e) {
  Reader r{head};
  e.key = r.str();
  e.storedAt = fromMillis(static_cast<int64_t>(r.num(8)));
  e.expiresAt = fromMillis(static_cast<int64_t>(r.num(8)));
  e.status = static_cast<int>(r.num(4));
  uint64_t nv = r.num(4);
  // The count comes from the file; testing `ok` ends the loop as soon as the bytes run out.
  for (uint64_t i = 0; r.ok && i < nv; ++i)
    e.vary.push_back(r.str());
  uint64_t nh = r.num(4);
  for (uint64_t i = 0; r.ok && i < nh; ++i) {
    std::string n = r.str();
    std::string v = r.str();
    e.headers.emplace_back(std::move(n), std::move(v));
  }
  // Leftover bytes also count as malformed.
  return r.ok && r.s.empty() && !e.key.empty() && e.status >= 100 && e.status <= 999;
}

}  // namespace

size_t CacheEntry::charge() const {
  // A fixed share for the node, the maps and the list that hold it.
  size_t n = 256 + key.size() + body.size();
  for (const auto& [k, v] : headers)
    n += k.size() + v.size() + 64;
  for (const auto& v : vary)
    n += v.size() + 32;
  return n;
}

std::string encodeEntryFile(const CacheEntry& e) {
  std::string head = encodeHead(e);
  std::string out;
  out.reserve(4 + 4 + head.size() + 8 + e.body.size() + 8);
  out += kMagic;
  putU32(out, static_cast<uint32_t>(head.size()));
  out += head;
  putU64(out, e.body.size());
  out += e.body;
  putU64(out, fnv1a(out));
  return out;
}

size_t entryHeadLength(std::string_view first8) {
  if (first8.size() < 8 || first8.substr(0, 4) != kMagic) return 0;
  Reader r{first8.substr(4)};
  uint64_t n = r.num(4);
  if (n > kMaxHead) return 0;
  // A head of 100 bytes gives 8 + 100 + 8 = 116; 0 means this is no entry file.
  return 8 + n + 8;  // with the body's length that follows the head
}

std::optional<EntryHead> decodeEntryHead(std::string_view head) {
  size_t need = entryHeadLength(head);
  if (need == 0 || head.size() < need) return std::nullopt;
  CacheEntry e;
  // The head lies between the first 8 bytes and the last 8: of 116, 116 - 16 = 100.
  if (!decodeHead(head.substr(8, need - 16), e)) return std::nullopt;
  Reader r{head.substr(need - 8)};
  uint64_t bodyLen = r.num(8);
  // The bound also keeps the sum for fileSize from wrapping.
  if (bodyLen > (uint64_t(1) << 40)) return std::nullopt;
  EntryHead out;
  out.key = std::move(e.key);
  out.storedAt = e.storedAt;
  out.expiresAt = e.expiresAt;
  out.vary = std::move(e.vary);
  // Such a head with a body of 5000 gives 116 + 5000 + 8 = 5124, which scanDisk() compares with
  // the real size to find cut-off files.
  out.fileSize = need + bodyLen + 8;
  return out;
}

std::optional<CacheEntry> decodeEntryFile(std::string_view file) {
  size_t need = entryHeadLength(file);
  // Ensures that the subtraction in the length check below cannot wrap.
  if (need == 0 || file.size() < need + 8) return std::nullopt;
  Reader r{file.substr(need - 8)};
  uint64_t bodyLen = r.num(8);
  if (bodyLen != file.size() - need - 8) return std::nullopt;
  Reader sum{file.substr(file.size() - 8)};
  if (sum.num(8) != fnv1a(file.substr(0, file.size() - 8))) return std::nullopt;
  CacheEntry e;
  if (!decodeHead(file.substr(8, need - 16), e)) return std::nullopt;
  e.body.assign(file.substr(need, bodyLen));
  return e;
}

}  // namespace zelta::engine
