// An inspection request as it arrives: a multipart body (boundary "zz") whose
// fields and files carry the certificate and key texts, then the PEM reader,
// the key-pair check and the certificate reader on what it holds. The raw
// input also goes in whole as a certificate text, split at its first NUL byte
// into certificate and key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/form.h"
#include "vantor/api/cert_inspect.h"

using zelta::vantor::api::inspectCert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  size_t nul = in.find('\0');
  std::string_view cert = in.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  auto r = inspectCert(cert, key);
  if (!r.ok() && r.err().empty()) __builtin_trap();

  auto form = zelta::net::parseMultipart(in, "zz");
  if (form.ok()) {
    std::string c = form->value("cert"), k = form->value("key");
    if (auto f = form->file("certFiles[]")) c = f->content;
    if (auto f = form->file("keyFiles[]")) k = f->content;
    auto r2 = inspectCert(c, k);
    if (!r2.ok() && r2.err().empty()) __builtin_trap();
  }
  return 0;
}
