// Path traversal: "../" and "..\" after decoding every encoding of the dots
// and separators (URL, double URL, %u, overlong UTF-8, HTML entities), and
// absolute paths to files that only an attacker asks a web application for.
#include <array>
#include <string>
#include <vector>

#include "engine/detect/detect.h"
#include "engine/detect/normalize.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

bool separator(char c) {
  return c == '/' || c == '\\';
}

// "..", optionally padded the way servers ignore (..;/ for Tomcat, ..%00/),
// followed by a separator, at the start of a path segment.
bool dotDotSegment(std::string_view s) {
  for (std::size_t i = s.find(".."); i != std::string_view::npos; i = s.find("..", i + 1)) {
    bool segmentStart = i == 0 || separator(s[i - 1]) || s[i - 1] == '=' || isSpace(s[i - 1]) ||
                        s[i - 1] == '"' || s[i - 1] == '\'' || s[i - 1] == ':' || s[i - 1] == ';' ||
                        s[i - 1] == ',' || s[i - 1] == '\0' || s[i - 1] == '[' || s[i - 1] == '(';
    if (!segmentStart) continue;
    std::size_t j = i + 2;
    if (j < s.size() && s[j] == '.') continue;  // an ellipsis, not a parent
    while (j < s.size() && (s[j] == ';' || s[j] == '\0' || s[j] == ' ') && j < i + 4)
      ++j;
    if (j < s.size() && separator(s[j])) return true;
    // "../" collapsed into "..": only counts when the whole value is it.
    if (j >= s.size() && i > 0 && separator(s[i - 1])) return true;
  }
  return false;
}

// Files an application never needs a visitor to name.
bool systemFile(std::string_view s) {
  static constexpr std::string_view kFiles[] = {
      "/proc/",
      "/sys/class",
      "/sys/kernel/",
      "/sys/devices/",
      "/sys/firmware/",
      "/.ssh/",
      "/.docker/",
      "/.aws/",
      "/.kube/",
      "/etc/subuid",
      "/etc/subgid",
      ".ssh/id_",
      "/etc/passwd",
      "/etc/shadow",
      "/etc/group",
      "/etc/gshadow",
      "/etc/master.passwd",
      "/etc/sudoers",
      "/etc/issue",
      "/etc/hostname",
      "/etc/crontab",
      "/etc/security/",
      "/etc/mysql/",
      "/etc/httpd/",
      "/etc/apache2/",
      "/etc/nginx/",
      "/etc/ssh/",
      "/proc/self/",
      "/proc/version",
      "/proc/cpuinfo",
      "/proc/net/",
      "/proc/1/",
      "/root/.",
      "/.ssh/id_",
      "/.bash_history",
      "/.htpasswd",
      "/.htaccess",
      "/var/log/",
      "/usr/local/etc",
      "/boot.ini",
      "\\boot.ini",
      "win.ini",
      "system.ini",
      "\\windows\\system32",
      "/windows/system32",
      "\\winnt\\",
      "/winnt/",
      "\\inetpub\\",
      "/inetpub/",
      "web.config",
      "/etc/hosts",
      "/.env",
      "/web-inf/web.xml",
      "\\web-inf\\",
      "/meta-inf/",
      "/.git/",
      "/etc/profile",
      "/etc/environment",
      "/etc/resolv.conf",
      "/etc/fstab",
      "/etc/motd",
      "/dev/tcp/",
      "\\system32\\config\\",
      "/system32/config/",
      "\\repair\\sam",
      "/etc/pwd.db",
  };
  // The names that start with a separator, by that separator and the
  // character after it, in the list's order.
  static const auto bySeparator = [] {
    std::array<std::vector<std::string_view>, 512> t;
    for (auto f : kFiles)
      if (separator(f[0]))
        t[(f[0] == '/' ? 0 : 256) + static_cast<unsigned char>(f[1])].push_back(f);
    return t;
  }();
  // One pass over the separators; each is compared with the names that
  // continue with the same character, so the scan stays linear.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (!separator(s[i])) continue;
    char next = lowerAscii(s[i + 1]);
    for (auto f : bySeparator[(s[i] == '/' ? 0 : 256) + static_cast<unsigned char>(next)]) {
      if (s.size() - i < f.size()) continue;
      if (!equalsNoCase(s.substr(i, f.size()), f)) continue;
      // "cat /etc/hosts article" in prose is not a request for the file:
      // these count at the value's start or after a scheme or '='.
      if (f == "/etc/hosts" || f == "/var/log/" || f == "/etc/profile" || f == "/.env") {
        if (i != 0 && s[i - 1] != ':' && s[i - 1] != '=') continue;
      }
      return true;
    }
  }
  for (auto f : kFiles)
    if (!separator(f[0]) && containsNoCase(s, f)) return true;
  return false;
}

bool suspicious(std::string_view s) {
  return s.find('.') != std::string_view::npos || s.find('/') != std::string_view::npos ||
         s.find('\\') != std::string_view::npos || s.find('%') != std::string_view::npos ||
         s.find('&') != std::string_view::npos;
}

}  // namespace

bool checkPathTraversal(std::string_view value) {
  if (!suspicious(value)) return false;
  std::string buf;
  std::string_view s = normalize(value, buf);
  if (dotDotSegment(s)) return true;
  std::string lower;
  if (systemFile(s)) return true;
  // Redundant separators hide a name from a plain match: /etc//passwd, /./.
  if (s.find("//") != std::string_view::npos || s.find("/./") != std::string_view::npos ||
      s.find("\\\\") != std::string_view::npos) {
    std::string squeezed;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (separator(s[i]) && !squeezed.empty() && separator(squeezed.back())) continue;
      if (s[i] == '.' && i + 1 < s.size() && separator(s[i + 1]) && !squeezed.empty() &&
          separator(squeezed.back())) {
        ++i;
        continue;
      }
      squeezed.push_back(s[i]);
    }
    if (systemFile(squeezed)) return true;
  }
  return false;
}

}  // namespace zelta::engine::detect
