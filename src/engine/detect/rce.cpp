// Command injection: the value is read as a shell would read it once it is
// pasted into a command line. Quote and escape evasions are undone first
// (c'a't, c\at, ${IFS}, $@, w^h^o^a^m^i), then every place where a command can
// start (the value's start, after ; | & && || or a line break, inside $(...),
// backticks or {a,b}) is checked for a command name and its arguments.
#include <string>

#include "engine/detect/detect.h"
#include "engine/detect/normalize.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

constexpr int kRceDefaultLevel = 1;

enum class Cmd { kNone, kSoft, kHard };

// Commands whose names are ordinary words too: they need shell-like
// arguments before they count.
constexpr std::string_view kSoft[] = {
    "echo",   "ping",    "cat",     "ls",      "find",     "more",    "less",   "head",    "tail",
    "sort",   "kill",    "time",    "date",    "who",      "top",     "man",    "test",    "set",
    "type",   "dir",     "file",    "w",       "at",       "yes",     "true",   "false",   "wait",
    "read",   "sleep",   "watch",   "look",    "join",     "paste",   "split",  "cut",     "print",
    "printf", "exit",    "history", "start",   "call",     "move",    "copy",   "net",     "tree",
    "help",   "clear",   "last",    "free",    "mount",    "diff",    "nice",   "env",     "export",
    "source", "alias",   "exec",    "eval",    "open",     "install", "make",   "run",     "say",
    "rev",    "fold",    "nl",      "pr",      "host",     "whois",   "finger", "su",      "del",
    "erase",  "ren",     "attrib",  "ver",     "vol",      "route",   "arp",    "sc",      "query",
    "shift",  "trap",    "logout",  "jobs",    "fg",       "bg",      "wall",   "write",   "mail",
    "unset",  "declare", "local",   "let",     "ulimit",   "umask",   "users",  "groups",  "links",
    "lynx",   "touch",   "mkdir",   "id",      "tr",       "cd",      "cp",     "mv",      "ln",
    "df",     "du",      "ps",      "pwd",     "tee",      "tac",     "dd",     "od",      "bc",
    "dc",     "cc",      "ld",      "as",      "ar",       "nm",      "ed",     "ex",      "vi",
    "gcc",    "go",      "git",     "java",    "node",     "lua",     "php",    "ruby",    "python",
    "perl",   "apt",     "yum",     "pip",     "npm",      "rm",      "cal",    "seq",     "expr",
    "shred",  "unlink",  "locate",  "strings", "compress", "format",  "print",  "timeout",
};

// Commands that are hardly ever ordinary words.
constexpr std::string_view kHard[] = {
    "whoami",      "uname",
    "ifconfig",    "ipconfig",
    "netstat",     "wget",
    "curl",        "nc",
    "ncat",        "netcat",
    "bash",        "sh",
    "zsh",         "ksh",
    "csh",         "tcsh",
    "dash",        "ash",
    "chmod",       "chown",
    "chgrp",       "passwd",
    "useradd",     "usermod",
    "userdel",     "crontab",
    "nslookup",    "dig",
    "traceroute",  "telnet",
    "ssh",         "scp",
    "rsync",       "ftp",
    "tftp",        "python2",
    "python3",     "perl5",
    "php7",        "php8",
    "nodejs",      "base64",
    "xxd",         "hexdump",
    "awk",         "gawk",
    "nawk",        "mawk",
    "sed",         "grep",
    "egrep",       "fgrep",
    "xargs",       "nohup",
    "sudo",        "systemctl",
    "iptables",    "tcpdump",
    "nmap",        "printenv",
    "powershell",  "pwsh",
    "cmd",         "certutil",
    "bitsadmin",   "wmic",
    "tasklist",    "taskkill",
    "systeminfo",  "reg",
    "regsvr32",    "rundll32",
    "mshta",       "cscript",
    "wscript",     "msiexec",
    "schtasks",    "busybox",
    "socat",       "hostname",
    "rmdir",       "tar",
    "zip",         "unzip",
    "gzip",        "gunzip",
    "bzip2",       "xz",
    "which",       "whereis",
    "killall",     "pkill",
    "lsof",        "uptime",
    "getent",      "mkfifo",
    "mknod",       "chattr",
    "lsattr",      "openssl",
    "gpg",         "docker",
    "kubectl",     "xterm",
    "shutdown",    "reboot",
    "halt",        "poweroff",
    "findstr",     "wevtutil",
    "vssadmin",    "bcdedit",
    "nltest",      "dsquery",
    "tracert",     "getmac",
    "icacls",      "cacls",
    "net1",        "whoami.exe",
    "cmd.exe",     "powershell.exe",
    "lsb_release", "sysctl",
    "dmesg",       "modprobe",
    "insmod",      "rmmod",
    "ldd",         "strace",
    "ltrace",      "gdb",
    "objdump",     "readelf",
    "uniq",        "wc",
    "cmp",         "tmux",
    "screen",      "sftp",
    "smbclient",   "rlogin",
    "rsh",         "rexec",
    "irb",         "jrunscript",
    "jshell",      "osascript",
    "pythonw",     "ruby2",
    "php5",        "perlsh",
    "tclsh",       "wish",
    "expect",      "ping6",
    "tftpd",       "nping",
    "hping3",      "masscan",
    "sqlmap",      "msfconsole",
    "msfvenom",    "mysql",
    "psql",        "sqlite3",
    "mongo",       "redis-cli",
    "fetch",       "lwp-download",
    "lwp-request", "aria2c",
    "axel",        "setsid",
    "chroot",      "runuser",
    "doas",        "pkexec",
    "visudo",      "adduser",
    "deluser",     "groupadd",
    "addgroup",    "chpasswd",
    "newgrp",      "sg",
    "env.exe",     "forfiles",
    "pcalua",      "cmstp",
    "installutil", "regasm",
    "regsvcs",     "msbuild",
    "odbcconf",    "mavinject",
};

bool inList(std::string_view w, const std::string_view* list, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (w == list[i]) return true;
  return false;
}

Cmd commandClass(std::string_view lowerName) {
  if (lowerName.empty() || lowerName.size() > 20) return Cmd::kNone;
  if (inList(lowerName, kHard, std::size(kHard))) return Cmd::kHard;
  if (inList(lowerName, kSoft, std::size(kSoft))) return Cmd::kSoft;
  return Cmd::kNone;
}

// The value as the shell sees its words: quotes, escapes and empty
// expansions removed, ${IFS} as a space. Separators and substitutions stay.
std::string unshell(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '^') continue;
    if (c == '\\') {
      if (i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
        ++i;
        continue;
      }
      // A backslash before a letter is dropped by the shell; before '\' or
      // a path character it is a Windows path separator and stays.
      if (i + 1 < s.size() && isAlpha(s[i + 1]) && i > 0 && !isSpace(s[i - 1]) && s[i - 1] != ':')
        continue;
      out.push_back('\\');
      continue;
    }
    if (c == '$' && i + 1 < s.size()) {
      auto rest = s.substr(i + 1);
      if (rest.starts_with("{IFS}")) {
        out.push_back(' ');
        i += 5;
        continue;
      }
      if (rest.starts_with("IFS")) {
        out.push_back(' ');
        i += 3;
        if (i + 2 < s.size() && s[i + 1] == '$' && isDigit(s[i + 2])) i += 2;
        continue;
      }
      if (rest[0] == '@' || rest[0] == '*' || (isDigit(rest[0]) && rest[0] != '0')) {
        ++i;
        continue;
      }
      if (rest.size() >= 3 && rest[0] == '{' && (rest[1] == '@' || isDigit(rest[1])) &&
          rest[2] == '}') {
        i += 3;
        continue;
      }
    }
    if (c == '\t' || c == '\v' || c == '\f') c = ' ';
    out.push_back(c);
  }
  return out;
}

struct Args {
  bool any = false;
  bool option = false;     // -x, --long, /c
  bool path = false;       // /abs, ./rel, ~/x, c:\...
  bool sensitive = false;  // /etc/passwd, /dev/tcp, ...
  bool redirect = false;
  bool network = false;  // an address or a URL
  bool variable = false;
};

bool sensitivePath(std::string_view a) {
  static constexpr std::string_view kPaths[] = {
      "/etc/passwd",  "/etc/shadow", "/etc/group", "/etc/issue", "/etc/hosts",
      "/etc/sudoers", "/dev/tcp/",   "/dev/udp/",  "/proc/self", "/bin/sh",
      "/bin/bash",    "/bin/",       "/usr/bin/",  "/tmp/",      "/var/tmp",
      "/dev/null",    "/root",       "/home/",     ".ssh",       "win.ini",
      "system32",     "boot.ini",    "/etc/",      "id_rsa",     "/var/www",
  };
  for (auto p : kPaths)
    if (containsNoCase(a, p)) return true;
  return false;
}

Args readArgs(std::string_view seg) {
  Args a;
  std::size_t i = 0;
  while (i < seg.size()) {
    while (i < seg.size() && seg[i] == ' ')
      ++i;
    if (i >= seg.size()) break;
    std::size_t b = i;
    while (i < seg.size() && seg[i] != ' ')
      ++i;
    auto w = seg.substr(b, i - b);
    a.any = true;
    char c = w[0];
    if ((c == '-' && w.size() >= 2 && (isAlpha(w[1]) || w[1] == '-')) ||
        (c == '/' && w.size() <= 4 && w.size() >= 2 && isAlpha(w[1])))
      a.option = true;
    if (c == '/' || c == '~' || (c == '.' && w.size() > 1 && (w[1] == '/' || w[1] == '.')) ||
        (w.size() > 2 && isAlpha(c) && w[1] == ':' && (w[2] == '\\' || w[2] == '/')) || c == '\\' ||
        w.find('*') != std::string_view::npos)
      a.path = true;
    if (sensitivePath(w)) a.sensitive = true;
    if (w.find('>') != std::string_view::npos || w.find('<') != std::string_view::npos)
      a.redirect = true;
    if (containsNoCase(w, "://")) a.network = true;
    int dots = 0;
    bool digits = !w.empty();
    for (char d : w) {
      if (d == '.')
        ++dots;
      else if (!isDigit(d) && d != ':')
        digits = false;
    }
    if (digits && dots == 3) a.network = true;
    if (c == '$') a.variable = true;
  }
  return a;
}

bool shellArgs(const Args& a) {
  return a.option || a.path || a.redirect || a.network || a.variable;
}

enum class Start { kValue, kSeparator, kWeakSeparator, kSubstitution };

// Judges the command at `s[i]`; `from` says how the command got there.
bool judgeCommand(std::string_view s, std::size_t i, Start from, int level) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '(' || s[i] == '{' || s[i] == '!'))
    ++i;
  // Assignments and wrappers before the command: X=1 cmd, sudo cmd.
  std::size_t b = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ';' && s[i] != '|' && s[i] != '&' &&
         s[i] != '`' && s[i] != ')' && s[i] != '(' && s[i] != '<' && s[i] != '>' && s[i] != ',' &&
         s[i] != '}' && s[i] != '$')
    ++i;
  auto word = s.substr(b, i - b);
  // The command's base name: /bin/cat, c:\windows\system32\cmd.exe.
  auto slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  std::string name;
  for (char c : word)
    name.push_back(lowerAscii(c));
  bool fullPath = slash != std::string_view::npos;
  if (name.size() > 4 && (name.ends_with(".exe") || name.ends_with(".com")))
    name.resize(name.size() - 4);
  Cmd cls = commandClass(name);
  if (cls == Cmd::kNone) return false;
  if (fullPath) cls = Cmd::kHard;
  // The arguments run to the next separator.
  std::size_t e = i;
  bool brace = i < s.size() && s[i] == ',';
  while (e < s.size() && s[e] != ';' && s[e] != '|' && s[e] != '&' && s[e] != '\n' &&
         s[e] != '\r' && s[e] != '`' && s[e] != ')')
    ++e;
  std::string argText(s.substr(i, e - i));
  for (char& c : argText)
    if (c == ',' || c == '}' || c == '{') c = ' ';
  Args a = readArgs(argText);
  bool piped = e < s.size() && s[e] == '|';
  switch (from) {
    case Start::kSubstitution:
      return cls == Cmd::kHard || shellArgs(a) || !a.any || level >= 1;
    case Start::kSeparator:
      if (shellArgs(a) || !a.any || brace) return cls == Cmd::kHard || level >= 0;
      return cls == Cmd::kHard ? level >= 1 : level >= 2;
    case Start::kWeakSeparator:
      if (cls == Cmd::kHard && (shellArgs(a) || !a.any)) return true;
      if (cls == Cmd::kSoft && (a.sensitive || a.redirect || a.network)) return true;
      if (cls == Cmd::kHard) return level >= 1;
      return (shellArgs(a) || !a.any) && level >= 2;
    case Start::kValue:
      if (brace) return true;
      if (a.sensitive && (a.path || a.redirect) && level >= 1) return true;
      if ((a.redirect || piped) && level >= 2) return true;
      if (cls == Cmd::kHard && (shellArgs(a) || piped) && level >= 2) return true;
      if (cls == Cmd::kHard && level >= 3) return true;
      return cls == Cmd::kSoft && a.option && level >= 3;
  }
  return false;
}

// PHP and Node.js calls that run commands or code on the server.
bool codeExecution(std::string_view s, int level) {
  static constexpr std::string_view kStrong[] = {
      "system",
      "passthru",
      "shell_exec",
      "popen",
      "proc_open",
      "pcntl_exec",
      "exec",
      "eval",
      "assert",
      "create_function",
      "call_user_func",
      "call_user_func_array",
      "preg_replace",
      "base64_decode",
      "gzinflate",
      "str_rot13",
      "file_get_contents",
      "file_put_contents",
      "fopen",
      "fwrite",
      "readfile",
      "show_source",
      "highlight_file",
      "phpinfo",
      "include",
      "require",
      "include_once",
      "require_once",
      "unserialize",
      "execsync",
      "spawn",
      "spawnsync",
      "execfile",
      "runtime.getruntime",
      "processbuilder",
  };
  if (containsNoCase(s, "child_process") || containsNoCase(s, "process.mainmodule") ||
      containsNoCase(s, "process.binding"))
    return true;
  if (level >= 1 && (containsNoCase(s, "$_get[") || containsNoCase(s, "$_post[") ||
                     containsNoCase(s, "$_request[") || containsNoCase(s, "$_server[") ||
                     containsNoCase(s, "$_cookie[") || containsNoCase(s, "$globals[")))
    return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!isAlpha(s[i]) || (i > 0 && (isAlnum(s[i - 1]) || s[i - 1] == '_'))) continue;
    std::size_t e = i;
    while (e < s.size() && (isAlnum(s[e]) || s[e] == '_' || s[e] == '.'))
      ++e;
    std::string name;
    for (char c : s.substr(i, e - i))
      name.push_back(lowerAscii(c));
    std::size_t p = e;
    while (p < s.size() && isSpace(s[p]))
      ++p;
    if (p < s.size() && s[p] == '(' && inList(name, kStrong, std::size(kStrong))) {
      ++p;
      while (p < s.size() && isSpace(s[p]))
        ++p;
      // An argument that is code: a literal, a variable, another call.
      if (p < s.size() && (s[p] == '\'' || s[p] == '"' || s[p] == '$' || s[p] == '`'))
        return level >= 1 || name == "system" || name == "passthru" || name == "shell_exec";
      if (level >= 2 && p < s.size() && (isAlpha(s[p]) || s[p] == ')')) {
        std::size_t q = p;
        while (q < s.size() && (isAlnum(s[q]) || s[q] == '_'))
          ++q;
        if (q < s.size() && (s[q] == '(' || s[q] == ')')) return true;
      }
    }
    i = e;
  }
  return false;
}

bool suspicious(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case ';':
      case '|':
      case '&':
      case '`':
      case '$':
      case '\n':
      case '\r':
      case '(':
      case '{':
      case '<':
      case '>':
      case '/':
      case '\\':
      case '-':
      case '\'':
      case '"':
      case '^':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

bool checkRce(std::string_view value, int level) {
  if (level < 0) level = kRceDefaultLevel;
  std::string buf;
  std::string_view norm = normalize(value, buf);
  if (!suspicious(norm) && level < 3) return false;
  if (codeExecution(norm, level)) return true;
  std::string s = unshell(norm);
  std::string_view v(s);
  if (judgeCommand(v, 0, Start::kValue, level)) return true;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    char n = i + 1 < v.size() ? v[i + 1] : '\0';
    if (c == '`') {
      if (judgeCommand(v, i + 1, Start::kSubstitution, level)) return true;
    } else if ((c == '$' || c == '<' || c == '>') && n == '(') {
      if (judgeCommand(v, i + 2, Start::kSubstitution, level)) return true;
      ++i;
    } else if (c == '{' && v.find(',', i) != std::string_view::npos) {
      if (judgeCommand(v, i + 1, Start::kSeparator, level)) return true;
    } else if (c == '|' || (c == '&' && n == '&')) {
      if (judgeCommand(v, i + (n == c ? 2 : 1), Start::kSeparator, level)) return true;
      if (n == c) ++i;
    } else if (c == ';' || c == '&' || c == '\n' || c == '\r') {
      // "Tom & Jerry", "a=b; c=d" and line breaks in text are common, so
      // these separators need a stronger command after them.
      bool tight = c == ';' && n != ' ';
      if (judgeCommand(v, i + 1, tight ? Start::kSeparator : Start::kWeakSeparator, level))
        return true;
    }
  }
  return false;
}

}  // namespace zelta::engine::detect
