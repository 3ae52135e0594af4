#pragma once
// The request's parameter tables as the rules see them (waf.queryString,
// waf.form, waf.files, waf.cookies, waf.reqHeaders), parsed from the raw
// request. Pure functions; the runner turns their results into Lua tables
// only when a rule reads them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/script/request_view.h"

namespace zelta::engine {

// A name with its values in the order received; more than one value is a list.
using Params = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct UploadedFile {
  std::string name;      // form field
  std::string filename;  // as sent
  std::string content;
};

struct FormFields {
  Params fields;
  std::vector<UploadedFile> files;
};

// Takes a request part's parameters one at a time, in the order received:
// the runner builds its Lua tables straight from them, without a Params in
// between.
class ParamSink {
 public:
  virtual void add(std::string_view name, std::string_view value) = 0;

 protected:
  ~ParamSink() = default;
};

// The same parsers as below, into a sink; parseForm's files go to `files`.
void parseUrlEncoded(std::string_view text, ParamSink& out);
void parseQuery(std::string_view uri, ParamSink& out);
void parseForm(const RequestView& req, ParamSink& fields, std::vector<UploadedFile>& files);
void parseCookies(const RequestView& req, ParamSink& out);
void parseHeaders(const RequestView& req, ParamSink& out);

// `a=1&b=2` pairs, names and values URL-decoded; a bare `a` is `a` = "a".
Params parseUrlEncoded(std::string_view text);
// The query part of a request target (after `?`).
Params parseQuery(std::string_view uri);
// The body's fields by its Content-Type: URL-encoded (also a body sent
// without a Content-Type), multipart/form-data, or JSON flattened into path
// names (`user.name`, `items[0].id`).
FormFields parseForm(const RequestView& req);
// Every Cookie header's `name=value` pairs, values as sent.
Params parseCookies(const RequestView& req);
// Header names in lower case.
Params parseHeaders(const RequestView& req);

// The first header of that name (any case), or null.
const std::string_view* findHeader(const RequestView& req, std::string_view name);

}  // namespace zelta::engine
