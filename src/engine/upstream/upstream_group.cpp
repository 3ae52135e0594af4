/*
 * Turns the JSON text of an upstream column into an UpstreamGroup. parseUpstream reads the two
 * text members first, then hands each entry of "servers" to parseServer, which splits the name
 * into address and port and normalises the weight. The first error ends the parse and is returned
 * in place of a group, so callers don't see a half-filled one. An unknown type is milder: it
 * leaves a warning and round robin.
 */
#include "engine/upstream/upstream_group.h"

#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>

#include "engine/addr/ip_address.h"

namespace zelta::engine {

namespace {

using nlohmann::ordered_json;

// Changes ASCII letters only, so the result doesn't depend on the process locale.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Result<UpstreamServer> parseServer(const std::string& name, const ordered_json& value) {
  auto bad = [&](const std::string& why) {
    return fail("upstream server \"" + name + "\": " + why);
  };
  UpstreamServer s;
  s.key = name;
  std::string_view hostText, portText;
  std::string_view n = name;
  if (!n.empty() && n.front() == '[') {
    auto close = n.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    if (close + 1 >= n.size() || n[close + 1] != ':') return bad("missing port");
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port text starts at 6.
    hostText = n.substr(1, close - 1);
    portText = n.substr(close + 2);
  } else {
    auto colon = n.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    hostText = n.substr(0, colon);
    // The split is at the last colon, so "::1:80" leaves "::1" here; a colon still in the host
    // means an unbracketed IPv6 address.
    if (hostText.find(':') != std::string_view::npos)
      return bad("an IPv6 address must stand in brackets");
    portText = n.substr(colon + 1);
  }
  auto ip = parseIp(hostText);
  // The console stores only address literals; a name here would need a
  // resolver on the request path.
  if (!ip) return bad("host is not an IP address");
  s.host = std::string(hostText);

  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "80x"; 70000 parses but fails the range check.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 1 || port > 65535)
    return bad("bad port \"" + std::string(portText) + "\"");
  s.port = static_cast<std::uint16_t>(port);

  long long weight = 0;
  if (value.is_number_integer()) {
    // Converting a larger unsigned number to long long would turn it negative, and it would end up
    // as weight 1; held at LLONG_MAX it is refused below as too large.
    weight = value.is_number_unsigned() && value.get<unsigned long long>() > LLONG_MAX
                 ? LLONG_MAX
                 : value.get<long long>();
  } else if (value.is_string()) {
    // Written as text by hand; the same decimal integer is meant.
    const auto& t = value.get_ref<const std::string&>();
    auto [e, err] = std::from_chars(t.data(), t.data() + t.size(), weight);
    if (t.empty() || err != std::errc() || e != t.data() + t.size())
      return bad("weight \"" + t + "\" is not an integer");
  } else {
    return bad("weight " + value.dump() + " is not an integer");
  }
  if (weight > INT_MAX) return bad("weight " + std::to_string(weight) + " is too large");
  // Zero and negative weights count as 1, which keeps the "at least 1" rule of UpstreamServer.
  s.weight = weight < 1 ? 1 : static_cast<int>(weight);
  return s;
}

Result<std::string> textMember(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return fail(std::string("upstream: missing \"") + key + "\"");
  if (!it->is_string()) return fail(std::string("upstream: \"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

Result<UpstreamGroup> parseUpstream(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value, tested next.
  ordered_json j = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail("upstream: malformed JSON");
  if (!j.is_object()) return fail("upstream: not a JSON object");

  UpstreamGroup group;
  auto type = textMember(j, "type");
  if (!type) return type.error();
  auto scheme = textMember(j, "scheme");
  if (!scheme) return scheme.error();
  group.type = *type;
  group.scheme = *scheme;

  std::string t = lower(group.type);
  if (t == "chash") {
    group.kind = BalanceKind::ClientHash;
  } else if (t != "roundrobin" && !t.empty()) {
    group.warning = "unknown upstream type \"" + group.type + "\", balancing by round robin";
  }
  std::string s = lower(group.scheme);
  if (s == "https")
    group.tls = true;
  else if (s != "http" && !s.empty())
    return fail("upstream: unknown scheme \"" + group.scheme + "\"");

  auto servers = j.find("servers");
  if (servers == j.end()) return fail("upstream: missing \"servers\"");
  if (!servers->is_object()) return fail("upstream: \"servers\" is not an object");
  // ordered_json keeps members in the order of the text, so a server's index follows the column.
  for (const auto& member : servers->items()) {
    auto server = parseServer(member.key(), member.value());
    if (!server) return server.error();
    group.servers.push_back(std::move(*server));
  }
  return group;
}

}  // namespace zelta::engine
