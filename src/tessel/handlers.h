#pragma once
// The captcha service: its three API handlers, the built-in page and the
// route table, as a pure function from request to answer.

#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "tessel/challenge_id.h"
#include "tessel/challenge_store.h"

namespace zelta::tessel {

constexpr size_t kStoreCapacity = 64000;
constexpr auto kChallengeLife = std::chrono::seconds(60);
constexpr int kImgSize = 120;

struct Captcha {
  std::string root;                 // the program's directory, with a trailing '/'
  std::vector<std::string> images;  // picture names, read-only after start
  ChallengeStore store{kStoreCapacity, kChallengeLife};
  IdGenerator ids;
};

// The client address: a non-empty X-Waf-Ip header, else the connection's host.
std::string getIp(const net::Request& req);

void info(Captcha& c, net::Request& req, net::Response& res);
void img(Captcha& c, net::Request& req, net::Response& res);
void verify(Captcha& c, net::Request& req, net::Response& res);

// Routes a request: the captcha API group, the page's static files, and the
// page shell for every other path. A crash inside a handler answers 500.
void handle(Captcha& c, net::Request& req, net::Response& res);

}  // namespace zelta::tessel
