#pragma once
// Console passwords: the policy every password must meet, and bcrypt hashes.

#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::vantor::auth {

// At least 8 bytes, with an ASCII capital, an ASCII small letter, a digit and
// a character that is not a word character (punctuation, blank, any
// non-ASCII character; the underscore is a word character).
bool checkPwdPolicy(std::string_view password);

// A bcrypt hash of cost 10 in the "$2a$" form. Passwords longer than 72 bytes
// are refused rather than silently cut.
Result<std::string> hashPassword(std::string_view password);

// Whether `password` matches a "$2a$", "$2b$" or "$2y$" hash.
bool checkPassword(std::string_view password, std::string_view hash);

}  // namespace zelta::vantor::auth
