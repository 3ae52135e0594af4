// Command injection: the value is read as a shell would read it once it is
// pasted into a command line. Quote and escape evasions are undone first
// (c'a't, c\at, ${IFS}, $@, w^h^o^a^m^i), then every place where a command can
// start (the value's start, after ; | & && || or a line break, inside $(...),
// backticks or {a,b}) is checked for a command name and its arguments.
#include <algorithm>
#include <string>

#include "engine/detect/decode.h"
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
    "whoami",
    "uname",
    "ifconfig",
    "ipconfig",
    "netstat",
    "wget",
    "curl",
    "nc",
    "ncat",
    "netcat",
    "bash",
    "sh",
    "zsh",
    "ksh",
    "csh",
    "tcsh",
    "dash",
    "ash",
    "chmod",
    "chown",
    "chgrp",
    "passwd",
    "useradd",
    "usermod",
    "userdel",
    "crontab",
    "nslookup",
    "dig",
    "traceroute",
    "telnet",
    "ssh",
    "scp",
    "rsync",
    "ftp",
    "tftp",
    "python2",
    "python3",
    "perl5",
    "php7",
    "php8",
    "nodejs",
    "base64",
    "xxd",
    "hexdump",
    "awk",
    "gawk",
    "nawk",
    "mawk",
    "sed",
    "grep",
    "egrep",
    "fgrep",
    "xargs",
    "nohup",
    "sudo",
    "systemctl",
    "iptables",
    "tcpdump",
    "nmap",
    "printenv",
    "powershell",
    "pwsh",
    "cmd",
    "certutil",
    "bitsadmin",
    "wmic",
    "tasklist",
    "taskkill",
    "systeminfo",
    "reg",
    "regsvr32",
    "rundll32",
    "mshta",
    "cscript",
    "wscript",
    "msiexec",
    "schtasks",
    "busybox",
    "socat",
    "hostname",
    "rmdir",
    "tar",
    "zip",
    "unzip",
    "gzip",
    "gunzip",
    "bzip2",
    "xz",
    "which",
    "whereis",
    "killall",
    "pkill",
    "lsof",
    "uptime",
    "getent",
    "mkfifo",
    "mknod",
    "chattr",
    "lsattr",
    "openssl",
    "gpg",
    "docker",
    "kubectl",
    "xterm",
    "shutdown",
    "reboot",
    "halt",
    "poweroff",
    "findstr",
    "wevtutil",
    "vssadmin",
    "bcdedit",
    "nltest",
    "dsquery",
    "tracert",
    "getmac",
    "icacls",
    "cacls",
    "net1",
    "whoami.exe",
    "cmd.exe",
    "powershell.exe",
    "lsb_release",
    "sysctl",
    "dmesg",
    "modprobe",
    "insmod",
    "rmmod",
    "ldd",
    "strace",
    "ltrace",
    "gdb",
    "objdump",
    "readelf",
    "uniq",
    "wc",
    "cmp",
    "tmux",
    "screen",
    "sftp",
    "smbclient",
    "rlogin",
    "rsh",
    "rexec",
    "irb",
    "jrunscript",
    "jshell",
    "osascript",
    "pythonw",
    "ruby2",
    "php5",
    "perlsh",
    "tclsh",
    "wish",
    "expect",
    "ping6",
    "tftpd",
    "nping",
    "hping3",
    "masscan",
    "sqlmap",
    "msfconsole",
    "msfvenom",
    "mysql",
    "psql",
    "sqlite3",
    "mongo",
    "redis-cli",
    "fetch",
    "lwp-download",
    "lwp-request",
    "aria2c",
    "axel",
    "setsid",
    "chroot",
    "runuser",
    "doas",
    "pkexec",
    "visudo",
    "adduser",
    "deluser",
    "groupadd",
    "addgroup",
    "chpasswd",
    "newgrp",
    "sg",
    "env.exe",
    "forfiles",
    "pcalua",
    "cmstp",
    "installutil",
    "regasm",
    "regsvcs",
    "msbuild",
    "odbcconf",
    "mavinject",
    "c89",
    "c99",
    "g++",
    "clang",
    "rmt",
    "column",
    "comm",
    "ansible",
    "ansible-doc",
    "ansible-inventory",
    "ansible-pull",
    "ansible-vault",
    "ansible-playbook",
    "chef-shell",
    "chef-run",
    "chef-client",
    "chef-solo",
    "cscli",
    "lastlogin",
    "htop",
    "regedit",
    "bcdboot",
    "aa-disable",
    "zstdcat",
    "zcat",
    "bzcat",
    "xzcat",
    "unxz",
    "zstd",
    "7z",
    "rar",
    "unrar",
    "iwr",
    "iex",
    "invoke-webrequest",
    "invoke-expression",
    "invoke-command",
    "invoke-restmethod",
    "start-process",
    "new-object",
    "get-content",
    "set-content",
    "remove-item",
    "get-childitem",
    "out-file",
    "get-process",
    "stop-process",
    "get-wmiobject",
    "add-type",
    "copy-item",
    "start-bitstransfer",
    "set-executionpolicy",
    "invoke-item",
    "get-itemproperty",
    "bridge",
    "ip",
    "ss",
    "lsmod",
    "pgrep",
    "nproc",
    "lscpu",
    "lsblk",
    "blkid",
    "fdisk",
    "mkfs",
    "losetup",
    "cryptsetup",
    "journalctl",
    "logger",
    "runas",
    "psexec",
    "sdelete",
};

// Commands that run the next word as a command.
constexpr std::string_view kWrappers[] = {
    "time",    "nohup", "strace", "ltrace",  "sudo",    "doas",   "env",    "nice",
    "timeout", "xargs", "exec",   "command", "builtin", "setsid", "stdbuf", "chroot",
    "busybox", "eval",  "call",   "start",   "cmd",     "sh",     "bash",
};

const WordSet& hardCommands() {
  static const WordSet set(kHard);
  return set;
}
const WordSet& softCommands() {
  static const WordSet set(kSoft);
  return set;
}
const WordSet& wrappers() {
  static const WordSet set(kWrappers);
  return set;
}

bool knownCommand(std::string_view name) {
  return hardCommands().contains(name) || softCommands().contains(name);
}

Cmd commandClass(std::string_view lowerName) {
  if (lowerName.empty() || lowerName.size() > 20) return Cmd::kNone;
  if (hardCommands().contains(lowerName)) return Cmd::kHard;
  if (softCommands().contains(lowerName)) return Cmd::kSoft;
  // python3.10, gcc10.1, php8: the version does not change the command.
  auto bare = lowerName;
  while (bare.size() > 1 && (isDigit(bare.back()) || bare.back() == '.'))
    bare.remove_suffix(1);
  if (bare.size() == lowerName.size()) return Cmd::kNone;
  if (knownCommand(bare)) return Cmd::kHard;
  return Cmd::kNone;
}

// Whether `word`, in any letter case, is a known command's name.
bool namesCommand(std::string_view word) {
  if (word.empty() || word.size() > 20) return false;
  char lowered[20];
  for (std::size_t k = 0; k < word.size(); ++k)
    lowered[k] = lowerAscii(word[k]);
  return commandClass(std::string_view(lowered, word.size())) != Cmd::kNone;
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
      // sh$XX -c id: an unset variable glued to the end of a word expands to
      // nothing, so the word is the command name without it.
      if (!out.empty() && isAlnum(out.back()) && (isAlpha(rest[0]) || rest[0] == '_')) {
        std::size_t k = 0;
        while (k < rest.size() && (isAlnum(rest[k]) || rest[k] == '_'))
          ++k;
        if (k == rest.size() || rest[k] == ' ' || rest[k] == ';' || rest[k] == '|' ||
            rest[k] == '&' || rest[k] == '\n') {
          i += k;
          continue;
        }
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
      "/etc/passwd", "/etc/shadow", "/etc/group", "/etc/issue", "/etc/sudoers",
      "/dev/tcp/",   "/dev/udp/",   "/proc/self", "/bin/sh",    "/bin/bash",
      "/bin/",       "/usr/bin/",   ".ssh/",      "win.ini",    "system32",
      "boot.ini",    "id_rsa",      "/var/log/",  "passwd",     "shadow",
  };
  for (auto p : kPaths)
    if (containsNoCase(a, p)) return true;
  return false;
}

// %SystemRoot%\win.ini: a cmd.exe variable, a name between two '%' ("50% off,
// 20% more" has blanks there).
bool batchVariable(std::string_view w) {
  for (auto at = w.find('%'); at != std::string_view::npos && at + 2 < w.size();
       at = w.find('%', at + 1)) {
    std::size_t k = at + 1;
    if (!isAlpha(w[k]) && w[k] != '_') continue;
    while (k < w.size() && (isAlnum(w[k]) || w[k] == '_'))
      ++k;
    if (k < w.size() && w[k] == '%') return true;
  }
  return false;
}

// >f, 2>&1, <in, x>>log: a redirection. Arrows and comparisons in text
// ("here -> link", "=>", "<-", ">=") are none.
bool redirection(std::string_view w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c != '>' && c != '<') continue;
    char prev = i > 0 ? w[i - 1] : ' ';
    char next = i + 1 < w.size() ? w[i + 1] : ' ';
    if (prev == '-' || prev == '=' || next == '-' || next == '=') continue;
    return true;
  }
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
    if (redirection(w)) a.redirect = true;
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
    if (c == '$' || batchVariable(w)) a.variable = true;
  }
  return a;
}

bool shellArgs(const Args& a) {
  return a.option || a.path || a.redirect || a.network || a.variable;
}

enum class Start { kValue, kSeparator, kWeakSeparator, kSubstitution };

bool commandEnd(char c) {
  return isSpace(c) || c == ';' || c == '|' || c == '&' || c == '`' || c == ')' || c == '(' ||
         c == '<' || c == '>' || c == ',' || c == '}' || c == '$';
}

bool binDirectory(std::string_view path) {
  return path.starts_with("/bin/") || path.starts_with("/sbin/") || path.starts_with("/usr/bin/") ||
         path.starts_with("/usr/sbin/") || path.starts_with("/usr/local/bin/") ||
         path.starts_with("bin/") || containsNoCase(path, "\\system32\\") ||
         containsNoCase(path, "\\windows\\");
}

// Whether `args` ("ll=ls -l") defines an alias whose text starts with a
// known command.
bool aliasOfCommand(std::string_view args) {
  std::size_t i = 0;
  while (i < args.size() && args[i] == ' ')
    ++i;
  std::size_t nameStart = i;
  while (i < args.size() && args[i] != '=' && args[i] != ' ')
    ++i;
  if (i == nameStart || i >= args.size() || args[i] != '=') return false;
  std::size_t b = ++i;
  while (i < args.size() && args[i] != ' ')
    ++i;
  auto word = args.substr(b, i - b);
  auto slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  return namesCommand(word);
}

// Judges the command at `s[i]`; `from` says how the command got there.
bool judgeCommand(std::string_view s, std::size_t i, Start from, int level, int depth = 0) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '(' || s[i] == '{' || s[i] == '!' || s[i] == '@'))
    ++i;
  // An empty expansion before the command ($u wget) changes nothing.
  while (i + 1 < s.size() && s[i] == '$' && isAlpha(s[i + 1])) {
    std::size_t k = i + 1;
    while (k < s.size() && (isAlnum(s[k]) || s[k] == '_'))
      ++k;
    if (k >= s.size() || s[k] != ' ') break;
    i = k;
    while (i < s.size() && s[i] == ' ')
      ++i;
  }
  std::size_t b = i;
  while (i < s.size() && !commandEnd(s[i]))
    ++i;
  auto word = s.substr(b, i - b);
  // The command's base name: /bin/cat, c:\windows\system32\cmd.exe.
  auto slash = word.find_last_of("/\\");
  auto dir = slash == std::string_view::npos ? std::string_view{} : word.substr(0, slash + 1);
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  // No command name is longer than 20 bytes, with ".exe" 24: longer words
  // need no copy to be told apart.
  if (word.size() > 24) return false;
  char lowered[24];
  for (std::size_t k = 0; k < word.size(); ++k)
    lowered[k] = lowerAscii(word[k]);
  std::string_view name(lowered, word.size());
  if (name.size() > 4 && (name.ends_with(".exe") || name.ends_with(".com"))) name.remove_suffix(4);
  Cmd cls = commandClass(name);
  if (cls == Cmd::kNone) return false;
  bool fromBin = !dir.empty() && binDirectory(dir);
  // A path makes any known name a command ("TCP/IP" is no path).
  bool pathLike = !dir.empty() && (dir[0] == '/' || dir[0] == '\\' || dir[0] == '.' ||
                                   (dir.size() > 1 && dir[1] == ':'));
  if (pathLike) cls = Cmd::kHard;
  // The arguments run to the next separator.
  std::size_t e = i;
  bool brace = i < s.size() && s[i] == ',' && b > 0 && s[b - 1] == '{';
  // A command name runs into white space, a separator or a redirection;
  // "base64,iVBOR..." in a data URL is no invocation.
  if (i < s.size() && !brace && !isSpace(s[i]) && s[i] != ';' && s[i] != '|' && s[i] != '&' &&
      s[i] != '<' && s[i] != '>' && s[i] != ')' && s[i] != '`' && s[i] != '}')
    return false;
  while (e < s.size() && s[e] != ';' && s[e] != '|' && s[e] != '&' && s[e] != '\n' &&
         s[e] != '\r' && s[e] != '`' && s[e] != ')')
    ++e;
  std::string argText(s.substr(i, e - i));
  for (char& c : argText)
    if (c == ',' || c == '}' || c == '{') c = ' ';
  Args a = readArgs(argText);
  // A command piped on, or ended by ';' (whoami;...), is shell.
  bool followed = e < s.size() && (s[e] == '|' || (s[e] == ';' && e == i));
  // time sh -c id, nohup ifconfig: the wrapped command is the one to judge.
  if (depth < 2 && wrappers().contains(name)) {
    std::size_t n = i;
    while (n < e && s[n] == ' ')
      ++n;
    while (n < e && s[n] == '-') {  // the wrapper's own options
      while (n < e && s[n] != ' ')
        ++n;
      while (n < e && s[n] == ' ')
        ++n;
    }
    if (n < e && judgeCommand(s, n, from, level, depth + 1)) return true;
  }
  // alias ll='ls -l': a definition whose text is a command is shell.
  if (level >= 1 && name == "alias" && aliasOfCommand(argText)) return true;
  // Invoke-Expression and kin run their argument as code, like eval(); "IEX
  // trading hours" has no shell-like argument.
  if (shellArgs(a) && (name == "invoke-expression" || name == "iex" || name == "invoke-command" ||
                       name == "start-process"))
    return true;
  // {date,price} is a list in text; {cat,/etc/passwd} is a command.
  if (brace && cls == Cmd::kSoft && a.any && !shellArgs(a) && !a.sensitive) return false;
  switch (from) {
    case Start::kSubstitution:
      return cls == Cmd::kHard || shellArgs(a) || !a.any || level >= 1;
    case Start::kSeparator:
      if (shellArgs(a) || !a.any || brace) return true;
      return cls == Cmd::kHard ? level >= 1 : level >= 2;
    case Start::kWeakSeparator:
      if (cls == Cmd::kHard && (shellArgs(a) || !a.any)) return true;
      if (cls == Cmd::kSoft && (a.sensitive || a.redirect || a.network)) return true;
      if (cls == Cmd::kHard) return level >= 1;
      return (shellArgs(a) || !a.any) && level >= 2;
    case Start::kValue:
      if (brace) return true;
      if ((fromBin || depth > 0) && cls == Cmd::kHard && level >= 1) return true;
      if (a.sensitive && (a.path || a.redirect) && level >= 1) return true;
      if (cls == Cmd::kHard && (shellArgs(a) || followed) && level >= 1) return true;
      if ((a.redirect || followed) && level >= 2) return true;
      if (cls == Cmd::kHard && !a.any && level >= 3) return true;
      return cls == Cmd::kSoft && a.option && level >= 3;
  }
  return false;
}

// cmd.exe's FOR and IF statements: "for /f %a in (...) do cmd", "if exist x
// cmd", "if /i %v%==x cmd".
bool batchStatement(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() &&
         (isSpace(s[i]) || s[i] == '&' || s[i] == '|' || s[i] == ';' || s[i] == '@'))
    ++i;
  auto rest = s.substr(i);
  if (rest.size() > 4 && equalsNoCase(rest.substr(0, 3), "for") && !isAlnum(rest[3])) {
    auto pct = rest.find('%');
    if (pct == std::string_view::npos) return false;
    auto in = rest.find(" in", pct);
    if (in == std::string_view::npos) in = rest.find(" IN", pct);
    if (in == std::string_view::npos) return false;
    auto open = rest.find('(', in);
    if (open == std::string_view::npos) return false;
    auto close = rest.find(')', open);
    if (close == std::string_view::npos) return false;
    auto after = rest.substr(close + 1);
    std::size_t k = 0;
    while (k < after.size() && isSpace(after[k]))
      ++k;
    return after.size() >= k + 2 && equalsNoCase(after.substr(k, 2), "do");
  }
  if (rest.size() > 3 && equalsNoCase(rest.substr(0, 2), "if") &&
      (isSpace(rest[2]) || rest[2] == '/')) {
    auto body = rest.substr(2);
    if (containsNoCase(body, "exist ") || containsNoCase(body, "errorlevel") ||
        containsNoCase(body, "defined ") || containsNoCase(body, "cmdextversion"))
      return true;
    if (body.find("==") != std::string_view::npos) return true;
    for (auto op : {" equ ", " neq ", " lss ", " leq ", " gtr ", " geq "})
      if (containsNoCase(body, op) && body.find('%') != std::string_view::npos) return true;
    if (containsNoCase(body, " equ ") && body.find('(') != std::string_view::npos) return true;
    for (auto op : {" equ ", " neq ", " lss ", " leq ", " gtr ", " geq "})
      if (containsNoCase(body, op) && containsNoCase(body, " echo")) return true;
  }
  return false;
}

// PHP and Node.js calls that run commands or code on the server.
// PHP functions that run commands or code, or that payloads use to unpack
// and reach them.
constexpr std::string_view kPhpFunctions[] = {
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
    "gzuncompress",
    "gzdecode",
    "bzdecompress",
    "str_rot13",
    "convert_uudecode",
    "hex2bin",
    "file_get_contents",
    "file_put_contents",
    "fopen",
    "fwrite",
    "fputs",
    "readfile",
    "show_source",
    "highlight_file",
    "phpinfo",
    "include",
    "require",
    "include_once",
    "require_once",
    "unserialize",
    "move_uploaded_file",
    "fsockopen",
    "pfsockopen",
    "stream_socket_client",
    "curl_init",
    "curl_exec",
    "get_defined_vars",
    "get_defined_functions",
    "get_defined_constants",
    "posix_getegid",
    "posix_geteuid",
    "posix_getpwuid",
    "posix_kill",
    "posix_setuid",
    "posix_uname",
    "print_r",
    "var_dump",
    "var_export",
    "ini_set",
    "ini_get_all",
    "putenv",
    "getenv",
    "dl",
    "mail",
    "symlink",
    "chmod",
    "unlink",
    "rmdir",
    "mkdir",
    "copy",
    "rename",
    "scandir",
    "glob",
    "opendir",
    "readdir",
    "array_map",
    "array_filter",
    "usort",
    "uasort",
    "register_shutdown_function",
    "register_tick_function",
    "set_error_handler",
    "ob_start",
    "extract",
    "parse_str",
    "is_array",
    "str_replace",
    "chr",
    "ord",
    "strrev",
    "urldecode",
    "rawurldecode",
    "execsync",
    "spawn",
    "spawnsync",
    "execfile",
    "runtime.getruntime",
    "processbuilder",
};

// Skips white space and comments, which PHP allows between a name and its
// '('. A comment is looked for only in the next few hundred bytes: callers
// skip from every word of a value, and an unbounded search from each would
// make a value full of "/*" quadratic.
std::size_t skipCodeBlank(std::string_view s, std::size_t p) {
  constexpr std::size_t kCommentReach = 256;
  while (p < s.size()) {
    if (isSpace(s[p])) {
      ++p;
    } else if (s[p] == '/' && p + 1 < s.size() && s[p + 1] == '*') {
      auto e = s.substr(0, std::min(s.size(), p + kCommentReach)).find("*/", p + 2);
      if (e == std::string_view::npos) return s.size() <= p + kCommentReach ? s.size() : p;
      p = e + 2;
    } else if ((s[p] == '/' && p + 1 < s.size() && s[p + 1] == '/') || s[p] == '#') {
      auto e = s.substr(0, std::min(s.size(), p + kCommentReach)).find('\n', p);
      if (e == std::string_view::npos) return s.size() <= p + kCommentReach ? s.size() : p;
      p = e + 1;
    } else {
      break;
    }
  }
  return p;
}

// Index groups after a PHP variable: [..] or {..}, short and unnested.
std::size_t skipIndexes(std::string_view s, std::size_t p) {
  while (p < s.size() && (s[p] == '[' || s[p] == '{')) {
    char close = s[p] == '[' ? ']' : '}';
    auto e = s.find(close, p + 1);
    if (e == std::string_view::npos || e > p + 32) return std::string_view::npos;
    p = e + 1;
  }
  return p;
}

bool dynamicCall(std::string_view s) {
  for (std::size_t at = s.find('$'); at != std::string_view::npos; at = s.find('$', at + 1)) {
    std::size_t p = at + 1;
    if (p < s.size() && (isAlpha(s[p]) || s[p] == '_')) {
      while (p < s.size() && (isAlnum(s[p]) || s[p] == '_'))
        ++p;
    } else if (p >= s.size() || s[p] != '{') {
      continue;
    }
    // Adjacent: "$total (incl. tax)" in prose has a space before its '('. A
    // comment between the parts ($a[5] /*x*/ (17), $a //x\n()) is code, not
    // prose.
    bool comment = false;
    while (p < s.size()) {
      std::size_t q = skipCodeBlank(s, p);
      if (q != p && s.substr(p, q - p).find_first_of("/#") != std::string_view::npos)
        comment = true;
      if (q < s.size() && (s[q] == '[' || s[q] == '{') && (q == p || comment)) {
        p = skipIndexes(s, q);
        if (p == std::string_view::npos) break;
        continue;
      }
      if (q < s.size() && s[q] == '(' && (q == p || comment)) return true;
      break;
    }
  }
  for (std::size_t at = s.find('('); at != std::string_view::npos; at = s.find('(', at + 1)) {
    std::size_t p = skipCodeBlank(s, at + 1);
    if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) continue;
    char q = s[p];
    std::size_t e = p + 1;
    while (e < s.size() && e < p + 40 && (isAlnum(s[e]) || s[e] == '_' || s[e] == ' '))
      ++e;
    if (e == p + 1 || e >= s.size() || s[e] != q) continue;
    e = skipCodeBlank(s, e + 1);
    if (e >= s.size() || s[e] != ')') continue;
    if (e + 1 < s.size() && s[e + 1] == '(') return true;
  }
  return false;
}

const WordSet& commandFunctions() {
  static const WordSet set{"system", "passthru",  "shell_exec", "exec",
                           "popen",  "proc_open", "eval"};
  return set;
}

// A command function called by a name put together from pieces:
// "sys"."tem"('id'), (sy.(st).em)('id'), [system][0](ls);, (string)"system"(ls).
// The pieces are read backwards from the call's '(' through quotes, dots,
// brackets and blanks; the call's argument must look like code too (a
// literal, a variable, or a bare word closed by ");"), so that prose such as
// the "system" (see below) passes.
bool assembledCall(std::string_view s) {
  static constexpr ByteSet kGlue("\"'.()[]{} ");
  for (auto at = s.find('('); at != std::string_view::npos; at = s.find('(', at + 1)) {
    std::size_t b = at;
    while (b > 0 && s[b - 1] == ' ')
      --b;
    if (b == 0) continue;
    char before = s[b - 1];
    if (before != '"' && before != '\'' && before != ')' && before != ']' && before != '}')
      continue;
    char name[32];
    std::size_t n = 0;
    for (std::size_t k = b; k > 0 && at - k < 64; --k) {
      char c = s[k - 1];
      if (c == '/' && k >= 2 && s[k - 2] == '*') {  // the end of a /* */ comment
        std::size_t lo = at >= 64 ? at - 64 : 0;
        if (k - 2 <= lo) break;
        auto open = s.substr(lo, k - 2 - lo).rfind("/*");
        if (open == std::string_view::npos) break;
        k = lo + open + 1;
        continue;
      }
      if (isAlpha(c) || c == '_') {
        if (n == sizeof name) break;
        name[n++] = lowerAscii(c);
      } else if (!isDigit(c) && !kGlue.has(c)) {
        break;
      }
    }
    if (n < 4) continue;
    std::reverse(name, name + n);
    std::string_view joined(name, n);
    if (!commandFunctions().contains(joined)) {
      if (!joined.starts_with("string")) continue;
      joined.remove_prefix(6);
      if (!commandFunctions().contains(joined)) continue;
    }
    std::size_t p = skipCodeBlank(s, at + 1);
    if (p >= s.size()) continue;
    if (s[p] == '"' || s[p] == '\'' || s[p] == '$') return true;
    std::size_t q = p;
    while (q < s.size() && q < p + 40 && (isAlnum(s[q]) || s[q] == '_' || s[q] == '-'))
      ++q;
    if (q == p) continue;
    q = skipCodeBlank(s, q);
    if (q >= s.size() || s[q] != ')') continue;
    q = skipCodeBlank(s, q + 1);
    if (q < s.size() && s[q] == ';') return true;
  }
  return false;
}

bool phpFunction(std::string_view name) {
  static const WordSet functions(kPhpFunctions);
  if (functions.contains(name)) return true;
  // Whole families that only PHP names this way.
  for (std::string_view family : {"posix_", "pcntl_", "proc_", "curl_", "assert_"})
    if (name.size() > family.size() && equalsNoCase(name.substr(0, family.size()), family))
      return true;
  return false;
}

// Whether a quoted literal at `s[p]` holds a command line: its first word is
// a known command or an absolute path ('id', "/bin/sh -c x").
bool commandLiteral(std::string_view s, std::size_t p) {
  if (p >= s.size() || (s[p] != '\'' && s[p] != '"' && s[p] != '`')) return false;
  std::size_t b = p + 1;
  while (b < s.size() && s[b] == ' ')
    ++b;
  std::size_t e = b;
  while (e < s.size() && e < b + 24 && !isSpace(s[e]) && s[e] != s[p])
    ++e;
  auto word = s.substr(b, e - b);
  if (word.size() > 1 && word[0] == '/' && isAlpha(word[1])) return true;
  auto slash = word.find_last_of('/');
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  return namesCommand(word);
}

// PHP and Node.js calls that run commands or code on the server.
bool codeExecution(std::string_view s, int level) {
  // Every form below needs one of these characters; most values have none.
  static constexpr ByteSet kCodeChars("(<$[{_."), kNodeChars("_.["), kMarkup("<[{");
  if (!kCodeChars.anyIn(s)) return false;
  if (kNodeChars.anyIn(s) &&
      (containsNoCase(s, "child_process") || containsNoCase(s, "process.mainmodule") ||
       containsNoCase(s, "process.binding") || s.find("_$$ND_FUNC$$_") != std::string_view::npos ||
       containsNoCase(s, "process.spawn(") || containsNoCase(s, "process[") ||
       containsNoCase(s, "require[")))
    return true;
  if (level >= 1 && containsNoCase(s, "__js_function")) return true;
  // An endless loop handed to an evaluator: while(1), while(!0), while(this).
  if (level >= 2) {
    for (auto at = s.find("while"); at != std::string_view::npos; at = s.find("while", at + 5)) {
      auto p = skipCodeBlank(s, at + 5);
      if (p >= s.size() || s[p] != '(') continue;
      p = skipCodeBlank(s, p + 1);
      while (p < s.size() && p < at + 64 && s[p] == '(')
        p = skipCodeBlank(s, p + 1);
      if (p < s.size() &&
          (s[p] == '!' || s[p] == '-' || s[p] == '+' || isDigit(s[p]) ||
           containsNoCase(s.substr(p, 4), "this") || containsNoCase(s.substr(p, 4), "new ") ||
           containsNoCase(s.substr(p, 4), "true")))
        return true;
    }
  }
  const bool dollar = s.find('$') != std::string_view::npos;
  const bool markup = kMarkup.anyIn(s);
  if (level >= 1 && dollar &&
      (containsNoCase(s, "$_get[") || containsNoCase(s, "$_post[") ||
       containsNoCase(s, "$_request[") || containsNoCase(s, "$_server[") ||
       containsNoCase(s, "$_cookie[") || containsNoCase(s, "$_files[") ||
       containsNoCase(s, "$globals[")))
    return true;
  // PHP openings: <?php, <?=, "<? " with code, and the [php] / {php} tags of
  // template engines.
  if (level >= 1 && markup &&
      (containsNoCase(s, "<?php") || s.find("<?=") != std::string_view::npos ||
       containsNoCase(s, "[php]") || containsNoCase(s, "{php}") || containsNoCase(s, "[/php]") ||
       containsNoCase(s, "{/php}")))
    return true;
  if (level >= 1) {
    for (auto at = s.find("<?"); at != std::string_view::npos; at = s.find("<?", at + 2)) {
      auto p = skipCodeBlank(s, at + 2);
      if (p > at + 2 && p < s.size() && isAlpha(s[p]) && !containsNoCase(s.substr(p, 4), "xml "))
        return true;
    }
  }
  // A call through a variable or a string: $_(3), @$__['o'](5), ${@a}(10),
  // ("system")("id"). Only PHP code takes this shape; "$(" is the shell's.
  if (level >= 1 && s.find('(') != std::string_view::npos && (dynamicCall(s) || assembledCall(s)))
    return true;
  // Variable variables: ${'name'}, $ {CONSTANT}.
  if (level >= 2 && dollar) {
    for (auto at = s.find('$'); at != std::string_view::npos; at = s.find('$', at + 1)) {
      std::size_t p = at + 1;
      while (p < s.size() && p < at + 64 && s[p] == ' ')
        ++p;
      if (p > at + 1 && p < s.size() && s[p] == '{') return true;
    }
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!isAlpha(s[i]) || (i > 0 && (isAlnum(s[i - 1]) || s[i - 1] == '_'))) continue;
    std::size_t e = i;
    while (e < s.size() && e < i + 40 && (isAlnum(s[e]) || s[e] == '_' || s[e] == '.'))
      ++e;
    std::size_t p = skipCodeBlank(s, e);
    if (p >= s.size() || s[p] != '(') {
      i = e;
      continue;
    }
    auto name = s.substr(i, e - i);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && commandFunctions().contains(name.substr(dot + 1)) &&
        commandLiteral(s, skipCodeBlank(s, p + 1)))
      return true;
    if (phpFunction(name)) {
      p = skipCodeBlank(s, p + 1);
      // An argument that is code: a literal, a variable, another call.
      if (p < s.size() && (s[p] == '\'' || s[p] == '"' || s[p] == '$' || s[p] == '`'))
        return level >= 1 || commandFunctions().contains(name);
      if (level >= 2 && p < s.size() && (isAlpha(s[p]) || s[p] == ')')) {
        std::size_t q = p;
        while (q < s.size() && q < p + 40 && (isAlnum(s[q]) || s[q] == '_'))
          ++q;
        if (q < s.size() && (s[q] == '(' || s[q] == ')')) return true;
      }
    }
    i = e;
  }
  return false;
}

// Only Base64 letters: the cheap test before decoding.
bool base64Shaped(std::string_view s) {
  for (char c : s)
    if (!isAlnum(c) && c != '+' && c != '/' && c != '-' && c != '_' && c != '=') return false;
  return true;
}

// Text rather than binary: Base64 of an image or a key decodes to bytes that
// could hold "eval(" by chance.
bool printable(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    if (u >= 0x7F) return false;
  }
  return true;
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

// Shell syntax that ordinary text does not contain: a function definition
// (Shellshock), arithmetic and parameter-operator expansions, tilde
// directory-stack forms, bracket globs inside paths.
bool shellSyntax(std::string_view s, int level) {
  if (s.find("() {") != std::string_view::npos || s.find("(){") != std::string_view::npos)
    return true;
  if (level < 2) return false;
  if (s.find("$[") != std::string_view::npos || s.find("$((") != std::string_view::npos)
    return true;
  std::size_t close = s.find('}');
  for (auto at = s.find("${"); at != std::string_view::npos; at = s.find("${", at + 2)) {
    if (close != std::string_view::npos && close < at) close = s.find('}', at);
    auto inner = s.substr(
        at + 2, close == std::string_view::npos ? 40 : std::min<std::size_t>(close - at - 2, 64));
    static constexpr ByteSet kOperators("#%:/^,!");
    if (kOperators.anyIn(inner) && !containsNoCase(inner, "jndi")) return true;
  }
  if (s.size() <= 4 && s.size() >= 2 && s[0] == '~' && (s[1] == '+' || s[1] == '-')) return true;
  // /etc/[p]asswd, /bi[n]/sh: a glob class inside an absolute path.
  std::size_t closeBracket = s.find(']');
  for (auto at = s.find('['); at != std::string_view::npos; at = s.find('[', at + 1)) {
    if (closeBracket != std::string_view::npos && closeBracket < at) closeBracket = s.find(']', at);
    if (closeBracket == std::string_view::npos) break;
    if (closeBracket - at > 12) continue;
    std::size_t w = at;
    while (w > 0 && at - w < 256 && !isSpace(s[w - 1]))
      --w;
    if (s[w] == '/' && (at == w + 1 || s.substr(w, at - w).find('/') != std::string_view::npos))
      return true;
  }
  return false;
}

// Bash brace expansion builds words from parts: c{a,oun}t, {l,-lh}s,
// {,ip,a}. Returns the text with every group replaced by its `k`-th
// alternative.
std::string braceVariant(std::string_view s, std::size_t k) {
  std::string out;
  out.reserve(s.size());
  std::size_t close = s.find('}');
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      if (close != std::string_view::npos && close < i) close = s.find('}', i);
      auto group = s.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1);
      if (close != std::string_view::npos && group.find(',') != std::string_view::npos &&
          group.find('{') == std::string_view::npos) {
        std::size_t idx = 0, from = 0;
        while (idx < k) {
          auto comma = group.find(',', from);
          if (comma == std::string_view::npos) break;
          from = comma + 1;
          ++idx;
        }
        auto to = group.find(',', from);
        out.append(
            group.substr(from, to == std::string_view::npos ? group.size() - from : to - from));
        i = close;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// c{a,oun}t, {l,-lh}s, {,ip,a}: brace expansion that spells a command out of
// parts. The value's first word is expanded as bash does; its first
// non-empty result is the command name.
bool braceCommand(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ')
    ++i;
  std::size_t b = i;
  while (i < s.size() && s[i] != ' ' && s[i] != ';' && s[i] != '|' && s[i] != '&' && s[i] != '\n')
    ++i;
  auto word = s.substr(b, i - b);
  auto open = word.find('{');
  if (open == std::string_view::npos) return false;
  auto close = word.find('}', open);
  if (close == std::string_view::npos) return false;
  auto group = word.substr(open + 1, close - open - 1);
  if (group.find(',') == std::string_view::npos || group.find('{') != std::string_view::npos)
    return false;
  auto pre = word.substr(0, open), post = word.substr(close + 1);
  for (std::size_t from = 0;;) {
    auto comma = group.find(',', from);
    auto alt =
        group.substr(from, comma == std::string_view::npos ? group.size() - from : comma - from);
    if (pre.size() + alt.size() + post.size() > 20) return false;
    if (!pre.empty() || !alt.empty() || !post.empty()) {
      std::string name;
      for (auto part : {pre, alt, post})
        for (char c : part)
          name.push_back(lowerAscii(c));
      // A name cut by the braces is an evasion; a whole one must be a
      // command that is no ordinary word ({date,price} is a list).
      Cmd cls = commandClass(name);
      return cls == Cmd::kHard || (cls == Cmd::kSoft && (!pre.empty() || !post.empty()));
    }
    if (comma == std::string_view::npos) return false;
    from = comma + 1;
  }
}

bool judgeShell(std::string_view v, int level) {
  if (judgeCommand(v, 0, Start::kValue, level)) return true;
  // The characters where a command can start; the rest is skipped.
  static constexpr ByteSet kCommandStarts("`$<>{|&;\n\r");
  std::size_t nextComma = v.find(',');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!kCommandStarts.has(v[i])) continue;
    if (nextComma != std::string_view::npos && nextComma < i) nextComma = v.find(',', i);
    char c = v[i];
    char n = i + 1 < v.size() ? v[i + 1] : '\0';
    if (c == '`') {
      if (judgeCommand(v, i + 1, Start::kSubstitution, level)) return true;
    } else if ((c == '$' || c == '<' || c == '>') && n == '(') {
      if (judgeCommand(v, i + 2, Start::kSubstitution, level)) return true;
      ++i;
    } else if (c == '{' && nextComma != std::string_view::npos) {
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

}  // namespace

bool checkRce(std::string_view value, int level) {
  if (level < 0) level = kRceDefaultLevel;
  std::string buf;
  std::string_view norm = normalize(value, buf);
  // A serialized payload is often sent in Base64 (node-serialize's
  // {"x":"_$$ND_FUNC$$_function(){...}()"} in a cookie): code in a value
  // that decodes cleanly to text counts as code in the value.
  if (norm.size() >= 16 && norm.size() <= 65536 && base64Shaped(norm)) {
    if (auto decoded = base64Decode(norm);
        decoded && printable(*decoded) && codeExecution(*decoded, level))
      return true;
  }
  if (!suspicious(norm) && level < 2) return false;
  if (codeExecution(norm, level)) return true;
  if (shellSyntax(norm, level)) return true;
  if (level >= 1 && batchStatement(norm)) return true;
  // Most values hold nothing that the shell would remove.
  static constexpr ByteSet kShellQuoting("'\"^\\$\t\v\f");
  std::string unshelled;
  std::string_view s = norm;
  if (kShellQuoting.anyIn(norm)) s = unshelled = unshell(norm);
  if (judgeShell(s, level)) return true;
  if (s.find('{') != std::string_view::npos && s.find(',') != std::string_view::npos) {
    if (braceCommand(s)) return true;
    for (std::size_t k = 0; k < 3; ++k)
      if (judgeShell(braceVariant(s, k), level)) return true;
  }
  return false;
}

}  // namespace zelta::engine::detect
