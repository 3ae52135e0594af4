/*
 * Turns the first PEM block of a text into its type and decoded bytes, copied so that OpenSSL's
 * buffers can be freed before returning.
 */
#include "vantor/ssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace zelta::vantor {

std::optional<SslPemBlock> firstPemBlock(std::string_view data) {
  // BIO_new_mem_buf takes an int length.
  if (data.size() > INT_MAX) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    // Keeps this failure out of later OpenSSL error reports.
    ERR_clear_error();
    return std::nullopt;
  }
  SslPemBlock block{name,
                    std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return block;
}

}  // namespace zelta::vantor
