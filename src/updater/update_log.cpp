/*
 * Appends timestamped lines to a file whose descriptor the UpdateLog owns from open until its
 * destructor; log builds each line with LogLine and writes it.
 */
#include "updater/update_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zelta::updater {

Result<UpdateLog> UpdateLog::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  return UpdateLog(fd);
}

UpdateLog::~UpdateLog() {
  // A moved-from object holds -1, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

std::string LogLine(long long t, std::string_view message) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void UpdateLog::log(std::string_view message) {
  std::string line = LogLine(static_cast<long long>(std::time(nullptr)), message);
  // One write per line keeps lines whole in an appended file.
  size_t done = 0;
  // Resumes a short write where it ended and retries after a signal; another error drops the rest
  // of the line without telling the caller.
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace zelta::updater
