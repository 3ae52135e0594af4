#pragma once
// The answers every API handler gives: HTTP 200 with a JSON body, whatever
// the outcome. Object answers have their keys in ascending byte order; lists
// and records go through JsonSnakeCase.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/http.h"

namespace zelta::vantor::api {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// 200 with `body` as the JSON text of the answer.
void answerJson(net::Response& res, std::string body);

// {"err":"<msg>"}
void answerErr(net::Response& res, std::string_view msg);
// {"LastInsertId":<n>,"result":"success"}
void answerInsert(net::Response& res, int64_t lastInsertId);
// {"RowsAffected":<n>,"result":"success"}
void answerRows(net::Response& res, int64_t rowsAffected);
// {"result":"success"}
void answerSuccess(net::Response& res);
// The JsonSnakeCase form of the encoded JSON text.
void answerSnake(net::Response& res, std::string_view encoded);

template <class T>
void answerRecord(net::Response& res, const T& record) {
  answerSnake(res, json::encode(record));
}
// A list of records; no rows give `[]`, or `null` where the handler's answer
// has always been null for an empty result.
template <class T>
void answerList(net::Response& res, const std::vector<T>& records, bool nullWhenEmpty = false) {
  answerSnake(res,
              records.empty() && nullWhenEmpty ? std::string("null") : json::encodeList(records));
}

}  // namespace zelta::vantor::api
