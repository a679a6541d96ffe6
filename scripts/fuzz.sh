#!/usr/bin/env bash
# Builds the request parser's libFuzzer target with Debian's clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it. Usage: scripts/fuzz.sh [runs] (default 1000000).
# The work folder is build-fuzz/ (or $QS_FUZZ_DIR); the corpus grows there, seeded from
# tests/fuzz/corpus. A crash leaves its input in the work folder and ends with a non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QS_FUZZ_DIR:-$root/build-fuzz}
runs=${1:-1000000}
if ! command -v clang++ >/dev/null && [ -z "${QS_CLANG:-}" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y clang
fi
clang=${QS_CLANG:-$(command -v clang++)}

mkdir -p "$work/corpus"
cp -n "$root"/tests/fuzz/corpus/requestparser/* "$work/corpus/" 2>/dev/null || true

"$clang" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/requestparser_fuzz" \
  "$root/tests/fuzz/RequestParserFuzz.cpp" "$root/localrest/RequestParser.cpp" \
  "$root/http/HttpMessage.cpp" "$root/utils/UrlEncode.cpp"

cd "$work"
status=0
./requestparser_fuzz -runs="$runs" -max_len=4096 -dict="$root/tests/fuzz/requestparser.dict" \
  -print_final_stats=1 corpus >"$work/last-run.log" 2>&1 || status=$?
grep -E "^#[0-9]+ +DONE|stat::number_of_executed_units|ERROR|SUMMARY|Test unit written" "$work/last-run.log" || true
exit "$status"
