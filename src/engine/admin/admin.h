#pragma once
// The admin interface vantor calls on every node: /zelta/admin/<action> over
// plain HTTP. An answer that contains "success" means done; any other answer
// is a JSON object {"err": text} that vantor shows to the console user.

#include <functional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zelta::engine {

struct AdminActions {
  // Re-read one part of the configuration and wait until it is in force;
  // an error text when it could not be read.
  std::function<std::string(std::string_view part)> reread;
  // Clear every temporary address ban.
  std::function<void()> unlock;
  // Remove what a purge body names from the cache; an error text when the
  // body is malformed.
  std::function<std::string(std::string_view body)> purge;
};

// Compiles a rule script without running it: empty when it compiles, else
// the compiler's message. Binary chunks are refused.
std::string checkRuleScript(std::string_view script);

// The handler for the admin listener.
net::Handler adminHandler(AdminActions actions);

}  // namespace zelta::engine
