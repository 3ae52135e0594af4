// Runs the engine's detectors over values extracted by extract.py, the way
// the shipped rules call them, and prints which detectors fired per value:
//   case-id TAB family TAB expect TAB source TAB flags
// flags is a set of letters: S (checkSQLI), X (checkXSS), R (checkRCE),
// P (checkPT), J (javaClassDetection), or '-'. With --time it prints the mean
// nanoseconds per value of all five detectors instead.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/detect/decode.h"
#include "engine/detect/detect.h"

namespace d = zelta::engine::detect;

namespace {

std::string unhex(std::string_view h) {
  std::string out;
  out.reserve(h.size() / 2);
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(v(h[i]) * 16 + v(h[i + 1])));
  return out;
}

// The rules' levels per source: 45 (SQLI), 47 (RCE); 56 reads XSS in form,
// query (also Base64), cookie, User-Agent and Referer; 49 reads PT
// everywhere but cookies; 55 reads Java classes everywhere.
std::string judge(std::string_view source, const std::string& v) {
  std::string flags;
  bool header = source.starts_with("header:");
  bool query = source == "query", form = source == "form" || source == "name";
  bool cookie = source == "cookie";
  if (query || form || cookie) {
    if (d::checkSqli(v, 3)) flags += 'S';
  } else if (header && d::checkSqli(v)) {
    flags += 'S';
  }
  int rce = form || header ? 1 : cookie ? 0 : query ? 2 : -2;
  if (rce > -2 && d::checkRce(v, rce)) flags += 'R';
  if (query || form || cookie || source == "header:user-agent") {
    bool x = d::checkXss(v);
    if (!x && query) {
      auto b = d::base64Decode(v);
      x = b && d::checkXss(*b);
    }
    if (x) flags += 'X';
  } else if (source == "header:referer" && d::checkXss(d::urlDecode(v))) {
    flags += 'X';
  }
  if (!cookie && source != "body") {
    bool p = d::checkPathTraversal(v);
    if (!p && query) {
      auto b = d::base64Decode(v);
      p = b && d::checkPathTraversal(*b);
    }
    if (p) flags += 'P';
  }
  std::string jv = source == "uri" ? d::urlDecode(v) : v;
  if (d::javaClass(jv)) flags += 'J';
  return flags.empty() ? "-" : flags;
}

}  // namespace

int main(int argc, char** argv) {
  bool time = argc > 1 && std::string_view(argv[1]) == "--time";
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(std::cin, line))
    lines.push_back(line);
  struct Row {
    std::string head, source, value;
  };
  std::vector<Row> rows;
  for (const auto& l : lines) {
    std::vector<std::string_view> f;
    std::string_view rest(l);
    for (int i = 0; i < 4; ++i) {
      auto t = rest.find('\t');
      if (t == std::string_view::npos) break;
      f.push_back(rest.substr(0, t));
      rest.remove_prefix(t + 1);
    }
    if (f.size() < 4) continue;
    rows.push_back(Row{l.substr(0, static_cast<std::size_t>(rest.data() - l.data())),
                       std::string(f[3]), unhex(rest)});
  }
  if (time) {
    const int rounds = 20;
    std::size_t fired = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
      for (const auto& row : rows) {
        fired += d::checkSqli(row.value, 3) + d::checkXss(row.value) + d::checkRce(row.value, 1) +
                 d::checkPathTraversal(row.value) + d::javaClass(row.value).has_value();
      }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0);
    std::printf("%zu values, %.0f ns per value for all five detectors (%zu hits)\n", rows.size(),
                ns.count() / (rounds * static_cast<double>(rows.size())), fired / rounds);
    return 0;
  }
  for (const auto& row : rows)
    std::cout << row.head << judge(row.source, row.value) << '\n';
  return 0;
}
