// The engine unlock: the administrator's one request whose whole work is an
// engine call. No audit record is written for it.

#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/engine/engine_client.h"

namespace zelta::vantor::api {

void unlock(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, "无权访问");
  if (Status st = engine::NotifyChanges("unlock"); !st) return answerErr(res, st.err());
  answerSuccess(res);
}

}  // namespace zelta::vantor::api
