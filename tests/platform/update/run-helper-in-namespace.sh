#!/usr/bin/env bash
# Runs the package helper's test copy as pkexec would run the installed one, without touching the system: in a
# private mount namespace, with a fresh /run (where the helper keeps its root-owned folder) and a recording
# apt-get (fake-apt-get.sh) mounted over /usr/bin/apt-get; unprivileged in a user namespace of its own, or as
# root itself when HELPER_AS_ROOT=1 (the caller must be root). dpkg, dpkg-deb and dpkg-query are the real ones.
#   run-helper-in-namespace.sh LOG HELPER ARGUMENTS...
# LOG: the file apt-get's calls are appended to. Environment: FAKE_APT_STATUS (apt-get's exit status, 0 unless
# set); MICROPHONE_PACKAGE (copied to where the test helper finds the carried microphone package, mode
# MICROPHONE_PACKAGE_MODE or 0644, owner MICROPHONE_PACKAGE_OWNER when set); HELPER_GROUP_ENTRY
# (a line added to /etc/group inside the namespace, as root only).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
namespace=(unshare --user --map-root-user --mount --propagation private)
if [[ ${HELPER_AS_ROOT:-} == 1 ]]; then
  namespace=(unshare --mount --propagation private)
fi
# The inner script expands its own variables.
# shellcheck disable=SC2016
exec "${namespace[@]}" bash -c '
  set -euo pipefail
  here=$1 log=$2
  shift 2
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/quillbridge-update-test
  printf "log=%q\nstatus=%q\n" "$log" "${FAKE_APT_STATUS:-0}" >/run/quillbridge-update-test/fake-apt-get.conf
  if [[ -n ${MICROPHONE_PACKAGE:-} ]]; then
    carried="/run/quillbridge-update-test/Install Quillbridge Microphone.deb"
    cp "$MICROPHONE_PACKAGE" "$carried"
    chmod "${MICROPHONE_PACKAGE_MODE:-0644}" "$carried"
    if [[ -n ${MICROPHONE_PACKAGE_OWNER:-} ]]; then chown "$MICROPHONE_PACKAGE_OWNER" "$carried"; fi
  fi
  if [[ -n ${HELPER_GROUP_ENTRY:-} ]]; then
    { cat /etc/group; printf "%s\n" "$HELPER_GROUP_ENTRY"; } >/run/quillbridge-update-test/group
    mount --bind /run/quillbridge-update-test/group /etc/group
  fi
  mount --bind "$here/fake-apt-get.sh" /usr/bin/apt-get
  exec "$@"' bash "$here" "$@"
