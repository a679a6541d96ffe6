# The set-up the relay benches (bench-idle.sh, bench-reset.sh) share, sourced by them: sets root,
# build, engine and python, builds the engine unless QS_BENCH_ENGINE names one, and makes the work
# folder whose servers and files go when the bench ends or is interrupted.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}
engine=${QS_BENCH_ENGINE:-$build/bin/Quillstone-Core}
[[ -n ${QS_BENCH_ENGINE:-} ]] || cmake --build "$build" --target Quillstone-Core >/dev/null
python=$(bash "$root/scripts/python.sh" "$build")

work=$(mktemp -d)
cleanup() {
  trap - EXIT INT TERM
  bash "$root/tests/fakecloud/stop.sh" "$work/cloud" >/dev/null 2>&1 || true
  bash "$root/tests/s3/stop.sh" "$work/s3" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: servers stopped"; exit 130' INT TERM
