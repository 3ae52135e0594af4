#pragma once
// HTML character references, as browsers read them.

#include <string>
#include <string_view>

namespace zelta::engine::detect {

// When `s` starts with a character reference (`&name;`, `&#NN;`, `&#xHH;`, the
// `;` optional where browsers accept that), appends its text to `out`, sets
// `used` to its length and returns true.
bool decodeEntityAt(std::string_view s, std::string& out, std::size_t& used);

}  // namespace zelta::engine::detect
