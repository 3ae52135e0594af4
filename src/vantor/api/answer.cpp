/*
 * Turns handler outcomes into JSON replies: the helpers each shape a body and end in answerJson,
 * which sets status, content type and body together, so a client tells failure from success by the
 * "err" key.
 */
#include "vantor/api/answer.h"

namespace zelta::vantor::api {

void answerJson(net::Response& res, std::string body) {
  res.status = 200;
  res.setHeader("Content-Type", kJsonContentType);
  res.body = std::move(body);
}

void answerErr(net::Response& res, std::string_view msg) {
  answerJson(res, json::MapObject().set("err", msg).str());
}

void answerInsert(net::Response& res, int64_t lastInsertId) {
  // Uppercase letters sort before lowercase in byte order, so "LastInsertId" precedes "result".
  answerJson(res,
             json::MapObject().set("LastInsertId", lastInsertId).set("result", "success").str());
}

void answerRows(net::Response& res, int64_t rowsAffected) {
  answerJson(res,
             json::MapObject().set("RowsAffected", rowsAffected).set("result", "success").str());
}

void answerSuccess(net::Response& res) {
  answerJson(res, json::MapObject().set("result", "success").str());
}

void answerSnake(net::Response& res, std::string_view encoded) {
  answerJson(res, JsonSnakeCase(encoded));
}

}  // namespace zelta::vantor::api
