#!/usr/bin/env bash
# Builds the benchmark programs in a release build (build/release, -O2) and runs
# each one, printing its figures and the ratios named in bench/ratios.txt.
# A missed ratio is reported, not failed; a crashing benchmark fails the script.
#
#   BENCH_MIN_TIME     seconds per benchmark and repetition (default 0.2)
#   BENCH_REPETITIONS  repetitions; the ratios use their medians (default 5)
#   BENCH_FILTER     run only the benchmarks matching this regular expression
#   BENCH_STEPS      "build" only builds, "run" only runs what was built
#                    (default both)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/release

STEPS=${BENCH_STEPS:-build run}
if [[ " $STEPS " == *" build "* ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DZELTA_BENCH=ON -DZELTA_TESTS=OFF -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target bench_all
fi
[[ " $STEPS " == *" run "* ]] || exit 0

mapfile -t programs < <(find "$BUILD/bench-bin" -maxdepth 1 -type f -executable | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench: no benchmark programs built" >&2
  exit 1
fi
status=0
for bin in "${programs[@]}"; do
  name=$(basename "$bin")
  echo "== $name"
  if ! "$bin" --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
      --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true \
      --benchmark_enable_random_interleaving=true \
      --benchmark_filter="${BENCH_FILTER:-.}" \
      --benchmark_out="$BUILD/$name.json" --benchmark_out_format=json; then
    echo "bench: $name FAILED" >&2
    status=1
  fi
done

# Ratios: figures of one run only, as the machine is shared.
/usr/bin/python3 - "$ROOT/bench/ratios.txt" "$BUILD" <<'PY'
import json, os, sys
ratios, build = sys.argv[1], sys.argv[2]
for line in open(ratios):
    line = line.split("#", 1)[0].split()
    if len(line) != 4:
        continue
    prog, num, den, limit = line
    path = os.path.join(build, prog + ".json")
    if not os.path.exists(path):
        continue
    times = {}
    for b in json.load(open(path))["benchmarks"]:
        # The median of the repetitions when there are several, else the one run.
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                times[b["run_name"]] = b["cpu_time"]
        else:
            times.setdefault(b["name"], b["cpu_time"])
    if num not in times or den not in times:
        continue
    r = times[num] / times[den]
    verdict = "ok" if r <= float(limit) else "MISSED"
    print(f"ratio {num} / {den} = {r:.2f} (CPU time, median; target <= {limit}): {verdict}")
PY
exit $status
