// UTC2Local against the least a fixed-format conversion of the same RFC 3339
// text costs (sscanf, timegm, localtime_r, strftime), and on a mix of the forms
// the date parser knows. The "allocs" counter is heap allocations per call.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "core/time/parse_any.h"

namespace {
std::atomic<long> gAllocs{0};
}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see that
// the pair matches and warns about free() on memory from operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

const char* const kRfc3339[] = {
    "2024-05-01T10:20:30+08:00",         // offset, no fraction
    "2024-05-01T02:20:30Z",              // neither
    "2024-05-01T02:20:30.123456Z",       // fraction
    "2024-05-01T10:20:30.123456+08:00",  // both
};
const char* const kRfc3339Names[] = {"rfc3339_offset", "rfc3339_z", "rfc3339_fraction_z",
                                     "rfc3339_fraction_offset"};

const std::vector<std::string> kMixed = {
    "2024-05-01T10:20:30+08:00",
    "2024-05-01T02:20:30.5Z",
    "2024-05-01 02:20:30",
    "03/31/2014",
    "2014/03/31",
    "171113 14:14:20",
    "12 Feb 2024, 19:17",
    "May 8, 2009 5:57:51 PM",
    "Tue, 12 Mar 2024 08:30:00 GMT",
    "October 7th, 1970",
    "2014年04月08日",
    "20140601",
    "1332151919",
    "1332151919000",
    "12-31-2024",
    "123",
};

void reportAllocs(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before) /
                                                static_cast<double>(state.iterations()));
}

void BM_UTC2Local(benchmark::State& state, const char* text) {
  const long before = gAllocs.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(zelta::UTC2Local(text));
  reportAllocs(state, before);
}

// The fixed-format conversion: RFC 3339 with or without fraction, Z or offset.
std::string fixedFormat(const char* text) {
  std::tm tm{};
  int frac = 0, consumed = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return text;
  }
  const char* p = text + consumed;
  if (*p == '.') {
    int n = 0;
    std::sscanf(p, ".%d%n", &frac, &n);
    p += n;
  }
  long offset = 0;
  if (*p == '+' || *p == '-') {
    int hh = 0, mm = 0;
    std::sscanf(p + 1, "%2d:%2d", &hh, &mm);
    offset = (*p == '-' ? -1 : 1) * (hh * 3600L + mm * 60L);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t t = timegm(&tm) - offset;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void BM_FixedFormat(benchmark::State& state, const char* text) {
  const long before = gAllocs.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(fixedFormat(text));
  reportAllocs(state, before);
}

void BM_UTC2LocalMixed(benchmark::State& state) {
  const long before = gAllocs.load();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelta::UTC2Local(kMixed[i]));
    if (++i == kMixed.size()) i = 0;
  }
  reportAllocs(state, before);
}

}  // namespace

int main(int argc, char** argv) {
  // The figures are for a server in UTC+8, like the unit tests.
  setenv("TZ", "Asia/Shanghai", 0);
  tzset();
  // Both conversions must agree before their speed means anything.
  for (const char* text : kRfc3339) {
    if (zelta::UTC2Local(text) != fixedFormat(text)) {
      std::fprintf(stderr, "UTC2Local(%s) = %s, fixed format gives %s\n", text,
                   zelta::UTC2Local(text).c_str(), fixedFormat(text).c_str());
      return 1;
    }
  }
  for (size_t k = 0; k < std::size(kRfc3339); ++k) {
    benchmark::RegisterBenchmark((std::string("BM_UTC2Local/") + kRfc3339Names[k]).c_str(),
                                 BM_UTC2Local, kRfc3339[k]);
    benchmark::RegisterBenchmark((std::string("BM_FixedFormat/") + kRfc3339Names[k]).c_str(),
                                 BM_FixedFormat, kRfc3339[k]);
  }
  benchmark::RegisterBenchmark("BM_UTC2Local/mixed", BM_UTC2LocalMixed);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
