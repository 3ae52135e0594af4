#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a bounded
# time over its corpus folder tests/fuzz/corpus/<name>/. Exits non-zero on a crash.
#
#   FUZZ_SECONDS   time per target (default: 90 s shared out, at most 20 s each)
#   FUZZ_RUNS      at most this many inputs per target (default 200000)
#   FUZZ_MERGE=1   add the inputs that reached new code to the corpus folder
#   FUZZ_JOBS      targets fuzzed at the same time (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz

SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELTA_FUZZ=ON -DZELTA_TESTS=OFF -DZELTA_BENCH=OFF -DZELTA_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD" -j2 --target fuzz_all

mapfile -t targets < <(find "$BUILD/fuzz-bin" -maxdepth 1 -type f -executable | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built" >&2
  exit 1
fi
per=${FUZZ_SECONDS:-$(( 90 / ${#targets[@]} ))}
[ "$per" -gt 20 ] && [ -z "${FUZZ_SECONDS:-}" ] && per=20
[ "$per" -lt 3 ] && per=3
runs=${FUZZ_RUNS:-200000}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz_one NAME BIN: one target over its corpus; what it has to say goes to
# $BUILD/NAME.report, its verdict to $BUILD/NAME.status.
fuzz_one() {
  local name=$1 bin=$2
  local corpus=$ROOT/tests/fuzz/corpus/$name
  mkdir -p "$corpus" "$BUILD/artifacts/$name"
  # New finds go to a scratch folder; the corpus in the repository is only read.
  local scratch
  scratch=$(mktemp -d)
  {
    echo "fuzz: $name for ${per}s or $runs runs"
    if ! "$bin" -max_total_time="$per" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name/" "$scratch" "$corpus" \
        >"$BUILD/$name.log" 2>&1; then
      echo "fuzz: $name FAILED; crashing input in $BUILD/artifacts/$name/ (add it to $corpus once fixed)"
      tail -40 "$BUILD/$name.log"
      echo 1 >"$BUILD/$name.status"
    else
      grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$BUILD/$name.log" | sed "s/^/fuzz: $name /"
      if [ "${FUZZ_MERGE:-0}" = 1 ]; then
        "$bin" -merge=1 "$corpus" "$scratch" >>"$BUILD/$name.log" 2>&1
      fi
      echo 0 >"$BUILD/$name.status"
    fi
  } >"$BUILD/$name.report" 2>&1
  rm -rf "$scratch"
}

# Each fuzzer is one process on one core: FUZZ_JOBS of them (default 2, the
# cores CI has) run side by side, each with the whole time and run budget.
jobs=${FUZZ_JOBS:-2}
running=0
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  rm -f "$BUILD/$name.status" "$BUILD/$name.report"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" "$bin" &
  running=$((running + 1))
done
wait

status=0
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  cat "$BUILD/$name.report" 2>/dev/null || echo "fuzz: $name left no report" >&2
  [ "$(cat "$BUILD/$name.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
