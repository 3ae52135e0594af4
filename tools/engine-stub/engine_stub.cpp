// Stand-in for the firewall engine, used by the local run and the tests only.
//
//   zelta              starts the background process and returns once it listens
//   zelta -s reload    answers at once with status 0 (and records the call)
//
// The background process serves the engine's admin interface on plain HTTP
// (ZELTA_ENGINE_ADMIN, default 127.0.0.1:4447) and, when ZELTA_ENGINE_ACME_ADDR
// is set, files of ZELTA_ENGINE_ACME_DIR under /.well-known/acme-challenge/.
// Every admin call is appended as one JSON line to engine-calls.log beside the
// executable, so tests can check what was sent.
//
// A test makes the node refuse: each line of engine-answers beside the
// executable, "<action> <status> <body>", replaces the answer to that action
// (read at every call, so it can change while the engine runs).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

std::string g_dir;  // directory of the executable, with '/'
// Covers the connection threads of one process. A `zelta -s reload` run is a separate process with
// its own mutex, so between the two only the append mode of the log applies.
std::mutex g_logMu;

// A variable that is set but empty counts as unset, so an empty ZELTA_ENGINE_ACME_ADDR leaves the
// second listener off.
std::string envOr(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

// Returns the text with its quotes. The loop reads unsigned chars so that bytes from 0x80 up do
// not turn negative and fall into the control-character branch; they pass through unchanged.
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The stream is declared after the lock and so is closed, and its line flushed, before the mutex
// is released; lines from two threads cannot mix.
void record(const std::string& method, const std::string& action, const std::string& body) {
  std::lock_guard g(g_logMu);
  std::ofstream log(g_dir + "engine-calls.log", std::ios::app);
  log << "{\"method\":" << jsonText(method) << ",\"action\":" << jsonText(action)
      << ",\"body\":" << jsonText(body) << "}\n";
}

// Compiles the script without running it.
std::string checkScript(const std::string& body) {
  lua_State* L = luaL_newstate();
  // The script doubles as its chunk name, so Lua's syntax errors quote its beginning in front of
  // the line number.
  int rc = luaL_loadbuffer(L, body.data(), body.size(), body.c_str());
  std::string answer = "{\"result\":\"success\"}";
  if (rc != 0) {
    // The message belongs to the Lua state, so it has to be copied into the answer before
    // lua_close.
    const char* msg = lua_tostring(L, -1);
    answer = "{\"err\":" + jsonText(msg ? msg : "unknown error") + "}";
  }
  lua_close(L);
  return answer;
}

bool parseAddr(const std::string& addr, sockaddr_in& sa) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr.substr(0, colon);
  if (host.empty()) host = "0.0.0.0";
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  return inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

int listenOn(const std::string& addr) {
  sockaddr_in sa;
  if (!parseAddr(addr, sa)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// an error return instead of a SIGPIPE.
bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Content-Length tells the client where the body ends, which it needs because the connection may
// stay open for more requests. Statuses without a phrase of their own, such as a canned 403, go
// out as "Bad Request".
bool reply(int fd, int status, const std::string& type, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 404 ? "Not Found"
                       : status >= 500 ? "Internal Server Error"
                                       : "Bad Request";
  std::ostringstream h;
  h << "HTTP/1.1 " << status << ' ' << reason << "\r\nContent-Type: " << type
    << "\r\nContent-Length: " << body.size() << "\r\n\r\n";
  return sendAll(fd, h.str() + body);
}

using Route = std::string (*)(const std::string& method, const std::string& path,
                              const std::string& body, int& status);

// The answer engine-answers sets for `action`, if any.
bool cannedAnswer(const std::string& action, int& status, std::string& body) {
  // The first line that fits the action wins, and lines without a name and a number are skipped.
  // With `purge 500 {"err":"disk full"}` the action purge gets status 500 and the JSON as its
  // body.
  std::ifstream in(g_dir + "engine-answers");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    int code = 0;
    if (!(ls >> name >> code) || name != action) continue;
    // The rest of the line, spaces included, is the body; only the one space that separates it
    // from the status is dropped.
    std::getline(ls, body);
    if (!body.empty() && body[0] == ' ') body.erase(0, 1);
    status = code;
    return true;
  }
  return false;
}

// The caller presets status to 200, so the code here sets it only for failures.
std::string adminRoute(const std::string& method, const std::string& path, const std::string& body,
                       int& status) {
  const std::string prefix = "/zelta/admin/";
  // Without a '?' find gives npos, and substr then keeps the whole path.
  std::string target = path.substr(0, path.find('?'));
  if (target.rfind(prefix, 0) != 0) {
    status = 404;
    return "{\"err\":\"not found\"}";
  }
  std::string action = target.substr(prefix.size());
  // Recorded before an answer is chosen, so refused and unknown actions appear in the log as well.
  record(method, action, body);
  // Comes ahead of the built-in answers, so a test can override any action, even one the code
  // below does not know.
  if (std::string canned; cannedAnswer(action, status, canned)) return canned;
  if (action == "check" && method == "POST") return checkScript(body);
  if (method == "GET" &&
      (action == "sites" || action == "rules" || action == "cpks" || action == "unlock"))
    return "{\"result\":\"success\"}";
  if (method == "POST" && action == "purge") return "{\"result\":\"success\"}";
  status = 404;
  return "{\"err\":\"unknown action\"}";
}

std::string acmeRoute(const std::string& method, const std::string& path, const std::string&,
                      int& status) {
  const std::string prefix = "/.well-known/acme-challenge/";
  std::string token = path.substr(0, path.find('?'));
  if (method != "GET" || token.rfind(prefix, 0) != 0) {
    status = 404;
    return "not found";
  }
  token = token.substr(prefix.size());
  // A token has to be a single file name: an empty one, or one with a slash or two dots in a row,
  // gets 404 before a path is built from it.
  if (token.empty() || token.find('/') != std::string::npos ||
      token.find("..") != std::string::npos) {
    status = 404;
    return "not found";
  }
  std::ifstream in(envOr("ZELTA_ENGINE_ACME_DIR", (g_dir + "../html").c_str()) +
                       "/.well-known/acme-challenge/" + token,
                   std::ios::binary);
  if (!in) {
    status = 404;
    return "not found";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs on a thread of its own and owns fd, closing it on every way out. One connection can carry
// several requests: buf keeps bytes that arrived beyond the current request, and the next turn of
// the loop starts with them.
void serveConn(int fd, Route route) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A client that hangs up between requests ends here too. The size test stops a head that
      // passes 1 MiB without its closing blank line.
      if (n <= 0 || buf.size() > (1 << 20)) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    // The 4 is the length of the blank-line marker. What stays in buf is the start of the body, or
    // of the next request.
    buf.erase(0, end + 4);
    std::istringstream hs(head);
    std::string method, path, version, line;
    hs >> method >> path >> version;
    size_t length = 0;
    bool close = version == "HTTP/1.0";
    // Extraction of the version stopped before the line end; this consumes the remainder so that
    // the loop below starts at the first header.
    std::getline(hs, line);
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (!value.empty() && value[0] == ' ')
        value.erase(0, 1);
      if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "connection" && (value == "close" || value == "Close")) close = true;
    }
    // Part or all of the body may have come in with the head, so only the missing bytes are read.
    // Without a Content-Length header length is 0 and the body is empty.
    while (buf.size() < length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string body = buf.substr(0, length);
    buf.erase(0, length);
    int status = 200;
    std::string answer = route(method, path, body, status);
    bool isJson = route == adminRoute;
    if (!reply(fd, status, isJson ? "application/json" : "text/plain", answer) || close) break;
  }
  ::close(fd);
}

// Does not return, and main counts on that. A failed accept is simply tried again, and each
// connection gets a detached thread.
void acceptLoop(int lfd, Route route) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serveConn, fd, route).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  char exe[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "./zelta";
  // Keeps everything up to the last slash: "/srv/bin/zelta" gives "/srv/bin/".
  g_dir = path.substr(0, path.rfind('/') + 1);

  if (argc == 3 && std::strcmp(argv[1], "-s") == 0) {
    record("SIGNAL", argv[2], "");
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: zelta [-s reload]\n");
    return 2;
  }

  // Carries one byte from the background process to the launcher: 'y' once the listeners are up,
  // 'n' when one could not be opened.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) {
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child reports. The launcher has closed its own write end, so a child that
    // dies without a word makes read return 0, and the exit status is 1.
    ssize_t got = ::read(ready[0], &c, 1);
    return got == 1 && c == 'y' ? 0 : 1;
  }

  // The background process: detached from the caller's session and streams, so
  // whoever started the launcher sees it return.
  ::close(ready[0]);
  ::setsid();
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  int logfd = ::open((g_dir + "engine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(logfd >= 0 ? logfd : devnull, 1);
  ::dup2(logfd >= 0 ? logfd : devnull, 2);
  // Also covers the write to the ready pipe in case the launcher is already gone; sendAll has its
  // own flag for sockets.
  std::signal(SIGPIPE, SIG_IGN);

  std::string adminAddr = envOr("ZELTA_ENGINE_ADMIN", "127.0.0.1:4447");
  // Listening has to come before the 'y': the kernel then queues connections made right after the
  // launcher returns, even if acceptLoop has not started yet.
  int admin = listenOn(adminAddr);
  if (admin < 0) {
    std::fprintf(stderr, "zelta: cannot listen on %s: %s\n", adminAddr.c_str(),
                 std::strerror(errno));
    (void)!::write(ready[1], "n", 1);
    return 1;
  }
  std::string acmeAddr = envOr("ZELTA_ENGINE_ACME_ADDR", "");
  if (!acmeAddr.empty()) {
    int acme = listenOn(acmeAddr);
    if (acme < 0) {
      std::fprintf(stderr, "zelta: cannot listen on %s\n", acmeAddr.c_str());
      (void)!::write(ready[1], "n", 1);
      return 1;
    }
    std::thread(acceptLoop, acme, acmeRoute).detach();
  }
  (void)!::write(ready[1], "y", 1);
  ::close(ready[1]);
  acceptLoop(admin, adminRoute);
}
