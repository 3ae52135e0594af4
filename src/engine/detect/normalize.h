#pragma once
// The decoding every detector applies before judging a value: what attackers
// use to hide a payload from a filter that the application or the browser
// still reads as the payload.

#include <string>
#include <string_view>

namespace zelta::engine::detect {

// `value` with URL escapes (also double-encoded and `%uXXXX`), HTML character
// references, JavaScript/CSS escapes (`\u0027`, `\x27`, `\u{27}`), overlong
// UTF-8 forms of ASCII and full-width ASCII decoded, repeated until nothing
// changes (three rounds at most). `+` is left alone: values reach the
// detectors already form-decoded. Returns `value` itself, without copying,
// when it holds nothing to decode; otherwise a view of `buf`.
std::string_view normalize(std::string_view value, std::string& buf);

}  // namespace zelta::engine::detect
