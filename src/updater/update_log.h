#pragma once
// The updater's log file: one line per entry, "YYYY-MM-DD hh:mm:ss <message>"
// in local time, appended; created with mode 0600.

#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::updater {

class UpdateLog {
 public:
  static Result<UpdateLog> open(const std::string& path);
  UpdateLog(UpdateLog&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UpdateLog(const UpdateLog&) = delete;
  ~UpdateLog();

  void log(std::string_view message);

 private:
  explicit UpdateLog(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The line written for `message` at the local time `t` (seconds since the epoch).
std::string LogLine(long long t, std::string_view message);

}  // namespace zelta::updater
