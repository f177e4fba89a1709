#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) in build/fuzz and runs each from a copy
# of its committed seed corpus, several at once. Exits non-zero on any finding
# (crash, sanitizer report, hang, out-of-memory, broken invariant) and names
# the target and the input that caused it.
#
#   bash scripts/fuzz.sh [--seconds N] [--jobs N] [--target NAME]...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=30
jobs=$(nproc)
only=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --target) only+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

bash "$root/scripts/install-packages.sh" clang-16 libclang-rt-16-dev g++ cmake ninja-build pkg-config \
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libsodium-dev

build="$root/build/fuzz"
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build"

targets=()
for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
if ((${#only[@]})); then targets=("${only[@]}"); fi

runs="$build/runs"
# Reports name functions and lines instead of bare addresses.
symbolizer=$(command -v llvm-symbolizer-16 llvm-symbolizer 2>/dev/null | head -n 1 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
run_one() {
  local t=$1 work="$runs/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$root/fuzz/corpus/$t/." "$work/corpus/"
  local dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=("-dict=$root/fuzz/dict/$t.dict")
  # Runs from the work folder: nothing the fuzzer writes lands in the repository.
  local status=0
  (cd "$work" && "$build/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" >"$work/log" 2>&1) ||
    status=$?
  echo "$status" >"$work/status"
}

for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { echo "no such target: $t" >&2; exit 2; }
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzzing $t for ${seconds}s"
  run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  work="$runs/$t"
  status=$(cat "$work/status" 2>/dev/null || echo 1)
  found=$(find "$work/artifacts" -type f | sort)
  summary=$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$work/log" | grep -oE '[0-9]+$' || true)
  if ((status != 0)) || [ -n "$found" ]; then
    failed=1
    echo "FINDING in $t (exit $status); log: $work/log"
    grep -E 'ERROR: |invariant broken|SUMMARY: ' "$work/log" | head -n 3 | sed 's/^/  /'
    for f in $found; do echo "  input: $f"; done
  else
    echo "ok $t: ${execs:-?} executions, ${summary:-no stats}"
  fi
done
exit "$failed"
