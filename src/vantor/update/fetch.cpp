/*
 * Runs both requests on libcurl easy handles. A request makes its own Handle, takes the shared
 * settings from commonOptions, then adds its time limits and write callback before
 * curl_easy_perform. A version answer is gathered in a string, while a package is streamed to disk
 * through a Sink. The target file is opened only once body bytes of a 200 answer arrive, or after
 * a 200 without a body, so a refused request leaves an existing file as it was. Transport failures
 * return an Error whose second field is true; the other failures go through fail.
 */
#include "vantor/update/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifndef ZELTA_UPDATE_SERVER
#error "ZELTA_UPDATE_SERVER is set by the build"
#endif

namespace zelta::vantor {
namespace {

// A version answer is a few bytes; anything this large is not one.
constexpr size_t kMaxVersionBytes = 64 * 1024;

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

struct Handle {
  CURL* h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Handle() : h(nullptr) {
    // curl_global_init has to finish before the first easy handle is made, and call_once keeps
    // that true when several threads start requests together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h = curl_easy_init();
  }
  ~Handle() {
    if (h) curl_easy_cleanup(h);
  }
};

// HTTPS only, redirects included, so a package never arrives in the clear.
void commonOptions(Handle& c, const std::string& url) {
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, c.errbuf);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (const char* ca = envOrNull("ZELTA_TEST_UPDATE_CA")) curl_easy_setopt(c.h, CURLOPT_CAINFO, ca);
}

std::string transportError(const Handle& c, CURLcode rc, const std::string& url) {
  std::string why = c.errbuf[0] ? c.errbuf : curl_easy_strerror(rc);
  return "Get \"" + url + "\": " + why;
}

// Returning fewer bytes than were offered makes libcurl abort the transfer. With 65000 bytes
// gathered, a chunk of 536 still fits the limit of 65536, one of 537 ends the request.
size_t collect(char* data, size_t size, size_t n, void* ud) {
  auto* body = static_cast<std::string*>(ud);
  if (body->size() + size * n > kMaxVersionBytes) return 0;
  body->append(data, size * n);
  return size * n;
}

struct Sink {
  CURL* h = nullptr;
  std::string path;
  mode_t mode = 0;
  int fd = -1;
  bool refused = false;  // status other than 200
  std::string error;

  // `mode` counts only when the file is created, less the process umask; an existing file is
  // emptied and keeps its mode.
  bool open() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) error = "open " + path + ": " + std::strerror(errno);
    return fd >= 0;
  }
};

size_t toFile(char* data, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  // First body bytes: the status line has been read by now, so the decision to create the file can
  // rest on it.
  if (s->fd < 0) {
    long status = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      s->refused = true;
      return 0;
    }
    if (!s->open()) return 0;
  }
  size_t len = size * n, done = 0;
  // write may take only part of the buffer, so the loop goes on from `done` until the whole chunk
  // is stored.
  while (done < len) {
    ssize_t w = ::write(s->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      s->error = "write " + s->path + ": " + std::strerror(errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return len;
}

}  // namespace

std::string UpdateServer() {
  std::string base = envOrNull("ZELTA_TEST_UPDATE_SERVER") ? envOrNull("ZELTA_TEST_UPDATE_SERVER")
                                                           : ZELTA_UPDATE_SERVER;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

Result<std::string> GetVersion() {
  const std::string url = UpdateServer() + "/wafversion";
  Handle c;
  if (!c.h) return fail("http client: cannot create a handle");
  commonOptions(c, url);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, 15000L);
  std::string body;
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
  if (CURLcode rc = curl_easy_perform(c.h); rc != CURLE_OK)
    return Error{transportError(c, rc, url), true};
  return body;
}

Status Download(const std::string& url, const std::string& path, mode_t mode) {
  Handle c;
  if (!c.h) return fail("http client: cannot create a handle");
  commonOptions(c, url);
  // A package may be large on a slow line; a stalled transfer is what ends it.
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, 30L * 60 * 1000);
  // Less than 1024 bytes per second for 60 seconds ends the transfer, well ahead of the 30 minute
  // cap.
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, 60L);
  Sink sink;
  sink.h = c.h;
  sink.path = path;
  sink.mode = mode;
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, toFile);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c.h);
  const bool opened = sink.fd >= 0;
  if (opened && ::close(sink.fd) != 0 && sink.error.empty())
    sink.error = "close " + path + ": " + std::strerror(errno);
  // The order matters: when toFile gives up, curl only reports a write error, so the reason kept
  // in the sink is looked at before `rc`.
  if (sink.refused) return fail("no update found");
  if (!sink.error.empty()) return fail(sink.error);
  if (rc != CURLE_OK) return Error{transportError(c, rc, url), true};
  // An answer without a body may never reach toFile, so its status is checked here.
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail("no update found");
  // An empty package still leaves its (empty) file, as a copy would.
  if (!opened) {
    if (!sink.open()) return fail(sink.error);
    ::close(sink.fd);
  }
  return {};
}

}  // namespace zelta::vantor
