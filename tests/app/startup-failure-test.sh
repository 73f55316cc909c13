#!/usr/bin/env bash
# A start-up that fails once the host's services are made ends the process with its error and status 1 instead
# of hanging: the host built to fail right after its recorder (QUILLBRIDGE_FAIL_AFTER_RECORDER), started inside
# the end-to-end environment (run-e2e-environment.sh), which gives it the display, sound server and buses that
# its services need.
#
#   startup-failure-test.sh FAILING_HOST OUTPUT_DIR
#
# The wait for the process to end is bounded (60 s, for slow sanitizer builds): a process still running then
# hangs, and the test fails. The time it took is printed, not checked.
set -euo pipefail
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

program=${1:?failing host}
output=${2:?output folder}
[[ -n ${QUILLBRIDGE_TEST_E2E:-} ]] || { echo "SKIPPED: run through tests/e2e/run-e2e-environment.sh"; exit 77; }
mkdir -p "$output"
log=$output/host.log
passed=0 failed=0
source "$(dirname "${BASH_SOURCE[0]}")/test-checks.sh"

started=$(date +%s%N)
status=0
timeout --kill-after=5 60 "$program" --allow-uninstalled >"$log" 2>&1 || status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "# the failing start ended with status $status after $elapsed_ms ms"

check "the process ends by itself (no hang)" test "$status" -ne 124 -a "$status" -ne 137
check "with status 1" [ "$status" -eq 1 ]
check "the error is logged" grep -q "Quillbridge Host cannot start: start-up failure after the recorder" "$log"
check "and told on standard error" grep -q "^quillbridge-host: start-up failure after the recorder" "$log"
check "no sanitizer report" bash -c "! grep -Eq 'ERROR: AddressSanitizer|runtime error:|LeakSanitizer' '$log'"

echo "$passed passed, $failed failed"
((failed == 0))
