#!/usr/bin/env bash
# The long fuzzing run of the reliability campaign: every libFuzzer target, one
# after the other at the lowest priority, until it has run FUZZ_RUNS inputs
# (default 10,000,000) or FUZZ_SECONDS (default 3600) have passed. Builds the
# clang tree that scripts/fuzz.sh uses. FUZZ_UNIT_TIMEOUT (default 60)
# bounds one input's wall-clock time. FUZZ_NO_BUILD=1 skips the build, for a
# second lane started beside a first. Prints per target the executions, the
# coverage libFuzzer reports and whether anything was found; crashing inputs
# land in build/fuzz/artifacts/<target>/.
#
#   bench/campaign/fuzz_long.sh [target...]
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz
RUNS=${FUZZ_RUNS:-10000000}
SECONDS_PER=${FUZZ_SECONDS:-3600}
# libFuzzer's per-input time-out is wall-clock time: at the lowest priority on
# a busy machine an input that needs a tenth of a second can wait for seconds.
UNIT_TIMEOUT=${FUZZ_UNIT_TIMEOUT:-60}
# The fuzzers take only the processor time nothing else wants, so builds and
# benchmarks can run beside them.
if chrt --idle 0 true 2>/dev/null; then LOW=(chrt --idle 0); else LOW=(nice -n 19); fi
# The package target unpacks every input into a scratch directory; memory
# keeps the disk out of its pace.
[ -w /dev/shm ] && export TMPDIR=${TMPDIR:-/dev/shm}

SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELTA_FUZZ=ON -DZELTA_TESTS=OFF -DZELTA_BENCH=OFF -DZELTA_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null || exit 1
[ -n "${FUZZ_NO_BUILD:-}" ] || nice -n 19 cmake --build "$BUILD" -j1 --target fuzz_all || exit 1

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$BUILD/fuzz-bin" -maxdepth 1 -type f -executable -printf '%f\n' | sort)
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for name in "${targets[@]}"; do
  bin=$BUILD/fuzz-bin/$name
  mkdir -p "$BUILD/artifacts/$name" "$BUILD/long-corpus/$name"
  log=$BUILD/long-$name.log
  start=$(date +%s)
  # The repository's corpus seeds a working copy; new inputs stay out of the tree.
  "${LOW[@]}" "$bin" -runs="$RUNS" -max_total_time="$SECONDS_PER" -max_len=4096 -timeout="$UNIT_TIMEOUT" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name/" \
    "$BUILD/long-corpus/$name" "$ROOT/tests/fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
  cov=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  # Crashes, leaks, time-outs and memory blow-ups are findings. A "slow unit"
  # only says one input took over ten seconds of wall-clock time, which at the
  # lowest priority beside other work is mostly waiting for a processor: each
  # is run again alone and its time shown, for a judgement.
  found=$(find "$BUILD/artifacts/$name" -type f ! -name 'slow-unit-*' | wc -l)
  slow=""
  for unit in "$BUILD/artifacts/$name"/slow-unit-*; do
    [ -e "$unit" ] || continue
    t0=$(date +%s%N)
    "$bin" "$unit" >/dev/null 2>&1
    slow+=" $(basename "$unit")=$(( ($(date +%s%N) - t0) / 1000000 ))ms"
  done
  echo "fuzz-long: $name exit=$rc seconds=$took executions=${execs:-?} ${cov:-cov: ?} findings=$found" \
    "${slow:+slow units run again:$slow}"
  [ "$rc" -eq 0 ] && [ "$found" -eq 0 ] || status=1
done
exit $status
