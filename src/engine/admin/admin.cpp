/*
 * Answers admin requests by matching method and path to the callbacks in AdminActions, and checks
 * rule scripts by compiling them. Callbacks and checkRuleScript report errors as text, where empty
 * means success, and errorBody wraps that text as JSON. A callback that is not set counts as
 * success. A request that matches no action reaches the 404 at the end.
 */
#include "engine/admin/admin.h"

#include <lua.hpp>

#include <nlohmann/json.hpp>

#include <memory>

namespace zelta::engine {

namespace {

std::string errorBody(std::string_view text) {
  nlohmann::json j;
  j["err"] = std::string(text);
  // The text may quote request bytes that are not valid UTF-8. By default dump throws on those;
  // the replace handler writes U+FFFD instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::string kSuccess = "{\"result\":\"success\"}";

}  // namespace

std::string checkRuleScript(std::string_view script) {
  std::unique_ptr<lua_State, void (*)(lua_State*)> L(luaL_newstate(), lua_close);
  if (!L) return "out of memory";
  // "t": text only; a precompiled chunk could carry bytecode that the
  // verifier-less LuaJIT VM would run as it is.
  int rc = luaL_loadbufferx(L.get(), script.data(), script.size(), "rule", "t");
  // Loading only compiles the chunk and leaves it on the stack, so the script is never run here.
  if (rc == 0) return {};
  // The message lives in the Lua state's memory; the return copies it into a std::string before L
  // closes the state.
  const char* msg = lua_tostring(L.get(), -1);
  return msg ? msg : "the script does not compile";
}

net::Handler adminHandler(AdminActions actions) {
  return [actions = std::move(actions)](net::Request& req, net::Response& res) {
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    constexpr std::string_view prefix = "/zelta/admin/";
    std::string_view path = req.path;
    if (path.substr(0, prefix.size()) != prefix) {
      res.status = 404;
      res.body = errorBody("unknown admin path " + req.path);
      return;
    }
    std::string_view action = path.substr(prefix.size());
    bool get = req.method == "GET", post = req.method == "POST";
    if (get && (action == "sites" || action == "rules" || action == "cpks")) {
      std::string err = actions.reread ? actions.reread(action) : std::string();
      res.body = err.empty() ? kSuccess : errorBody(err);
      return;
    }
    if (get && action == "unlock") {
      if (actions.unlock) actions.unlock();
      res.body = kSuccess;
      return;
    }
    if (post && action == "check") {
      std::string err = checkRuleScript(req.body);
      res.body = err.empty() ? kSuccess : errorBody(err);
      return;
    }
    if (post && action == "purge") {
      std::string err = actions.purge ? actions.purge(req.body) : std::string();
      // A failed purge also shows in the status, while a failed reread or script check shows in
      // the body alone.
      if (!err.empty()) res.status = 400;
      res.body = err.empty() ? kSuccess : errorBody(err);
      return;
    }
    res.status = 404;
    res.body = errorBody("unknown admin action " + req.method + " " + std::string(action));
  };
}

}  // namespace zelta::engine
