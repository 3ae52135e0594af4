/*
 * Performs HTTP exchanges through libcurl, one easy handle per call, with a share handle that lets
 * calls reuse connections, DNS results and TLS sessions. send does the work and blocks until the
 * exchange ends; get and post only fill in a request for it. While curl runs, onHeader and onBody
 * collect the answer in an Exchange on send's stack, and addRoots may extend the trust store.
 * Afterwards send turns the outcome into a response or an error.
 */
#include "net/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zelta::net {

// The pointer leads into `headers` and holds only while that vector is left unchanged.
const std::string* ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

// Connection cache, DNS cache and TLS sessions shared by all calls.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl may share, indexed by curl_lock_data.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // curl hands back the pointer set as CURLSHOPT_USERDATA. The access kind is ignored, so readers
  // exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Shared*>(ud)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<Shared*>(ud)->locks[data].unlock();
  }
};

HttpClient::HttpClient() : shared_(new Shared) {
  // Global setup has to precede the other curl calls.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
  // Cleanup calls the lock functions, so the mutexes must still exist; hence the share goes before
  // Shared.
  curl_share_cleanup(shared_->share);
  delete shared_;
}

HttpClient& HttpClient::shared() {
  // Lives until the process ends; nothing tears it down while calls run.
  static HttpClient* client = new HttpClient;
  return *client;
}

namespace {

struct Exchange {
  ClientResponse res;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t len = size * n;
  // Checked before appending, so the stored body stays within the limit; a body of exactly
  // kMaxBodyBytes still passes.
  if (ex->res.body.size() + len > HttpClient::kMaxBodyBytes) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->res.body.append(data, len);
  return len;
}

// curl calls this once per header line, status lines and the closing blank line included.
// Returning anything but the full length would abort the transfer, so lines that are of no use are
// still reported as consumed.
size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->res.headers.clear();  // a new answer (after a redirect or 100 Continue)
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  for (auto& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  ex->res.headers.emplace_back(std::move(name), std::string(value));
  return len;
}

// Keeps the first letter and lowers the rest for error texts: "POST" becomes "Post".
std::string capitalised(std::string method) {
  for (size_t i = 1; i < method.size(); ++i)
    method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return method;
}

// curl reads a timeout of 0 as no limit, so zero and negative values are replaced by the default
// before the cap applies: 0 with a default of 30000 gives 30000, and 900000 gives 600000.
long clampMs(std::chrono::milliseconds v, std::chrono::milliseconds def) {
  if (v.count() <= 0) v = def;
  return static_cast<long>(std::min(v, HttpClient::kMaxTimeout).count());
}

// Adds the certificates of the PEM file `ud` to the connection's trust store,
// beside the system roots curl loaded.
CURLcode addRoots(CURL*, void* sslctx, void* ud) {
  const auto* file = static_cast<const std::string*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  BIO* bio = BIO_new_file(file->c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  int added = 0;
  // Reading stops at the end of the file or at the first entry that doesn't parse; certificates
  // added before that stay in the store.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so this one must be released.
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an entry in OpenSSL's per-thread error queue, which a later
  // TLS call on this thread could mistake for its own failure.
  ERR_clear_error();
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

zelta::Result<ClientResponse> HttpClient::send(const ClientRequest& req) {
  CURL* h = curl_easy_init();
  if (!h) return zelta::Error{"http client: cannot create a handle", true};
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers)
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // curl would otherwise wait for "100 Continue" before larger bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // These two limits also keep a redirect from leading to another scheme curl supports, such as
  // file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which act on the whole process and don't suit a
  // program with many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clampMs(req.timeout, kDefaultTimeout));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   clampMs(req.connectTimeout, kDefaultConnectTimeout));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (!req.caFile.empty()) {
    // Runs during the TLS setup inside curl_easy_perform. The pointer to caFile stays valid
    // because `req` outlives this blocking call.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA,
                     static_cast<void*>(const_cast<std::string*>(&req.caFile)));
  }
  if (req.method == "HEAD") {
    // Without this curl would wait for a body that an answer to HEAD doesn't carry.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // curl doesn't copy this data, so `req.body` must live until the transfer ends. The explicit
    // size lets it contain zero bytes. Setting the fields selects POST, and CUSTOMREQUEST then
    // puts the real method in the request line; a GET with a body comes this way too.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status belongs to the handle, so it has to be read before the cleanup.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);

  std::string what = capitalised(req.method) + " \"" + req.url + "\": ";
  // Tested before `rc`, because the aborted transfer also sets a curl error and would otherwise be
  // reported as a network failure.
  if (ex.tooLarge) return zelta::Error{what + "response body too large", false};
  if (rc != CURLE_OK)
    return zelta::Error{what + (errbuf[0] ? errbuf : curl_easy_strerror(rc)), true};
  ex.res.status = static_cast<int>(status);
  return std::move(ex.res);
}

zelta::Result<ClientResponse> HttpClient::get(const std::string& url) {
  ClientRequest req;
  req.url = url;
  return send(req);
}

zelta::Result<ClientResponse> HttpClient::post(const std::string& url,
                                               const std::string& contentType, std::string body) {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", contentType);
  req.body = std::move(body);
  return send(req);
}

}  // namespace zelta::net
