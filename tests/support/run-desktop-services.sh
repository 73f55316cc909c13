#!/usr/bin/env bash
# Runs a command next to private desktop services, each in a private runtime and home folder, and stops
# them all when the command ends, whatever happens. Start it once per test suite, not once per test.
#
#   run-desktop-services.sh [--x11] [--tray] [--window-manager] [--pulse | --pipewire] [--session-bus] \
#       [--bus-services] [--system-bus] [--logind] [--upower] [--systemd-user] [--accessibility] \
#       -- COMMAND [ARGS...]
#
#   --x11          Xvfb 1920x1080x24 with RANDR (DISPLAY, QUILLBRIDGE_TEST_X11=1); QUILLBRIDGE_TEST_SCREEN_SIZE
#                  (WIDTHxHEIGHT) sizes it otherwise
#   --tray         an XEmbed system tray (trayer, 32 px high, at the bottom right) on that display
#                  (QUILLBRIDGE_TEST_TRAYER_PID; implies --x11)
#   --window-manager  openbox on that display, which activates windows on request (_NET_ACTIVE_WINDOW)
#                  (implies --x11)
#   --pulse        PulseAudio with two null sinks, "quillbridge_sink_a" (default) and "quillbridge_sink_b"
#                  (PULSE_SERVER, QUILLBRIDGE_TEST_PULSE=1)
#   --pipewire     PipeWire with WirePlumber and pipewire-pulse on a private session bus (headless: null
#                  drivers), with the same two null sinks as --pulse made through pipewire-pulse
#                  (PULSE_SERVER, PIPEWIRE_RUNTIME_DIR, QUILLBRIDGE_TEST_PIPEWIRE=1, QUILLBRIDGE_TEST_PULSE=1)
#   --session-bus  a private session bus (DBUS_SESSION_BUS_ADDRESS)
#   --bus-services that session bus starts services on demand from a folder of the test's own
#                  (QUILLBRIDGE_TEST_BUS_SERVICES), which holds copies of the desktop's activation files: a test
#                  takes one away (and has the bus reload its configuration) to have a service the bus cannot
#                  start (implies --session-bus; not with --systemd-user, whose bus is the user manager's)
#   --keyring      gnome-keyring-daemon's Secret Service on that bus, its login collection unlocked as after a
#                  desktop login (implies --session-bus)
#   --system-bus   a private, permissive system bus (DBUS_SYSTEM_BUS_ADDRESS, QUILLBRIDGE_TEST_SYSTEM_BUS=1)
#   --logind       python3-dbusmock's logind template on that system bus (QUILLBRIDGE_TEST_LOGIND=1)
#   --upower       python3-dbusmock's upower template on that system bus (QUILLBRIDGE_TEST_UPOWER=1)
#   --systemd-user a systemd user manager (/lib/systemd/systemd --user) as on a desktop login, in a private
#                  mount namespace with a tmpfs on /run/systemd: it serves the session bus itself
#                  (dbus-user-session's dbus.socket at $XDG_RUNTIME_DIR/bus) and, with --pipewire, runs PipeWire,
#                  WirePlumber and pipewire-pulse as its units; units under $HOME/.local/share/systemd/user
#                  (XDG_DATA_HOME is $HOME/.local/share here) load as on a desktop (QUILLBRIDGE_TEST_SYSTEMD_USER=1;
#                  implies --session-bus)
#   --accessibility  the accessibility bus on the session bus (at-spi-bus-launcher, which starts the bus and the
#                  AT-SPI registry), turned on as when a screen reader runs, so Qt programs started afterwards
#                  publish their windows to it (QUILLBRIDGE_TEST_ACCESSIBILITY=1; implies --session-bus)
#   --reuse-system-bus  the mocks use the system bus in DBUS_SYSTEM_BUS_ADDRESS (one the caller started, for
#                  example a private network namespace's) instead of a bus of their own
#
# With --x11 the X server's process ID is in QUILLBRIDGE_TEST_XVFB_PID, and with --pulse PulseAudio's in
# QUILLBRIDGE_TEST_PULSE_PID, for tests that stop them.
#
# Nothing here opens a network socket: X11 listens on a Unix socket only (-nolisten tcp), the buses and
# the sound server on Unix sockets in the private runtime folder. Exit status 77 (skipped) when a service
# cannot be had on this machine; with QUILLBRIDGE_REQUIRE_SERVICES=1 (set by scripts/test, after install-deps
# has installed every service) that is a failure instead.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
# shellcheck source=SCRIPTDIR/service-helpers.sh
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/service-helpers.sh"

original_arguments=("$@")
want_accessibility=0 want_bus_services=0 want_systemd_user=0 want_keyring=0 want_x11=0 want_tray=0 want_window_manager=0 want_pulse=0 want_pipewire=0 want_session_bus=0 want_system_bus=0 want_logind=0 want_upower=0
reuse_system_bus=0
while (($# > 0)); do
    case $1 in
        --x11) want_x11=1 ;;
        --tray) want_tray=1 want_x11=1 ;;
        --window-manager) want_window_manager=1 want_x11=1 ;;
        --pulse) want_pulse=1 ;;
        --pipewire) want_pipewire=1 want_session_bus=1 ;;
        --session-bus) want_session_bus=1 ;;
        --bus-services) want_bus_services=1 want_session_bus=1 ;;
        --keyring) want_keyring=1 want_session_bus=1 ;;
        --system-bus) want_system_bus=1 ;;
        --logind) want_logind=1 want_system_bus=1 ;;
        --upower) want_upower=1 want_system_bus=1 ;;
        --reuse-system-bus) reuse_system_bus=1 ;;
        --systemd-user) want_systemd_user=1 want_session_bus=1 ;;
        --accessibility) want_accessibility=1 want_session_bus=1 ;;
        --) shift; break ;;
        *) echo "run-desktop-services: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
((want_pulse && want_pipewire)) &&
    { echo "run-desktop-services: --pulse and --pipewire both serve the sound server; choose one" >&2; exit 2; }
((want_bus_services && want_systemd_user)) &&
    { echo "run-desktop-services: --bus-services needs a bus of its own, not the user manager's" >&2; exit 2; }
(($# > 0)) || { echo "usage: run-desktop-services.sh [services] -- COMMAND [ARGS...]" >&2; exit 2; }
if ((want_systemd_user)) && [[ -z ${QUILLBRIDGE_PRIVATE_RUN_SYSTEMD:-} ]]; then
    # The user manager wants /run/systemd/system, as on a machine booted with systemd: a tmpfs of its own, in a
    # mount namespace of its own, so the machine's /run/systemd stays as it is.
    command -v unshare >/dev/null 2>&1 || { echo "SKIPPED: unshare is not installed"; exit 77; }
    exec env QUILLBRIDGE_PRIVATE_RUN_SYSTEMD=1 unshare --mount --propagation private bash "$(readlink -f "$0")" \
        "${original_arguments[@]}"
fi

skip() {
    if [[ ${QUILLBRIDGE_REQUIRE_SERVICES:-0} == 1 ]]; then
        echo "FAILED: $* (a required service; scripts/install-deps installs every one)" >&2
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 77
}
need() {
    command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (scripts/install-deps installs it)"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbridge-desktop.XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/runtime" "$work/home" "$work/config" "$work/data" "$work/cache" "$work/state"
pids=()
systemd_user_pid=
cleanup() {
    local status=$?
    local pid
    if [[ -n $systemd_user_pid ]]; then
        # The user manager stops its units before it ends.
        kill -TERM "$systemd_user_pid" 2>/dev/null || true
        for _ in $(seq 200); do kill -0 "$systemd_user_pid" 2>/dev/null || break; sleep 0.05; done
        kill -KILL "$systemd_user_pid" 2>/dev/null || true
    fi
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER DISPLAY
if ((reuse_system_bus)); then
    [[ -n ${DBUS_SYSTEM_BUS_ADDRESS:-} ]] ||
        { echo "run-desktop-services: --reuse-system-bus needs DBUS_SYSTEM_BUS_ADDRESS" >&2; exit 2; }
fi

# Starts a service that cleanup stops: start_service REASON SECONDS LOG READY COMMAND [ARGS...] (see
# start_and_wait), skipped with REASON when it does not start.
start_service() {
    local reason=$1 started=0
    shift
    start_and_wait "$@" || started=$?
    pids+=("$started_pid")
    ((started == 0)) || skip "$reason"
}

if ((want_x11)); then
    need Xvfb
    start_service "Xvfb did not start" 10 "$work/xvfb.log" 'test -s "$work/display"' \
        Xvfb -displayfd 3 -screen 0 "${QUILLBRIDGE_TEST_SCREEN_SIZE:-1920x1080}x24" +extension RANDR -nolisten tcp \
        -noreset 3>"$work/display"
    export DISPLAY=:$(tr -dc '0-9' <"$work/display")
    export QUILLBRIDGE_TEST_X11=1 QUILLBRIDGE_TEST_XVFB_PID=${pids[-1]}
    # The command runs against this X server, whatever session the caller sits in.
    unset WAYLAND_DISPLAY
    export XDG_SESSION_TYPE=x11
fi

if ((want_window_manager)); then
    need openbox
    start_service "openbox did not start" 10 "$work/openbox.log" \
        'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' openbox --sm-disable
fi

if ((want_tray)); then
    need trayer
    need xprop
    # The tray is there once its window is mapped on the screen.
    start_service "trayer did not start" 10 "$work/trayer.log" 'xwininfo -root -tree | grep -q "\"panel\""' \
        trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true --transparent false \
        --expand true
    export QUILLBRIDGE_TEST_TRAYER_PID=${pids[-1]}
fi

if ((want_systemd_user)); then
    [[ -x /lib/systemd/systemd ]] || skip "systemd is not installed (scripts/install-deps installs it)"
    [[ -e /usr/lib/systemd/user/dbus.socket ]] ||
        skip "dbus-user-session is not installed (scripts/install-deps installs it)"
    # A desktop's own data folder, where a home prefix's units are found.
    export XDG_DATA_HOME=$HOME/.local/share
    mkdir -p "$XDG_DATA_HOME"
    mkdir -p /run/systemd
    mount -t tmpfs -o mode=755 tmpfs /run/systemd || skip "cannot mount a tmpfs on /run/systemd here"
    mkdir /run/systemd/system
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
    started=0
    start_and_wait 15 "$work/systemd-user.log" '[[ $(systemctl --user is-system-running) =~ ^(running|degraded)$ ]]' \
        /lib/systemd/systemd --user || started=$?
    systemd_user_pid=$started_pid
    ((started == 0)) || skip "the systemd user manager did not start"
    wait_until 15 busctl --user status ||
        { cat "$work/systemd-user.log" >&2; skip "the user manager's session bus did not start"; }
    export QUILLBRIDGE_TEST_SYSTEMD_USER=1
elif ((want_bus_services)); then
    need dbus-daemon
    # The desktop's activation files, copied where a test can take one away.
    mkdir -m 700 "$work/bus-services"
    for folder in /usr/local/share/dbus-1/services /usr/share/dbus-1/services; do
        cp -n "$folder"/*.service "$work/bus-services/" 2>/dev/null || true
    done
    bus=$(sh "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/start-private-session-bus.sh" "$work/runtime/bus" \
        "$work/bus-services" "$work/session-bus.conf")
    DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$bus" | sed -n 1p)
    pids+=("$(printf '%s\n' "$bus" | sed -n 2p)")
    export DBUS_SESSION_BUS_ADDRESS QUILLBRIDGE_TEST_BUS_SERVICES=$work/bus-services
elif ((want_session_bus)); then
    need dbus-daemon
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$work/runtime/bus")
    DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$bus" | sed -n 1p)
    pids+=("$(printf '%s\n' "$bus" | sed -n 2p)")
    export DBUS_SESSION_BUS_ADDRESS
fi

if ((want_keyring)); then
    need gnome-keyring-daemon
    unset GNOME_KEYRING_CONTROL
    printf %s quillbridge-test | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
        skip "gnome-keyring-daemon did not unlock its collection"
    timeout 20 gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
    wait_until 10 bash -c 'gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true' ||
        skip "the Secret Service did not start"
    pids+=("$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | tr -dc '0-9 ' |
        awk '{ print $2 }')")
fi

if ((want_accessibility)); then
    launcher=/usr/libexec/at-spi-bus-launcher
    [[ -x $launcher ]] || skip "at-spi2-core is not installed (scripts/install-deps installs it)"
    # The tests read the tree as a screen reader does, through libatspi's Python binding.
    /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
        skip "python3-gi with gir1.2-atspi-2.0 is not installed (scripts/install-deps installs them)"
    # Ready once it owns its name (asked without starting the bus's own copy of it through activation).
    start_service "the accessibility bus did not start" 15 "$work/at-spi.log" \
        'gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus | grep -q true' \
        "$launcher" --launch-immediately --a11y=1 --screen-reader=1
    export QUILLBRIDGE_TEST_ACCESSIBILITY=1
fi

if ((want_system_bus && reuse_system_bus)); then
    export QUILLBRIDGE_TEST_SYSTEM_BUS=1
elif ((want_system_bus)); then
    need dbus-daemon
    write_system_bus_config "$work/system-bus.conf" "$work/runtime/system_bus_socket"
    bus=$(dbus-daemon --config-file="$work/system-bus.conf" --fork --print-address=1 --print-pid=1)
    DBUS_SYSTEM_BUS_ADDRESS=$(printf '%s\n' "$bus" | sed -n 1p)
    pids+=("$(printf '%s\n' "$bus" | sed -n 2p)")
    export DBUS_SYSTEM_BUS_ADDRESS QUILLBRIDGE_TEST_SYSTEM_BUS=1
fi

# Starts a python3-dbusmock template on the private system bus and waits for its bus name.
start_mock() {
    local template=$1 name=$2
    /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || skip "python3-dbusmock is not installed"
    local started=0
    start_and_wait 15 "$work/mock-$template.log" "gdbus call --system --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner $name | grep -q true" \
        /usr/bin/python3 -m dbusmock --system --template "$template" || started=$?
    pids+=("$started_pid")
    ((started == 0)) || { echo "run-desktop-services: $template mock did not start" >&2; exit 1; }
}
((want_logind)) && { start_mock logind org.freedesktop.login1; export QUILLBRIDGE_TEST_LOGIND=1; }
((want_upower)) && { start_mock upower org.freedesktop.UPower; export QUILLBRIDGE_TEST_UPOWER=1; }

if ((want_pulse)); then
    need pulseaudio
    mkdir -m 700 -p "$work/runtime/pulse"
    cat >"$work/pulse.pa" <<CONF
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/runtime/pulse/native
load-module module-null-sink sink_name=quillbridge_sink_a rate=48000 sink_properties="device.description='Quillbridge Test Sink A'"
load-module module-null-sink sink_name=quillbridge_sink_b rate=48000 sink_properties="device.description='Quillbridge Test Sink B'"
set-default-sink quillbridge_sink_a
CONF
    export PULSE_SERVER=unix:$work/runtime/pulse/native
    start_service "PulseAudio did not start" 15 "$work/pulse.log" 'pactl info' \
        pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=yes -n -F "$work/pulse.pa" --log-target=stderr
    export QUILLBRIDGE_TEST_PULSE_PID=${pids[-1]}
    export QUILLBRIDGE_TEST_PULSE=1
fi

if ((want_pipewire)); then
    for tool in pipewire wireplumber pipewire-pulse pw-cli pactl; do need "$tool"; done
    # WirePlumber keeps mute and default choices under XDG_STATE_HOME, fresh here. No Bluetooth monitor: it
    # follows the seat through logind, which a private namespace cannot offer WirePlumber.
    mkdir -p "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
    echo '-- Bluetooth stays off in tests.' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/90-enable-all.lua"
    if ((want_systemd_user)); then
        # As on a desktop, the user manager runs the sound server. Its units refuse root, as tests run here.
        for unit in pipewire.service pipewire.socket pipewire-pulse.service pipewire-pulse.socket; do
            mkdir -p "$XDG_CONFIG_HOME/systemd/user/$unit.d"
            printf '[Unit]\n# Tests run as root.\nConditionUser=\n' >"$XDG_CONFIG_HOME/systemd/user/$unit.d/test.conf"
        done
        systemctl --user daemon-reload
        systemctl --user start pipewire.socket pipewire-pulse.socket pipewire.service wireplumber.service \
            pipewire-pulse.service >"$work/pipewire.log" 2>&1 ||
            { cat "$work/pipewire.log" >&2; systemctl --user --no-pager status pipewire.service wireplumber.service >&2 || true
              skip "the user manager did not start PipeWire"; }
        wait_until 15 pw-cli info 0 || skip "PipeWire did not start"
    else
        start_service "PipeWire did not start" 15 "$work/pipewire.log" 'pw-cli info 0' pipewire
        wireplumber >"$work/wireplumber.log" 2>&1 &
        pids+=($!)
        pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
        pids+=($!)
    fi
    export PULSE_SERVER=unix:$work/runtime/pulse/native PIPEWIRE_RUNTIME_DIR=$work/runtime
    wait_until 15 pactl info || { cat "$work/pipewire-pulse.log" >&2; skip "pipewire-pulse did not start"; }
    # WirePlumber has linked its session when its own client is there.
    wait_until 15 bash -c 'pw-cli ls Client | grep -qi wireplumber' ||
        { cat "$work/wireplumber.log" >&2; skip "WirePlumber did not start"; }
    for sink in a b; do
        pactl load-module module-null-sink sink_name=quillbridge_sink_$sink rate=48000 \
            sink_properties="device.description='Quillbridge Test Sink ${sink^^}'" >/dev/null
    done
    wait_until 15 bash -c 'pactl list short sinks | grep -q quillbridge_sink_b' || skip "the null sinks did not appear"
    pactl set-default-sink quillbridge_sink_a
    export QUILLBRIDGE_TEST_PIPEWIRE=1 QUILLBRIDGE_TEST_PULSE=1
fi

status=0
"$@" || status=$?
exit $status
