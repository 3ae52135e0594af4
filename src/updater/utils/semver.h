#pragma once
// Semantic versions as the installed configuration writes them: a leading
// "v" and missing minor or patch numbers are accepted.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;  // without the '-'
  std::string metadata;    // without the '+'
};

// Fails with "Invalid Semantic Version" on anything else.
Result<Version> ParseVersion(std::string_view text);

// Whether `v` satisfies the condition "< bound". A version with a
// pre-release tag satisfies no condition.
bool Below(const Version& v, const Version& bound);

}  // namespace zelta::updater
