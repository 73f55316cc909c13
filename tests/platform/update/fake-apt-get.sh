#!/bin/sh
# Stands in for /usr/bin/apt-get inside run-helper-in-namespace.sh: appends its arguments, then the SHA-256 of
# its last argument when that is a file, to the log the namespace's configuration names, and exits with the
# status it names.
log=/dev/null
status=0
# shellcheck source=/dev/null
. /run/quillbridge-update-test/fake-apt-get.conf
printf '%s\n' "$*" >>"$log"
for last; do :; done
if [ -f "$last" ]; then
  sha256sum "$last" | cut -d' ' -f1 >>"$log"
fi
exit "$status"
