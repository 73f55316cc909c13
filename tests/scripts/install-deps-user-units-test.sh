#!/usr/bin/env bash
# What scripts/install-deps --tests does after installing the test packages: every package installed since the
# list taken before has its systemd user units disabled for the machine's users, a dependency apt brought along as
# much as a package the script names; a package that was there before keeps its units as they were. The script's
# own functions run on a tree of this test's (a dpkg database and unit files, as Debian's packages leave them),
# with the real dpkg-query and systemctl (--root).
#
#   install-deps-user-units-test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?source folder}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

if ! command -v systemctl >/dev/null; then
  [[ ${QUILLBRIDGE_REQUIRE_SERVICES:-0} != 1 ]] || fail "systemctl is missing (scripts/install-deps installs it)"
  echo "SKIPPED: systemctl is missing"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbridge-install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=SCRIPTDIR/../../scripts/install-deps
source "$source_dir/scripts/install-deps"
root=$work/root
sudo=()
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$root/usr/lib/systemd/user" "$root/etc/systemd/user"
# /usr merged, as on Debian 12: what a package lists under /lib lies under /usr/lib.
ln -s usr/lib "$root/lib"
: >"$admin/status"
echo 1 >"$admin/info/format"
for target in default sockets timers; do
  printf '[Unit]\nDescription=%s\n' "$target" >"$root/usr/lib/systemd/user/$target.target"
done

# package NAME[:ARCH] FILE...: installs a package of these files into the tree, as dpkg records it. A unit file
# (NAME.service, .socket or .timer under lib/systemd/user) can be enabled, and is, as Debian does for every user;
# a unit named static-* has no [Install] section.
package() {
  local name=${1%%:*} arch=${1#*:} file unit
  shift
  [[ $arch != "$name" ]] || arch=all
  {
    echo "Package: $name"
    echo "Status: install ok installed"
    echo "Architecture: $arch"
    [[ $arch == all ]] || echo "Multi-Arch: same"
    echo "Maintainer: Quillbridge Tests <tests@localhost>"
    echo "Version: 1.0"
    echo "Description: $name"
    echo
  } >>"$admin/status"
  local list=$admin/info/$name.list
  [[ $arch == all ]] || list=$admin/info/$name:$arch.list
  printf '%s\n' "$@" >"$list"
  for file in "$@"; do
    mkdir -p "$(dirname "$root$file")"
    unit=${file##*/}
    case $unit in
      static-*) printf '[Unit]\nDescription=%s\n\n[Service]\nExecStart=/bin/true\n' "$unit" ;;
      *.service) printf '[Service]\nExecStart=/bin/true\n\n[Install]\nWantedBy=default.target\n' ;;
      *.socket) printf '[Socket]\nListenStream=%%t/%s\n\n[Install]\nWantedBy=sockets.target\n' "$unit" ;;
      *.timer) printf '[Timer]\nOnCalendar=daily\n\n[Install]\nWantedBy=timers.target\n' ;;
      *) echo "$unit" ;;
    esac >"$root$file"
    if [[ $file == */systemd/user/* && $unit != static-* && $unit != *@* ]]; then
      systemctl --root="$root" --global --quiet enable "$unit"
    fi
  done
}

# expect_state STATE UNIT...: what systemctl says of each unit for every user.
expect_state() {
  local state=$1 unit actual
  shift
  for unit in "$@"; do
    actual=$(systemctl --root="$root" --global is-enabled "$unit" || true)
    [[ $actual == "$state" ]] || fail "$unit is $actual for users, not $state"
  done
}

# On the machine before: a keyring of the desktop's own, and a program without units.
package desktop-keyring /usr/lib/systemd/user/desktop-keyring.service /usr/lib/systemd/user/desktop-keyring.socket
package desktop-tool /usr/bin/desktop-tool
before=$(installed_packages)

# What apt installed for the tests: a keyring and what it depends on (an agent with a timer and a template, a
# library of one architecture with a socket, a package whose unit is static), a sound server whose units lie in
# /lib, and a program without units.
package test-keyring /usr/bin/test-keyring /usr/lib/systemd/user/test-keyring.service \
  /usr/lib/systemd/user/test-keyring.socket
package test-agent /usr/lib/systemd/user/test-agent.socket /usr/lib/systemd/user/test-agent-clean.timer \
  /usr/lib/systemd/user/test-agent@.service
package libtest-helper:amd64 /usr/lib/x86_64-linux-gnu/libtest-helper.so.1 /usr/lib/systemd/user/test-helper.socket
package test-bus /usr/lib/systemd/user/static-test-bus.service
package test-sound /lib/systemd/user/test-sound.service /lib/systemd/user/test-sound.socket
package test-tool /usr/bin/test-tool
expect_state enabled test-keyring.service test-keyring.socket test-agent.socket test-agent-clean.timer \
  test-helper.socket test-sound.service test-sound.socket

disable_user_units_since "$before" >"$work/output" 2>"$work/errors" ||
  { cat "$work/output" "$work/errors" >&2; fail "disabling the new packages' user units failed"; }
cat "$work/output" "$work/errors"
[[ ! -s $work/errors ]] || fail "disabling the new packages' user units complained"

expect_state disabled test-keyring.service test-keyring.socket test-agent.socket test-agent-clean.timer \
  test-helper.socket test-sound.service test-sound.socket
expect_state static static-test-bus.service
expect_state enabled desktop-keyring.service desktop-keyring.socket
[[ -z $(find "$root/etc/systemd/user" -name 'test-*' -o -name 'static-*') ]] ||
  fail "links to the new packages' units are left: $(find "$root/etc/systemd/user" -name 'test-*')"

# One line for each new package that has user units, naming it as apt does.
expected=$(for name in libtest-helper test-agent test-bus test-keyring test-sound; do
  echo "install-deps: $name is there for the tests only: its user units are not enabled for users"
done)
[[ $(sort "$work/output") == "$expected" ]] || fail "the messages differ from what was expected:
$expected"

# Nothing new: nothing is said or done.
before=$(installed_packages)
disable_user_units_since "$before" >"$work/output"
[[ ! -s $work/output ]] || fail "with nothing installed it said: $(cat "$work/output")"
expect_state enabled desktop-keyring.service desktop-keyring.socket
echo "passed"
