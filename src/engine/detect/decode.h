#pragma once
// Decoders shared by the rule helpers (waf.urlDecode, waf.base64Decode,
// waf.htmlEntityDecode) and the detectors' normalisation.

#include <optional>
#include <string>
#include <string_view>

namespace zelta::engine::detect {

// `%XX` escapes and `+` decoded; a `%` not followed by two hex digits stays.
std::string urlDecode(std::string_view s);
// The same, made in `buf` only when `s` has a `%` or a `+`: otherwise `s`
// itself, which most names and values are, without a copy.
std::string_view urlDecode(std::string_view s, std::string& buf);
// The decoded bytes, or nothing when `s` is not Base64 (standard or URL
// alphabet, padding optional).
std::optional<std::string> base64Decode(std::string_view s);
// HTML character references decoded: named (`&lt;`, `&quot;`, ... with or
// without the `;` where browsers accept that), decimal and hex, as UTF-8.
std::string htmlEntityDecode(std::string_view s);

}  // namespace zelta::engine::detect
