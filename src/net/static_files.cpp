/*
 * Builds handlers that answer GET and HEAD requests with files read from disk. The directory
 * handler takes a relative path from a route parameter, screens both it and the request path, and
 * joins it to the directory; the single-file handler goes straight to the shared serving step.
 * That step reads the whole file before it fills in the response, so a refusal or a failed read
 * ends in a plain 404 with nothing half written. Nothing is cached: every request opens the file
 * again.
 */
#include "net/static_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace zelta::net {
namespace {

// Starts from a fresh response, so headers or a body set earlier do not end up in the 404.
void notFound(Response& res) {
  res = Response{};
  res.status = 404;
  // The same answer as for a path no route knows.
  res.setHeader("Content-Type", "text/plain");
  res.body = "404 page not found";
}

// Reads a regular file whole; false for a directory, a missing or an
// unreadable file.
bool readRegularFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The check is made on the open descriptor, not the path, so the file tested is the one read
  // even if the path is replaced meanwhile. A read-only open succeeds on a directory, which is
  // turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out.clear();
  // The size only reserves memory; the loop below reads until end of file, so a file that changes
  // length meanwhile is taken as found.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fd);
  // read() ends with 0 at end of file and -1 on an error. After an error `out` may hold part of
  // the file, so the caller must drop it.
  return n == 0;
}

void serveFile(const std::string& path, Request& req, Response& res) {
  // Other methods get the 404 too, not a 405.
  if (req.method != "GET" && req.method != "HEAD") return notFound(res);
  std::string body;
  if (!readRegularFile(path, body)) return notFound(res);
  res.status = 200;
  res.setHeader("Content-Type", contentTypeOf(path));
  // The server leaves the body out of a HEAD answer and keeps its length.
  res.body = std::move(body);
}

}  // namespace

std::string contentTypeOf(std::string_view name) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr std::array<Entry, 22> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of('/');
  // A dot counts only in the last component: "v1.2/readme" has no extension and falls to the
  // default, while "a.tar.gz" is looked up as ".gz".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const auto& e : kTypes)
      if (ext.size() == strlen(e.ext) && strncasecmp(ext.data(), e.ext, ext.size()) == 0)
        return e.type;
  }
  return "application/octet-stream";
}

bool safeRelativePath(std::string_view rel) {
  if (rel.empty()) return false;
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
    return false;
  while (true) {
    size_t slash = rel.find('/');
    // Without a slash left, this takes the whole remainder. "css/app.css" passes as "css" then
    // "app.css"; "css/" fails because an empty component follows the slash.
    std::string_view part = rel.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

Handler staticDir(std::string dir, std::string param) {
  return [dir = std::move(dir), param = std::move(param)](Request& req, Response& res) {
    auto it = req.params.find(param);
    if (it == req.params.end()) return notFound(res);
    std::string_view rel = it->second;
    // Only one slash is dropped, so "//etc" becomes "/etc" and is refused below for its empty
    // first component.
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // An encoded slash or backslash in the raw path is never a way into
    // another directory, whatever it decodes to.
    std::string lowered = req.path;
    // Lowercased so that one search finds both "%2F" and "%2f".
    for (char& c : lowered)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos ||
        lowered.find("%00") != std::string::npos)
      return notFound(res);
    if (!safeRelativePath(rel)) return notFound(res);
    serveFile(dir + "/" + std::string(rel), req, res);
  };
}

Handler staticFile(std::string path) {
  return [path = std::move(path)](Request& req, Response& res) { serveFile(path, req, res); };
}

}  // namespace zelta::net
