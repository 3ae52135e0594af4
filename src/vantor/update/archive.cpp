/*
 * Unpacks a gzip-compressed tar file below a destination, using libarchive and reporting failures
 * as a Status. Decompress makes the top directory, checks the file's first bytes, then goes
 * through the entries once, checking each name before joining it to the destination and writing
 * its content. Modes and times of directory entries are collected on the way and applied after the
 * last file. An error returns at once and leaves what was already unpacked in place.
 */
#include "vantor/update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace zelta::vantor {
namespace {

// Reads errno, so it has to run before close or another call that may change it; the error paths
// below build the message first for that reason.
std::string sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  // Created one level at a time so every new directory gets `mode`.
  std::filesystem::path cur;
  for (const auto& part : p) {
    // For /a/b this tries /, /a and /a/b. Levels that already exist give EEXIST and keep the mode
    // they have.
    cur /= part;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", cur));
  }
  // mkdir also reports EEXIST for a plain file, so only this check shows that the path ends in a
  // directory.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("mkdir", path));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
  return {};
}

struct Times {
  timespec atime, mtime;
};

// Each time falls back on its own: an entry with only a modification time gets `start` as its
// access time.
Times timesOf(archive_entry* e, const timespec& start) {
  Times t{start, start};
  if (archive_entry_atime_is_set(e))
    t.atime = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
  if (archive_entry_mtime_is_set(e))
    t.mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
  return t;
}

Status setTimes(const std::string& path, const Times& t) {
  timespec ts[2] = {t.atime, t.mtime};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return fail(sysError("chtimes", path));
  return {};
}

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Go's gzip reader checks the magic bytes before anything else; so do we,
// for the same message.
Status checkGzipHeader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path));
  unsigned char magic[2] = {0, 0};
  ssize_t n = ::read(fd, magic, 2);
  ::close(fd);
  if (n == 0) return fail("Error opening a gzip reader for " + path + ": EOF");
  // A file of a single byte ends up here too, as does a failed read; only an empty file is
  // reported as EOF.
  if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
    return fail("Error opening a gzip reader for " + path + ": gzip: invalid header");
  return {};
}

}  // namespace

// Compares whole elements, split at slashes and backslashes: a/../b and a trailing .. match, while
// a..b and ... do not. The loop runs one step past the last character so that the final element is
// checked as well.
bool HasDotDotElement(const std::string& name) {
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
      start = i + 1;
    }
  }
  return false;
}

// Empty and "." elements are dropped, so /opt/app/ with ./bin//x gives /opt/app/bin/x, and an
// absolute name such as /etc/x still lands below the base. A ".." would be kept, so names have to
// pass HasDotDotElement first.
std::string JoinBelow(const std::string& base, const std::string& name) {
  std::string out = base;
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      std::string part = name.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (out != "/") out += '/';
      out += part;
    }
  }
  return out;
}

Status TarGzipDecompressor::Decompress(const std::string& destination,
                                       const std::string& archivePath, bool destinationIsDir,
                                       mode_t umask) const {
  const mode_t dirMode = 0755 & ~umask;
  std::string top =
      destinationIsDir ? destination : std::filesystem::path(destination).parent_path().string();
  if (!top.empty())
    if (Status st = mkdirAll(top, dirMode); !st) return st;
  if (Status st = checkGzipHeader(archivePath); !st) return st;

  std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
  // Only these two: with every format enabled, garbage opens as an empty archive.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("Error opening a gzip reader for " + archivePath + ": " +
                archive_error_string(a.get()));

  timespec start;
  clock_gettime(CLOCK_REALTIME, &start);
  struct Dir {
    std::string path;
    mode_t mode;
    Times times;
  };
  std::vector<Dir> dirs;
  int64_t count = 0, total = 0;
  bool wroteFile = false;
  std::vector<char> buf(64 * 1024);

  for (;;) {
    ++count;
    // Directories count as well as files, and a limit of 0 or less turns the check off.
    if (FileLimit > 0 && count > FileLimit)
      return fail("tar archive contains too many files: " + std::to_string(count) + " > " +
                  std::to_string(FileLimit));
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archive_error_string(a.get()));

    const char* rawName = archive_entry_pathname(e);
    std::string name = rawName ? rawName : "";
    if (HasDotDotElement(name)) return fail("entry contains '..': " + name);
    std::string target = JoinBelow(destination, name);
    // Adds the size stated in the header before anything is written, so the entry that goes over
    // the limit is refused before its file is created.
    total += archive_entry_size(e);
    if (SizeLimit > 0 && total > SizeLimit)
      return fail("tar archive larger than limit: " + std::to_string(SizeLimit));

    const mode_t perm = archive_entry_perm(e) & 07777;
    if (archive_entry_filetype(e) == AE_IFDIR) {
      if (Status st = mkdirAll(target, dirMode); !st) return st;
      dirs.push_back({target, perm, timesOf(e, start)});
      continue;
    }

    // Files, and links as regular files with the entry's own (empty) content.
    std::string parent = std::filesystem::path(target).parent_path().string();
    if (!parent.empty())
      if (Status st = mkdirAll(parent, dirMode); !st) return st;
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return fail(sysError("open", target));
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        std::string msg = archive_error_string(a.get());
        ::close(fd);
        return fail(msg);
      }
      // write may take fewer bytes than asked: if 40000 of 65536 go out, the next round sends the
      // other 25536. An interrupted call is simply repeated.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          std::string msg = sysError("write", target);
          ::close(fd);
          return fail(msg);
        }
        done += w;
      }
    }
    // The mode given to open is cut by the process's own umask and has no effect on a file that
    // already exists, so it is set again here: 0775 with a umask of 022 gives 0755.
    if (::fchmod(fd, perm & ~umask) != 0) {
      std::string msg = sysError("chmod", target);
      ::close(fd);
      return fail(msg);
    }
    // Checked because some file systems report a failed write only at close.
    if (::close(fd) != 0) return fail(sysError("close", target));
    // Comes after the last write, which would otherwise move the modification time again.
    if (Status st = setTimes(target, timesOf(e, start)); !st) return st;
    wroteFile = true;
  }

  // An archive holding nothing but directories counts as empty too, and returns before their modes
  // are applied.
  if (!wroteFile) return fail("empty archive: " + archivePath);
  // Directory modes last: a read-only directory would refuse its own entries.
  for (const auto& d : dirs) {
    if (::chmod(d.path.c_str(), d.mode & ~umask) != 0) return fail(sysError("chmod", d.path));
    // Creating files changes a directory's modification time, so times set during the loop would
    // have been lost.
    if (Status st = setTimes(d.path, d.times); !st) return st;
  }
  return {};
}

}  // namespace zelta::vantor
