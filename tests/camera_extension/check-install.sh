#!/usr/bin/env bash
# Installs the companion programs (the install components camera_extension and microphone of the build folder
# $1) as users and packages do and checks what lands where: the camera program, which answers --help and refuses
# an unknown option, and each program's systemd user unit, which starts the installed program and lies where the
# user manager looks for that prefix: ~/.local/share/systemd/user for the home prefix, systemd's own folder
# (pkg-config's systemduserunitdir) for /usr; under a prefix the manager does not search the install says so.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quillbridge-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# install COMPONENT PREFIX [DESTDIR]: the install's messages in $work/messages.
install_component() {
  DESTDIR=${3:-} cmake --install "$build" --prefix "$2" --component "$1" >/dev/null 2>"$work/messages" ||
    { cat "$work/messages" >&2; fail "cmake --install of $1 into $2 failed"; }
}
# check_unit UNIT PROGRAM: the unit exists and starts the program.
check_unit() {
  [[ -f $1 ]] || fail "$1 was not installed"
  grep -qx "ExecStart=$2" "$1" || { cat "$1" >&2; fail "$1 does not start $2"; }
}

system_units=$(pkg-config --variable=systemduserunitdir systemd 2>/dev/null || true)
system_units=${system_units:-/usr/lib/systemd/user}
for entry in camera_extension:quillbridge-camera-extension microphone:quillbridge-microphone; do
  component=${entry%%:*} name=${entry#*:}

  # The home prefix of scripts/run.
  home=$work/home-$component
  mkdir -p "$home"
  HOME=$home XDG_DATA_HOME= install_component "$component" "$home/.local"
  check_unit "$home/.local/share/systemd/user/$name.service" "$home/.local/bin/$name"
  [[ ! -s $work/messages ]] || { cat "$work/messages" >&2; fail "the home prefix's install warns"; }

  # The packages' /usr, staged.
  install_component "$component" /usr "$work/root-$component"
  check_unit "$work/root-$component$system_units/$name.service" "/usr/bin/$name"

  # A prefix the user manager does not search: the units go there, and the install says how to add them.
  prefix=$work/elsewhere-$component
  install_component "$component" "$prefix"
  check_unit "$prefix/share/systemd/user/$name.service" "$prefix/bin/$name"
  grep -q "does not look for units in $prefix/share/systemd/user" "$work/messages" ||
    { cat "$work/messages" >&2; fail "the install into $prefix does not say the user manager will not find $name"; }
  grep -q "systemctl --user link $prefix/share/systemd/user/$name.service" "$work/messages" ||
    { cat "$work/messages" >&2; fail "the install into $prefix does not say how to link $name's unit"; }
done

program=$work/elsewhere-camera_extension/bin/quillbridge-camera-extension
[[ -x $program ]] || fail "$program was not installed"
"$program" --help | grep -- "--foreground" >/dev/null || fail "--help says nothing of --foreground"
status=0
"$program" --no-such-option 2>/dev/null || status=$?
[[ $status == 2 ]] || fail "an unknown option ended with $status, not 2"
echo "installed: the companions' units under a home prefix, /usr and another prefix"
