#pragma once
// Forms in request bodies: URL-encoded and multipart/form-data with uploaded
// files. Bodies are read whole by the server before this runs.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "net/http.h"

namespace zelta::net {

struct UploadedFile {
  std::string filename;  // the last path component of the name the client gave
  std::string contentType;
  std::string content;
};

struct Form {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<UploadedFile>> files;

  // The first value of `name`, or the empty text.
  std::string value(const std::string& name) const;
  // The first file uploaded as `name`, or nullptr.
  const UploadedFile* file(const std::string& name) const;
};

// The pairs of a query string or URL-encoded body ("a=1&b=x+y"), '+' read as a
// space; fails on a malformed escape.
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view text);

// The first value of `name` in the request's query string, or the empty text;
// pairs with a malformed escape are skipped.
std::string queryValue(const Request& req, std::string_view name);
// The same for a query string of its own.
std::string queryValue(std::string_view query, std::string_view name);

// The value of `param` in a header value such as
// `multipart/form-data; boundary="x"` (quotes removed), or the empty text.
std::string headerParam(std::string_view headerValue, std::string_view param);

// The parts of a multipart/form-data body with the given boundary.
Result<Form> parseMultipart(std::string_view body, std::string_view boundary);

// The request's form, by its Content-Type: URL-encoded or multipart.
Result<Form> parseForm(const Request& req);

}  // namespace zelta::net
