#!/usr/bin/env bash
# Runs the package helper's test copy as pkexec would run the installed one, without touching the system: in a
# private user and mount namespace, with a fresh /run (where the helper keeps its root-owned folder) and a
# recording apt-get (fake-apt-get.sh) mounted over /usr/bin/apt-get. dpkg, dpkg-deb and dpkg-query are the
# real ones.
#   run-helper-in-namespace.sh LOG HELPER ARGUMENTS...
# LOG: the file apt-get's calls are appended to. Environment: FAKE_APT_STATUS (apt-get's exit status, 0 unless
# set) and MICROPHONE_PACKAGE (copied to where the test helper finds the carried microphone package).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The inner script expands its own variables.
# shellcheck disable=SC2016
exec unshare --user --map-root-user --mount --propagation private bash -c '
  set -euo pipefail
  here=$1 log=$2
  shift 2
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/quillbridge-update-test
  printf "log=%q\nstatus=%q\n" "$log" "${FAKE_APT_STATUS:-0}" >/run/quillbridge-update-test/fake-apt-get.conf
  if [[ -n ${MICROPHONE_PACKAGE:-} ]]; then
    cp "$MICROPHONE_PACKAGE" "/run/quillbridge-update-test/Install Quillbridge Microphone.deb"
  fi
  mount --bind "$here/fake-apt-get.sh" /usr/bin/apt-get
  exec "$@"' bash "$here" "$@"
