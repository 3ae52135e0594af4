#pragma once
// The pass a client earns by solving the captcha: a cookie that names its
// address and its end, signed with the node's key (HMAC-SHA256), so that it
// cannot be forged, stretched or carried to another address.

#include <chrono>
#include <string>
#include <string_view>

namespace zelta::engine {

inline constexpr std::string_view kPassCookie = "zelta_pass";

class PassKey {
 public:
  // An empty secret: a random key of this process.
  explicit PassKey(std::string_view secret);
  // The cookie's value for `ip`, ending at `until` (seconds since the epoch).
  std::string mint(std::string_view ip, long long until) const;
  // Whether `value` is a pass of this key for `ip` that has not ended at `now`.
  bool valid(std::string_view value, std::string_view ip, long long now) const;

 private:
  std::string mac(std::string_view ip, long long until) const;
  std::string key_;
};

// The value of cookie `name` among the request's Cookie header values.
std::string_view cookieValue(std::string_view cookieHeader, std::string_view name);

}  // namespace zelta::engine
