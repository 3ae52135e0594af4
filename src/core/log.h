#pragma once
// Log lines go to standard error, each prefixed with the local date and time
// "YYYY/MM/DD hh:mm:ss ".

#include <fmt/core.h>
#include <string_view>

namespace zelta::log {

void line(std::string_view text);

// Writes the line and ends the process with status 1.
[[noreturn]] void fatalLine(std::string_view text);

// Ends the process at once with `status`, after flushing standard streams. No
// destructors run: other threads may still be using process-wide objects.
[[noreturn]] void exitNow(int status);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// The "%q" form: a text in double quotes with escapes.
std::string quote(std::string_view text);

}  // namespace zelta::log
