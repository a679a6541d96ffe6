#!/usr/bin/env bash
# Builds the engine and every test with sanitizers and runs the test suite:
#   bash scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   bash scripts/sanitize.sh thread    ThreadSanitizer, in build-tsan/
# Extra arguments go to ctest (for example -R core.). Any sanitizer report, from a test or from a
# child program a test starts, fails the run; the reports are printed at the end. Suppressions
# are in scripts/sanitizers/. Test time limits are four times the normal ones: the sanitizers
# slow every process down several times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in
  address) folder=build-asan ;;
  thread) folder=build-tsan ;;
  *) echo "usage: $0 address|thread [ctest arguments...]" >&2; exit 2 ;;
esac
shift
build=${QS_SANITIZE_BUILD_DIR:-$root/$folder}
jobs=${QS_BUILD_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE="$mode" -DQS_BUILD_UI=OFF -DQS_TEST_TIMEOUT_SCALE=4 >/dev/null
cmake --build "$build" -j "$jobs"

# Every process writes its reports to a file of its own here (log_path adds the process id).
logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
supp=$root/scripts/sanitizers
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
if [[ $mode == address ]]; then
  export ASAN_OPTIONS="log_path=$logs/asan:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
else
  export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
fi

status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?

reports=$(find "$logs" -type f -size +0 | sort)
if [[ -n $reports ]]; then
  for report in $reports; do
    echo "==== $report"
    cat "$report"
  done
  echo "Sanitizer reports: $(echo "$reports" | wc -l) (in $logs)" >&2
  exit 1
fi
if ((status != 0)); then
  echo "Tests failed under the $mode sanitizer" >&2
  exit "$status"
fi
echo "No sanitizer report; every test passed ($mode)."
