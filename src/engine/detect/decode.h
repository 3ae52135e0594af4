#pragma once
// Decoders shared by the rule helpers (waf.urlDecode, waf.base64Decode,
// waf.htmlEntityDecode) and the detectors' normalisation.

#include <optional>
#include <string>
#include <string_view>

namespace zelta::engine::detect {

// `%XX` escapes and `+` decoded; a `%` not followed by two hex digits stays.
std::string urlDecode(std::string_view s);
// The decoded bytes, or nothing when `s` is not Base64 (standard or URL
// alphabet, padding optional).
std::optional<std::string> base64Decode(std::string_view s);
// HTML character references decoded: named (`&lt;`, `&quot;`, ... with or
// without the `;` where browsers accept that), decimal and hex, as UTF-8.
std::string htmlEntityDecode(std::string_view s);

}  // namespace zelta::engine::detect
