// The bare cost of a console login's password check: one bcrypt verification
// of cost 10 through the same function the login handler calls.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vantor/auth/password.h"

namespace {

constexpr const char* kPassword = "Bench#Login2024";

const std::string& storedHash() {
  static const std::string hash = [] {
    auto h = zelta::vantor::auth::hashPassword(kPassword);
    if (!h) {
      std::fprintf(stderr, "bcrypt: %s\n", h.err().c_str());
      std::abort();
    }
    return *h;
  }();
  return hash;
}

void BM_CheckPassword(benchmark::State& state) {
  const std::string& hash = storedHash();
  for (auto _ : state) {
    bool ok = zelta::vantor::auth::checkPassword(kPassword, hash);
    if (!ok) state.SkipWithError("the password did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
// Single: the floor of one login's latency. Two threads: what two cores can
// verify side by side, the bound on login throughput.
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
