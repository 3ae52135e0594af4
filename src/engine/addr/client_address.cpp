/*
 * Picks the client address of a request. clientAddress turns the rule into a header name, takes
 * the entry at the configured position from that header's value and has addressOfEntry reduce it
 * to a bare address in canonical text. Each step that yields nothing falls back to the peer.
 */
#include "engine/addr/client_address.h"

#include <algorithm>
#include <cctype>

#include "engine/addr/ip_address.h"

namespace zelta::engine {

namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Accepts one to five digits, the most a port number can have. An empty string fails, so a colon
// with nothing after it is not taken for a port.
bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The `order`-th comma-separated entry of `list` (1 = the leftmost), or
// nothing when the list is shorter.
std::optional<std::string_view> nthEntry(std::string_view list, int order) {
  // Each round cuts one entry and its comma off the front. For "a, b" and order 2, the first round
  // leaves " b"; the second finds no comma, so substr takes the whole rest. The blank stays on,
  // and addressOfEntry trims it.
  for (int i = 1;; ++i) {
    auto comma = list.find(',');
    if (i == order) return list.substr(0, comma);
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string addressOfEntry(std::string_view entry) {
  entry = trimBlanks(entry);
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return {};
    auto rest = entry.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return {};
    auto a = parseIp(entry.substr(1, close - 1));
    if (!a || !a->v6) return {};
    return ipText(*a);
  }
  // One colon can only be IPv4 with a port; IPv6 has at least two.
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    if (!allDigits(entry.substr(colon + 1))) return {};
    entry = entry.substr(0, colon);
  }
  auto a = parseIp(entry);
  return a ? ipText(*a) : std::string();
}

std::string clientAddress(
    const ClientAddrRule& rule, std::string_view peer,
    const std::function<const std::string*(std::string_view lowerName)>& header) {
  std::string source = lower(trimBlanks(rule.source));
  std::string name;
  if (source == "x-forwarded-for")
    name = "x-forwarded-for";
  else if (source == "header")
    name = lower(trimBlanks(rule.header));
  if (name.empty()) return std::string(peer);

  const std::string* value = header(name);
  if (!value) return std::string(peer);
  // nthEntry counts up from 1, so without the clamp an order of 0 would match no entry and give
  // the peer instead of the leftmost address.
  auto entry = nthEntry(*value, std::max(rule.order, 1));
  if (!entry) return std::string(peer);
  std::string addr = addressOfEntry(*entry);
  return addr.empty() ? std::string(peer) : addr;
}

}  // namespace zelta::engine
