#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a bounded
# time over its corpus folder tests/fuzz/corpus/<name>/. Exits non-zero on a crash.
#
#   FUZZ_SECONDS   time per target (default: 90 s shared out, at most 20 s each)
#   FUZZ_RUNS      at most this many inputs per target (default 200000)
#   FUZZ_MERGE=1   add the inputs that reached new code to the corpus folder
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
status=0
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  corpus=$ROOT/tests/fuzz/corpus/$name
  mkdir -p "$corpus" "$BUILD/artifacts/$name"
  # New finds go to a scratch folder; the corpus in the repository is only read.
  scratch=$(mktemp -d)
  echo "fuzz: $name for ${per}s or $runs runs"
  if ! "$bin" -max_total_time="$per" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name/" "$scratch" "$corpus" \
      >"$BUILD/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; crashing input in $BUILD/artifacts/$name/ (add it to $corpus once fixed)" >&2
    tail -40 "$BUILD/$name.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$BUILD/$name.log" | sed "s/^/fuzz: $name /"
    if [ "${FUZZ_MERGE:-0}" = 1 ]; then
      "$bin" -merge=1 "$corpus" "$scratch" >>"$BUILD/$name.log" 2>&1
    fi
  fi
  rm -rf "$scratch"
done
exit $status
