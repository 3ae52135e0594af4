// The host's figures for the dashboard, read from the operating system on
// every request.

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "core/strings.h"
#include "vantor/api/answer.h"
#include "vantor/api/cpu_name.h"
#include "vantor/api/handlers.h"
#include "vantor/api/records.h"

namespace zelta::vantor::api {
namespace {

// Fills one SysInfo from /proc, statvfs, uname and the os-release files and answers it as a single
// record. getSysInfo runs one helper per source against the same SysInfo; each helper writes its
// own fields and returns a failing Status when its source cannot be read or lacks a figure it
// needs. Most /proc readers load the text whole with readFile and split it with wordsOf. Nothing
// is kept between requests, so the processor load is sampled twice within one request, with a
// pause in between.
constexpr const char* kVersion = "6.3.0";
// One step of 1024, not a whole GiB: toGiB divides by it three times, so 8589934592 bytes become
// 8.0.
constexpr double kGiB = 1024.0;

double toGiB(double bytes) {
  return bytes / kGiB / kGiB / kGiB;
}

// Reads until the stream ends instead of asking for a size first, because files under /proc
// commonly report a size of 0.
Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines of `text` split into whitespace-separated words.
std::vector<std::vector<std::string>> wordsOf(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // A blank line still adds an empty entry, so callers check the word count before they index.
    auto& words = out.emplace_back();
    std::string w;
    while (ls >> w)
      words.push_back(w);
  }
  return out;
}

// Text without a leading number gives 0 and anything after the digits is ignored; no error is
// reported.
uint64_t num(const std::string& s) {
  return std::strtoull(s.c_str(), nullptr, 10);
}

Status memory(SysInfo& info) {
  auto text = readFile("/proc/meminfo");
  if (!text) return text.error();
  uint64_t total = 0, available = 0;
  bool haveAvail = false;
  uint64_t freeKb = 0, buffers = 0, cached = 0;
  for (const auto& w : wordsOf(*text)) {
    if (w.size() < 2) continue;
    // The file counts in kB, so from here on the value is in bytes, whatever the variable names
    // say.
    uint64_t kb = num(w[1]) * 1024;
    if (w[0] == "MemTotal:") total = kb;
    if (w[0] == "MemAvailable:") available = kb, haveAvail = true;
    if (w[0] == "MemFree:") freeKb = kb;
    if (w[0] == "Buffers:") buffers = kb;
    if (w[0] == "Cached:") cached = kb;
  }
  // This also keeps the percentage below from dividing by zero.
  if (total == 0) return fail("memory statistics: no MemTotal in /proc/meminfo");
  // Older kernels have no MemAvailable line, so free, buffer and cache memory stand in for it. The
  // flag tells a missing line from a reported 0.
  if (!haveAvail) available = freeKb + buffers + cached;
  info.MemTotal = toGiB(static_cast<double>(total));
  // With 8000 total and 6000 available the result is 25. The min keeps the unsigned subtraction
  // from wrapping should available exceed total.
  info.MemUsedPercent =
      static_cast<double>(total - std::min(available, total)) / static_cast<double>(total) * 100.0;
  return {};
}

Status processorModel(SysInfo& info) {
  auto text = readFile("/proc/cpuinfo");
  if (!text) return text.error();
  struct utsname u {};
  // A failed uname only leaves the machine name empty; the request fails only if no processor name
  // comes out.
  const std::string machine = uname(&u) == 0 ? u.machine : "";
  info.CpuType = processorName(*text, machine);
  if (info.CpuType.empty()) return fail("processor information: no processor reported");
  return {};
}

// Counters that grow from boot, so only the difference between two samples says anything about the
// current load.
struct CpuTimes {
  uint64_t total = 0, busy = 0;
};

Result<CpuTimes> cpuTimes() {
  auto text = readFile("/proc/stat");
  if (!text) return text.error();
  for (const auto& w : wordsOf(*text)) {
    // The exact match skips the per-core lines such as cpu0. Five words are the label and the
    // figures up to idle; later columns that are absent stay 0.
    if (w.empty() || w[0] != "cpu" || w.size() < 5) continue;
    // user nice system idle iowait irq softirq steal guest guest_nice; the
    // guest times are already part of user and nice.
    uint64_t v[10] = {};
    for (size_t i = 1; i < w.size() && i <= 10; ++i)
      v[i - 1] = num(w[i]);
    CpuTimes t;
    for (size_t i = 0; i < 8; ++i)
      t.total += v[i];
    // Idle and iowait are not work: user 100, system 50, idle 800 and iowait 50 give total 1000
    // and busy 150.
    t.busy = t.total - v[3] - v[4];
    return t;
  }
  return fail("processor load: no aggregate processor line in /proc/stat");
}

Status processorLoad(SysInfo& info) {
  auto a = cpuTimes();
  if (!a) return a.error();
  // The request's thread blocks here; without the pause the two samples would hardly differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto b = cpuTimes();
  if (!b) return b.error();
  // Equal totals would divide by zero and a smaller second total would wrap the unsigned
  // difference; both count as no load.
  if (b->total <= a->total) {
    info.CpuUsedPercent = 0;
  } else {
    // A busy count that went backwards is taken as 0. Otherwise 30 more busy ticks out of 100 more
    // in total give 30 percent.
    double busy = b->busy >= a->busy ? static_cast<double>(b->busy - a->busy) : 0.0;
    info.CpuUsedPercent = std::min(100.0, busy / static_cast<double>(b->total - a->total) * 100);
  }
  return {};
}

Status disk(SysInfo& info, const std::string& root) {
  struct statvfs st {};
  if (statvfs(root.c_str(), &st) != 0) return fail("statfs " + root + ": " + std::strerror(errno));
  // statvfs gives its block counts in units of f_frsize, so every count is multiplied by it.
  double frsize = static_cast<double>(st.f_frsize);
  double total = static_cast<double>(st.f_blocks) * frsize;
  double used = static_cast<double>(st.f_blocks - st.f_bfree) * frsize;
  double avail = static_cast<double>(st.f_bavail) * frsize;
  // The total includes the reserved blocks, so the percentage below is not a share of it: 100
  // blocks with 20 free and 15 available give 80 / 95, about 84.2.
  info.DiskTotal = toGiB(total);
  // Of what ordinary users can have: reserved blocks count neither as used
  // nor as free, as df reports it.
  info.DiskUsedPercent = used + avail > 0 ? used / (used + avail) * 100.0 : 0.0;
  return {};
}

std::string osReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Matching the key together with "=" from the start of the line keeps ID from hitting ID_LIKE=
    // or VERSION_ID=.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string v = trimSpace(line.substr(key.size() + 1));
    // One matching pair of quotes is removed, so "12" in quotes becomes 12; escapes inside stay as
    // written. A key that is not found gives an empty string.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

Status host(SysInfo& info) {
  char name[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut short.
  if (gethostname(name, sizeof name - 1) != 0)
    return fail(std::string("host name: ") + std::strerror(errno));
  info.HostName = name;
  auto stat = readFile("/proc/stat");
  if (!stat) return stat.error();
  std::time_t boot = 0;
  for (const auto& w : wordsOf(*stat))
    if (w.size() >= 2 && w[0] == "btime") boot = static_cast<std::time_t>(num(w[1]));
  // Zero doubles as the mark for a missing btime line.
  if (boot == 0) return fail("host information: no boot time in /proc/stat");
  std::tm tm{};
  localtime_r(&boot, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  info.BootTime = buf;
  struct utsname u {};
  if (uname(&u) != 0) return fail(std::string("uname: ") + std::strerror(errno));
  std::string os = u.sysname;
  for (auto& c : os)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  info.Os = os;
  // Unlike the other sources this one is optional: if neither file opens, the platform fields keep
  // their initial values and the request goes on.
  auto rel = readFile("/etc/os-release");
  if (!rel) rel = readFile("/usr/lib/os-release");
  if (rel) {
    info.Platform = osReleaseValue(*rel, "ID");
    info.PlatformVersion = osReleaseValue(*rel, "VERSION_ID");
  }
  return {};
}

Status network(SysInfo& info) {
  auto text = readFile("/proc/net/dev");
  if (!text) return text.error();
  uint64_t rb = 0, rp = 0, sb = 0, sp = 0;
  int interfaces = 0;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    // Cutting at the colon rather than at blanks matters because the first counter may follow the
    // interface name directly, as in eth0:1234.
    std::istringstream ls(line.substr(colon + 1));
    uint64_t v[16] = {};
    size_t n = 0;
    while (n < 16 && ls >> v[n])
      ++n;
    // Columns 0 to 7 are received and 8 to 15 sent, each group starting with bytes and packets;
    // ten values are needed to reach the sent packets at index 9.
    if (n < 10) continue;
    // Every interface is added up, loopback included.
    rb += v[0], rp += v[1], sb += v[8], sp += v[9];
    ++interfaces;
  }
  if (interfaces == 0) return fail("network counters: no interface reported");
  info.NetBytesRecv = toGiB(static_cast<double>(rb));
  info.NetBytesSend = toGiB(static_cast<double>(sb));
  info.NetPacketsRecv = rp;
  info.NetPacketsSent = sp;
  return {};
}

}  // namespace

void getSysInfo(net::Request&, net::Response& res) {
  SysInfo info;
  // In this order; the first source that fails ends the request.
  const std::string root = GetRootDirectory();
  // The plus turns each lambda into a plain function pointer, which gives the list a single
  // element type. All take the root so that they share a signature, though only disk uses it.
  for (auto source : {+[](SysInfo&i, const std::string&) { return memory(i); },
                      +[](SysInfo&i, const std::string&) { return processorModel(i); },
                      +[](SysInfo&i, const std::string&) { return processorLoad(i); },
                      +[](SysInfo&i, const std::string&r) { return disk(i, r); },
                      +[](SysInfo&i, const std::string&) { return host(i); },
                      +[](SysInfo&i, const std::string&) { return network(i); }}) {
    if (Status st = source(info, root); !st) return answerErr(res, st.err());
  }
  info.Version = kVersion;
  answerRecord(res, info);
}

}  // namespace zelta::vantor::api
