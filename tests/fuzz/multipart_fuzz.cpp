// Multipart form bodies and URL-encoded forms as clients send them: the parts
// found must come from the body, and nothing may read past it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte gives the boundary length; the boundary comes next.
  size_t blen = data[0] % 16;
  if (size < 1 + blen) return 0;
  std::string boundary(reinterpret_cast<const char*>(data + 1), blen);
  std::string body(reinterpret_cast<const char*>(data + 1 + blen), size - 1 - blen);

  auto form = zelta::net::parseMultipart(body, boundary);
  if (form.ok()) {
    for (const auto& [name, files] : form->files)
      for (const auto& f : files) {
        if (f.content.size() > body.size()) __builtin_trap();
        if (f.filename.find('/') != std::string::npos && f.filename != "/") __builtin_trap();
      }
    for (const auto& [name, values] : form->values)
      for (const auto& v : values)
        if (v.size() > body.size()) __builtin_trap();
  }

  zelta::net::Request req;
  req.headers.emplace_back("content-type", "multipart/form-data; " + body.substr(0, 64));
  req.body = body;
  (void)zelta::net::parseForm(req);
  (void)zelta::net::parseQuery(body);
  (void)zelta::net::headerParam(body, "name");
  return 0;
}
