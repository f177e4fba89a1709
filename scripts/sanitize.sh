#!/usr/bin/env bash
# Builds the C++ suites that start no WebKit with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan, test seams on) and runs them. Any
# report, from a suite or from a process one of them starts, fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

build="$root/build/asan"
# The suites need a front end to embed, not a fresh one: take the test
# build's when it has one, otherwise this build makes its own.
dist=""
[ -f "$root/build/test/frontend/dist/index.html" ] && dist="$root/build/test/frontend/dist"
cmake -S "$root" -B "$build" -G Ninja -DWENDREL_TEST_HOOKS=ON -DWENDREL_SANITIZE=ON \
  -DWENDREL_FRONTEND_DIST="$dist" >/dev/null
cmake --build "$build" --target sanitize_suites

# AddressSanitizer's reports go to files, so that one from a child process or
# from a test that still passed is seen too. UndefinedBehaviorSanitizer, sharing
# the process with it, always writes to standard error: its reports are found
# in the output of every test that ctest keeps.
reports="$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/asan:log_exe_name=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
ctest --test-dir "$build" -L sanitize --output-on-failure -j "$(nproc)" "$@" || status=$?

shopt -s nullglob
found=("$reports"/*)
for f in "${found[@]}"; do
  echo "=== $(basename "$f")" >&2
  cat "$f" >&2
done
output="$build/Testing/Temporary/LastTest.log"
pattern='runtime error:|ERROR: (Address|Leak)Sanitizer'
if [ -f "$output" ] && grep -Eq "$pattern" "$output"; then
  echo "=== in the tests' output ($output)" >&2
  grep -E -A12 "$pattern" "$output" >&2
  found+=("$output")
fi
if ((${#found[@]})); then
  echo "Sanitizer reports found (above)." >&2
  status=1
fi
exit "$status"
