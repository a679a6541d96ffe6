#!/bin/sh
# Runs one QtTest program (with its launcher, e.g. xvfb-run) for CTest and passes its output on as
# it comes. QtTest ends with 0 when cases skipped themselves, and CTest would count that as a pass:
# a run that failed nothing but skipped a case ends here with 77, which CTest reports as skipped
# (SKIP_RETURN_CODE). A failure stays a failure, whatever else was skipped.
output=$(mktemp) || exit 1
status=$(mktemp) || exit 1
trap 'rm -f "$output" "$status"' EXIT
{ "$@" 2>&1; echo $? >"$status"; } | tee "$output"
code=$(cat "$status")
if [ "$code" -eq 0 ] && grep -Eq '^Totals: .*, [1-9][0-9]* skipped,' "$output"; then
    echo "A case skipped itself: reported as skipped"
    exit 77
fi
exit "$code"
