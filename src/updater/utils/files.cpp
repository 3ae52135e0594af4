/*
 * Does the file work of an update in whole-file units. replace reads the file into memory, builds
 * the result by a plain scan or through regexReplace, and only then has writeText put it back, so
 * a failed read or a bad pattern leaves the file untouched. System call failures become a Status
 * with the errno text.
 */
#include "updater/utils/files.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zelta::updater {
namespace {

std::string sysError(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

Status writeText(const std::string& path, const std::string& text) {
  // Rewriting in place keeps the owner and mode of an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("open", path));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Made before close, which may change errno.
      std::string msg = sysError("write", path);
      ::close(fd);
      return fail(msg);
    }
    done += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so its result counts too.
  if (::close(fd) != 0) return fail(sysError("close", path));
  return {};
}

// `tmpl` with $n and ${n} replaced by the groups of the match, $$ by '$'.
std::string expand(const std::string& tmpl, const char* subject, const regmatch_t* groups,
                   size_t ngroups) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A '$' at the very end has nothing to refer to and is copied as it is.
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    size_t start = i + 1, end = start;
    bool braced = tmpl[start] == '{';
    if (braced) ++start, end = start;
    while (end < tmpl.size() && std::isdigit(static_cast<unsigned char>(tmpl[end])))
      ++end;
    // Without digits or a closing brace this is no reference: the '$' is kept and the scan goes on
    // behind it, so "$x" stays "$x".
    if (end == start || (braced && (end >= tmpl.size() || tmpl[end] != '}'))) {
      out += tmpl[i];
      continue;
    }
    size_t n = std::stoul(tmpl.substr(start, end - start));
    // A group number above 9, or a group that took no part in the match, expands to nothing.
    if (n < ngroups && groups[n].rm_so >= 0)
      out.append(subject + groups[n].rm_so, static_cast<size_t>(groups[n].rm_eo - groups[n].rm_so));
    // Leaves i on the last character used, since the loop adds one: "${12}" at 0 has start 2 and
    // end 4, so i becomes 4, the brace.
    i = braced ? end : end - 1;
  }
  return out;
}

Result<std::string> regexReplace(const std::string& text, const std::string& pattern,
                                 const std::string& tmpl) {
  regex_t re;
  if (int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED); rc != 0) {
    char msg[256];
    regerror(rc, &re, msg, sizeof msg);
    return fail(std::string("regexp: ") + msg);
  }
  constexpr size_t kGroups = 10;
  regmatch_t groups[kGroups];
  std::string out;
  size_t pos = 0;
  // The <= admits an empty match at the very end: "x*" on "ab" with the template "-" gives
  // "-a-b-".
  while (pos <= text.size()) {
    // Past the first match the pointer is no longer the start of the text, so '^' must not match
    // there.
    int flags = pos > 0 ? REG_NOTBOL : 0;
    if (regexec(&re, text.c_str() + pos, kGroups, groups, flags) != 0) break;
    const char* at = text.c_str() + pos;
    out.append(at, static_cast<size_t>(groups[0].rm_so));
    out += expand(tmpl, at, groups, kGroups);
    size_t advance = static_cast<size_t>(groups[0].rm_eo);
    if (groups[0].rm_eo == groups[0].rm_so) {
      // An empty match moves on by one character so the loop ends.
      if (pos + advance < text.size()) out += text[pos + advance];
      ++advance;
    }
    pos += advance;
  }
  // After an empty match at the end pos is one past the size, where append would throw.
  if (pos < text.size()) out.append(text, pos);
  regfree(&re);
  return out;
}

}  // namespace

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> readText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = sysError("read", path);
      ::close(fd);
      return fail(msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status move(const std::string& from, const std::string& to) {
  struct stat st;
  // Checked before the target is removed, so a missing source leaves the installed file in place.
  if (::stat(from.c_str(), &st) != 0) return fail(sysError("stat", from));
  std::error_code ec;
  if (S_ISDIR(st.st_mode))
    std::filesystem::remove_all(to, ec);
  else
    std::filesystem::remove(to, ec);
  // Removal errors show up in the rename, which is what counts.
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail("rename " + from + " " + to + ": " + std::strerror(errno));
  return {};
}

Status replace(const std::string& path, const std::string& oldText, const std::string& newText,
               bool regex) {
  auto text = readText(path);
  if (!text) return text.error();
  std::string out;
  if (regex) {
    auto replaced = regexReplace(*text, oldText, newText);
    if (!replaced) return replaced.error();
    out = std::move(*replaced);
  } else if (oldText.empty()) {
    // find would hit an empty text again and again without advancing, so the content is kept
    // unchanged.
    out = *text;
  } else {
    size_t pos = 0;
    for (;;) {
      size_t hit = text->find(oldText, pos);
      if (hit == std::string::npos) break;
      out.append(*text, pos, hit - pos);
      out += newText;
      // The search goes on in the original text behind the hit, so inserted text is not searched:
      // replacing "a" by "aa" ends.
      pos = hit + oldText.size();
    }
    out.append(*text, pos);
  }
  return writeText(path, out);
}

}  // namespace zelta::updater
