#!/usr/bin/env bash
# The installed Quillbridge Host as a user and a headset meet it, one scenario a run, inside the end-to-end
# environment (run-e2e-environment.sh --tray --window-manager --keyring --pipewire --installed BUILD_DIR): the
# installed program started from its prefix, python3-dbusmock's notification service on the session bus, the
# tray icon and the windows clicked and typed into with xdotool, a headset simulator driven line by line
# (quillbridge_e2e_headset), screenshots taken with ImageMagick's import at each step.
#
#   application-e2e-test.sh SCENARIO HEADSET_DRIVER OUTPUT_DIR [CAMERA_CONSUMER]
#
# Scenarios:
#   first-launch  the setup window completes, the tray icon shows ready, a click on it opens the menu window
#                 (with the accessibility bus, run-e2e-environment.sh --accessibility, as a screen reader hears
#                 it: announced, listed among the host's windows, active, Quit in it, the focus inside); closed
#                 by a click elsewhere, it opens again on a click on the icon right after;
#                 the headset asks to pair, the notification and the pairing window appear, the code typed into
#                 the window pairs; the desktop and a tone arrive decoded; the tray icon shows connected.
#   everyday      the login toggle writes the autostart entry; "Forget" in the menu window removes the headset,
#                 whose next connection must pair again; Quit in the tray's menu ends the host after a clean
#                 shutdown while streaming (sinks unmuted, advertisement withdrawn, companions told), and SIGTERM
#                 and SIGHUP do the same; a host killed (SIGKILL) while streaming has its sound guard unmute the
#                 sinks and remove its private sink within 2 s.
#   trouble       three wrong codes end the attempt and close the pairing window; a code left untyped runs the
#                 pairing window's countdown out: the window closes as the attempt expires and the menu window
#                 shows "This PIN has timed out."; the camera extension killed mid-session is started again and the
#                 camera comes back; the microphone program killed mid-session takes the device with it: the host
#                 reports it unavailable (its log and, in red, the menu window's Virtual Microphone section), then
#                 publishes it again once the program returns and the report goes.
#   microphone    a recording app (pw-record) on "Quillbridge Microphone" records the headset's 440 Hz tone; the
#                 host asks for the microphone only while it records; the device goes once the session has ended.
#                 With a systemd user manager (run-e2e-environment.sh --systemd-user) the host has it start the
#                 microphone program, which SIGKILL while the app records does not end for good: the manager
#                 starts it again, the host publishes the device again and an app records the tone again.
#                 (Units installed under a prefix the manager does not search are first linked with
#                 systemctl --user link, as the install tells a user.)
#   camera        an app (CAMERA_CONSUMER) reading "Quillbridge Persona Camera" gets the headset's Persona frames
#                 at 1920x1080 in their colours (red, green, blue); the camera extension killed (SIGKILL) while
#                 the app reads comes back (the user manager's unit, with --systemd-user; else the host's child)
#                 and an app gets the frames again; once it stops, the camera extension reports no demand, the
#                 host stops feeding it and no longer asks the headset for its camera.
#   camera-restart an app keeps the camera open while the camera extension is killed (SIGKILL): once it runs
#                 again its frames resume by themselves (the pause measured and printed); the host logs the
#                 sink's absence once.
#   hangup        the host started as from a terminal, leading a process group with the reader of its output,
#                 streams and runs the camera extension as its child (in a group of its own); SIGHUP to the
#                 host's group ends the reader and the host, which writes on to the reader's closed pipe, ends
#                 the camera extension and gives the sound back on its way out, with status 0.
#   locked-keyring the host, its headset paired, started again with the login keyring locked (the Secret
#                 Service's Lock): not advertised, its menu window's status line, as a screen reader reads it
#                 (run-e2e-environment.sh --accessibility), names the locked keyring, no keyring item written;
#                 the keyring unlocked as a desktop login does (gnome-keyring's UnlockWithMasterPassword): the
#                 host is advertised without a restart (the time from the unlock printed) with the TLS identity
#                 and the signing key from before the lock, byte for byte, and the headset reconnects.
#   keyring-first-start a new user's first start with the login keyring locked: not advertised, the status line
#                 names the locked keyring (as a screen reader reads it); the box "Allow Peer-to-Peer Connections"
#                 clicked every 50 ms (while it is under the pointer) from 0.3 s before the keyring's unlock to 1.5 s
#                 after it: 5 s after the last click the host is advertised (the time printed), the keyring holds
#                 one signing key and one TLS identity, and a headset paired then reconnects after the host's
#                 restart (which it could not, had the host listened with other keys than those it stored).
#   keyring-service the Secret Service as it comes and goes (run-e2e-environment.sh --accessibility
#                 --bus-services): a first start without a default keyring (the status line asks for one), then a
#                 keyring made the default (SetAlias, which sends no signal); a start while no Secret Service runs
#                 and the bus cannot start one (the status line asks for the desktop's keyring), then the keyring
#                 daemon started and unlocked; a start while a program holds the Secret Service's name and
#                 refuses every call (the status line says the identity is missing, the refusal is logged once),
#                 then that program gone and the keyring daemon started and unlocked; a host waiting on the locked
#                 keyring while the daemon ends, starts again and is replaced (--replace), then unlocked. Each
#                 time the host is advertised within 5 s (the time printed) with the same keys, never writes an
#                 item and unlocks nothing by itself.
#   quit-while-toggling the host quit (SIGTERM) while "Allow Peer-to-Peer Connections" is clicked every 30 ms
#                 around the quit (run-e2e-environment.sh --accessibility), three times: each time it ends within
#                 5 s with status 0 and publishes nothing after the quit (the time it took printed).
# Screenshots (PNG), the headset's decoded pictures, the app's camera pictures and the logs go to OUTPUT_DIR.
set -euo pipefail
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

scenario=${1:?scenario}
driver=${2:?headset driver}
output=${3:?output folder}
camera_consumer=${4:-}
[[ -n ${QUILLBRIDGE_TEST_E2E:-} && -n ${QUILLBRIDGE_TEST_TRAYER_PID:-} && -n ${QUILLBRIDGE_TEST_PREFIX:-} ]] ||
    { echo "SKIPPED: run through run-e2e-environment.sh --tray --window-manager --keyring --pipewire --installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbridge-application.XXXXXX")
rm -rf "$output"
mkdir -p "$output"
passed=0 failed=0
host_pid='' service_pid='' headset_pid='' consumer_pid='' monitor_pid='' refusing_service='' runs=0
program=$QUILLBRIDGE_TEST_PREFIX/bin/quillbridge-host
config=$XDG_CONFIG_HOME/quillbridge

cleanup() {
    local pid
    exec 7>&- 2>/dev/null || true
    for pid in "$consumer_pid" "$monitor_pid" "$headset_pid" "$host_pid" "$service_pid" "$refusing_service"; do
        if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    cp "$work"/*.log "$work"/*.out "$output/" 2>/dev/null || true
    cp "$XDG_RUNTIME_DIR/quillbridge-microphone.log" "$output/" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT

# check and eventually, as the application's other shell tests have them.
source "$(dirname "${BASH_SOURCE[0]}")/../app/test-checks.sh"

# Screenshots: the whole screen, numbered in the order taken.
shots=0
screenshot() {
    shots=$((shots + 1))
    last_shot=$output/$(printf %02d "$shots")-$1.png
    import -window root "$last_shot"
}

# The host, started from its installed program; each start logs to a file of its own.
start_host() {
    runs=$((runs + 1))
    host_log=$work/host-$runs-$1.log
    QUILLBRIDGE_LOG_LEVEL=info "$program" >"$host_log" 2>&1 &
    host_pid=$!
}
# Ends the host with the signal (nothing: waits for it to end by itself); its exit status.
stop_host() {
    local status=0
    if [[ -n ${1:-} ]]; then kill -"$1" "$host_pid" 2>/dev/null || true; fi
    wait "$host_pid" || status=$?
    host_pid=
    return $status
}
host_ended() { local state; state=$(ps -o stat= -p "$host_pid" 2>/dev/null) || return 0; [[ $state == Z* ]]; }
log_has() { grep -q -- "$1" "$host_log"; }
completed_flow() {
    mkdir -p "$config"
    printf '{"hasStartedMandatoryPermissionFlow": true, "hasCompletedMandatoryPermissionFlow": true}\n' \
        >"$config/defaults.json"
}

# The notification service the host posts to (its calls are recorded) and the user's click on a notification.
notifications() {
    gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
        --method "org.freedesktop.DBus.Mock.$1" "${@:2}"
}
start_notification_service() {
    /usr/bin/python3 -m dbusmock --template notification_daemon >"$work/notifications.log" 2>&1 &
    service_pid=$!
    eventually 20 notifications GetCalls
}
pairing_notifications() { { notifications GetMethodCalls Notify || true; } | { grep -o "Pair Vision Pro" || true; } | wc -l; }
# Whether a pairing notification came after the first $1.
pairing_notified_after() { (($(pairing_notifications) > $1)); }
click_notification() { notifications EmitSignal '' ActionInvoked us "[<uint32 $1>, <'default'>]" >/dev/null; }
# A click on the latest pairing notification, and whether the pairing window shows within 5 s. The host learns
# the notification's identifier from the service's answer, which on a loaded machine may come after a click
# right away: the user, seeing nothing, clicks again.
notification_opens_window() {
    click_notification "$(notification_id)"
    eventually 5 window_shown "Pair Vision Pro"
}
# The identifier the service gave the latest pairing notification: its replaces_id, or the next of its count.
notification_id() {
    notifications GetMethodCalls Notify | sed 's/(uint64 /\n/g' | awk '
        NR > 1 {
            replaces = match($0, /<uint32 [0-9]+>/) ? substr($0, RSTART + 8, RLENGTH - 9) + 0 : 0
            if (replaces == 0) { count++; id = count } else { id = replaces }
            if ($0 ~ /Pair Vision Pro/) { latest = id }
        }
        END { print latest + 0 }'
}

# The headset, driven through a pipe; its answers accumulate in headset.out.
start_headset() {
    mkfifo "$work/headset.in"
    "$driver" "Robin's Headset" <"$work/headset.in" >"$work/headset.out" 2>"$work/headset.log" &
    headset_pid=$!
    exec 7>"$work/headset.in"
}
headset_mark=0
tell_headset() {
    headset_mark=$(wc -l <"$work/headset.out")
    echo "$*" >&7
}
# The headset's answers since the last command.
headset_answers() { tail -n +"$((headset_mark + 1))" "$work/headset.out"; }
headset_answered() { headset_answers | grep -Eq "$1"; }
# Waits at most $1 seconds for an answer matching $2 (or a failure) and prints it.
headset_answer() {
    eventually "$1" headset_answered "$2|^failed" || true
    headset_answers | grep -E -m 1 "$2|^failed" || true
}
# The latest code the headset shows.
shown_code() { headset_answers | sed -n 's/^code \([0-9]*\)$/\1/p' | tail -n 1; }

# Windows.
visible_window() { xdotool search --onlyvisible --name "^$1\$" | head -n 1; }
window_shown() { [[ -n $(visible_window "$1") ]]; }
window_gone() { [[ -z $(visible_window "$1") ]]; }
active_window_is() { [[ $(xdotool getactivewindow getwindowname 2>/dev/null) == "$1" ]]; }
activate() {
    local window
    window=$(visible_window "$1")
    [[ -n $window ]] && xdotool windowactivate --sync "$window" >/dev/null 2>&1
}
# Pixels of a colour (#RRGGBB) in a rectangle (WxH+X+Y) of the last screenshot.
count_pixels() {
    convert "$last_shot" -crop "$2" +repage txt:- | grep -ci -- "$1" || true
}

# The tray: trayer, 32 pixels high at the bottom right of the 1920x1080 screen.
tray_area=640x40+1280+1040
ready_grey='#A0AEC0'
connected_blue='#2B6CB0'
tray_shows() {
    screenshot "$1"
    (($(count_pixels "$2" "$tray_area") >= 20))
}
# The icon's middle, from the last screenshot.
find_icon() {
    read -r icon_x icon_y < <(convert "$last_shot" -crop "$tray_area" +repage txt:- |
        awk -v colour="$1" 'toupper($0) ~ colour { split($1, at, /[,:]/); x += at[1]; y += at[2]; n++ }
            END { if (n) printf "%d %d\n", x / n + 1280, y / n + 1040 }')
    [[ -n ${icon_x:-} ]]
}
click_icon() { xdotool mousemove "${icon_x:-1900}" "${icon_y:-1064}" click "${1:-1}"; }
close_menu_window() {
    xdotool mousemove 300 300 click 1
    eventually 10 window_gone "Quillbridge Host"
}

# Widgets of the menu window, by their place in it (the window is laid out the same on every run): the
# point's offsets from the window's top left corner.
login_toggle_at="19 201"
my_devices_at="65 241"
# The window's place and size, the same over half a second (a window still being laid out or placed moves).
window_settled() {
    local before
    before=$(xdotool getwindowgeometry --shell "$1") || return 1
    sleep 0.5
    [[ $(xdotool getwindowgeometry --shell "$1") == "$before" ]]
}
click_in_menu_window() {
    local window dx dy
    window=$(visible_window "Quillbridge Host")
    [[ -n $window ]] || return 1
    eventually 10 window_settled "$window" || true
    eval "$(xdotool getwindowgeometry --shell "$window")"
    read -r dx dy <<<"$1"
    xdotool mousemove $((X + dx)) $((Y + dy)) click "${2:-1}"
}
# The first device under "My Devices": the group opened, the device's context menu, "Forget".
forget_first_device() {
    click_in_menu_window "$my_devices_at"
    sleep 1
    screenshot my-devices-open
    click_in_menu_window "$first_device_at" 3
    sleep 1
    screenshot device-menu
    xdotool key Down Return
}
first_device_at="65 275"
# The Virtual Microphone section's header, and the menu window's height while the section is closed: a click
# opens the section unless the window is already taller (the section is open).
virtual_microphone_at="65 283"
closed_menu_height=
open_virtual_microphone_section() {
    local window
    window=$(visible_window "Quillbridge Host")
    [[ -n $window ]] || return 1
    eventually 10 window_settled "$window" || true
    eval "$(xdotool getwindowgeometry --shell "$window")"
    closed_menu_height=${closed_menu_height:-$HEIGHT}
    if ((HEIGHT <= closed_menu_height)); then
        click_in_menu_window "$virtual_microphone_at"
        sleep 1
    fi
    eventually 10 window_settled "$window" || true
}
microphone_unavailable="Quillbridge Microphone is not available yet. Start quillbridge-microphone and try again."
published_times() {
    (($(grep -c "Published Quillbridge Microphone through the installed HAL driver" "$host_log") >= $1))
}
# Quit from the tray icon's context menu. On a loaded machine the menu may not be up when the keys arrive: the
# user would simply open it again.
quit_from_tray_menu() {
    local attempt
    for attempt in 1 2 3; do
        click_icon 3
        sleep 1
        screenshot tray-menu
        xdotool key Down Down Return
        eventually 40 host_ended && return 0
        xdotool key Escape
    done
    return 1
}
# The names of the paired devices the host stores.
stored_devices() {
    /usr/bin/python3 -c '
import base64, json, sys
stored = json.load(open(sys.argv[1])).get("mac.pairedPeers")
for peer in json.loads(base64.b64decode(stored["data"])) if stored else []:
    print(peer["name"])' "$config/defaults.json"
}
# The checks below grep to the end of what they read: under pipefail a "grep -q" that ends at the first match
# can leave the writer a SIGPIPE, and the pipe fails (or, negated, passes) for it.
device_stored() { stored_devices | grep "^Robin's Headset\$" >/dev/null; }
device_forgotten() { local devices; devices=$(stored_devices) && ! grep -q "^Robin's Headset\$" <<<"$devices"; }

# The sound: the host mutes the sinks while it streams the desktop's sound.
no_sink_muted() { ! pactl list sinks | grep 'Mute: yes' >/dev/null; }
no_host_sink() { ! pactl list short sinks | grep quillbridge_host_audio >/dev/null; }
host_sink_is_default() { [[ $(pactl get-default-sink) == quillbridge_host_audio ]]; }
not() { ! "$@"; }
# Starts the host again, has the headset reconnect and stream, and waits until the speakers are muted.
stream_after_restart() {
    start_host "$1"
    check "the host starts again ($1)" eventually 60 advertised
    tell_headset reconnect
    check "the headset reconnects ($1)" [ "$(headset_answer 60 '^reconnected')" == reconnected ]
    tell_headset stream
    headset_answer 30 '^streaming' >/dev/null
    check "the speakers are muted while streaming ($1)" eventually 30 some_sink_muted
}
some_sink_muted() { pactl list sinks | grep 'Mute: yes' >/dev/null; }
# avahi-browse can wait for ever on a service that appears while it browses: bounded, the next look goes on.
advertised() { timeout 10 avahi-browse -rpt _quillbridge._udp 2>/dev/null | grep '^=' >/dev/null; }
not_advertised() { ! advertised; }
node_exists() { pw-cli ls Node 2>/dev/null | grep "node.description = \"$1\"" >/dev/null; }
node_missing() { ! node_exists "$1"; }
# PipeWire nodes by node.name (streams have no description).
node_named() { pw-cli ls Node 2>/dev/null | grep "node.name = \"$1\"" >/dev/null; }
no_node_named() { ! node_named "$1"; }
# Pixels of the alarm red (the pairing view's status line once the code has timed out, red faded by the locked
# view) in an image, within a rectangle (WxH+X+Y) when one is given.
alarm_red_pixels() {
    convert "$1" ${2:+-crop "$2" +repage} -depth 8 txt:- | awk '
        match($0, /\([0-9]+,[0-9]+,[0-9]+/) {
            split(substr($0, RSTART + 1, RLENGTH - 1), c, ",")
            if (c[1] >= 200 && c[2] <= 150 && c[1] - c[2] >= 80 && c[2] - c[3] <= 30 && c[3] - c[2] <= 30) n++
        }
        END { print n + 0 }'
}
# The alarm red in a window, from the last screenshot.
red_pixels_in() {
    local window
    window=$(visible_window "$1")
    [[ -n $window ]] || { echo 0; return; }
    eval "$(xdotool getwindowgeometry --shell "$window")"
    alarm_red_pixels "$last_shot" "${WIDTH}x${HEIGHT}+${X}+${Y}"
}

# Pairs the headset as its user does: the notification clicked, the shown code typed into the pairing window.
pair_through_window() {
    local label=$1 code window notified
    notified=$(pairing_notifications)
    tell_headset pair
    check "$label: the headset finds the host and shows a code" eventually 90 headset_answered '^code '
    code=$(shown_code)
    check "$label: the host posts the pairing notification" eventually 30 pairing_notified_after "$notified"
    notifications GetMethodCalls Notify >"$output/notify-calls-$label.txt" || true
    check "$label: the notification names the headset" \
        grep -q "Robin's Headset is requesting to pair" "$output/notify-calls-$label.txt"
    check "$label: a click on the notification opens the pairing window" eventually 30 notification_opens_window
    activate "Pair Vision Pro" || true
    check "$label: the pairing window has the keyboard" eventually 10 active_window_is "Pair Vision Pro"
    sleep 0.5
    screenshot "$label-pairing-window"
    xdotool type --delay 100 "$code"
    sleep 0.3
    screenshot "$label-code-typed"
    xdotool key Return
    check "$label: the typed code pairs the headset" [ "$(headset_answer 60 '^paired')" == paired ]
    check "$label: the pairing window closes by itself" eventually 20 window_gone "Pair Vision Pro"
}

# Whether a frequency and an RMS level are those of the 440 Hz tone played (not silence), within $3 Hz (10 unless
# told).
a_440_hz_tone() { awk -v f="$1" -v l="$2" -v d="${3:-10}" 'BEGIN { exit !(f > 440 - d && f < 440 + d && l > 0.05) }'; }

# Starts the stream and checks that the desktop and a tone arrive decoded.
stream_desktop_and_tone() {
    local label=$1 answer frequency level
    tell_headset tone 440
    check "$label: a tone plays on the desktop" [ "$(headset_answer 20 '^playing')" == playing ]
    tell_headset stream
    check "$label: the headset starts the stream" [ "$(headset_answer 30 '^streaming')" == streaming ]
    # The host sends what changes on the screen once the headset is ready: a desktop that changes now and then
    # (its background, here) gives it a picture whichever comes first, the ready report or the last capture.
    (
        for shade in 1 2 3 4 5 6 7 8 9 1 2 3 4 5 6 7 8 9 1 2 3 4 5 6 7 8 9 1 2 3 4 5 6 7 8 9 1 2 3 4 5; do
            xsetroot -solid "#20${shade}060" 2>/dev/null || true
            sleep 2
        done
    ) &
    local changer=$!
    tell_headset video "$work/desktop.ppm"
    answer=$(headset_answer 90 '^video ')
    kill "$changer" 2>/dev/null || true
    wait "$changer" 2>/dev/null || true
    check "$label: the desktop arrives decoded at 1920x1080 ($answer)" [ "$answer" == "video 1920x1080" ]
    if [[ -s $work/desktop.ppm ]]; then
        convert "$work/desktop.ppm" "$output/$label-decoded-desktop.png" || true
    fi
    tell_headset heard
    answer=$(headset_answer 90 '^heard ')
    read -r _ frequency level <<<"$answer"
    check "$label: the tone arrives decoded at 440 Hz ($answer)" a_440_hz_tone "${frequency:-0}" "${level:-0}"
}

first_launch() {
    start_notification_service
    start_host first
    check "the setup window opens at the first launch" eventually 60 window_shown "Quillbridge Host Setup"
    sleep 0.5
    screenshot setup-window
    activate "Quillbridge Host Setup" || true
    xdotool key Return
    check "Set Up Permissions starts the flow" eventually 20 grep -q '"hasStartedMandatoryPermissionFlow": *true' \
        "$config/defaults.json"
    check "the flow finds every grant on X11: the host is advertised" eventually 60 advertised
    sleep 0.5
    screenshot setup-granted
    done_completes() {
        activate "Quillbridge Host Setup" && xdotool key Return
        sleep 0.5
        grep -q '"hasCompletedMandatoryPermissionFlow": *true' "$config/defaults.json"
    }
    check "Done completes the setup" eventually 30 done_completes
    check "the setup window closes" eventually 10 window_gone "Quillbridge Host Setup"
    check "the tray icon shows ready" eventually 30 tray_shows tray-ready "$ready_grey"
    check "the icon is in the tray" find_icon "$ready_grey"
    if [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} ]]; then
        # Clicked as a screen reader listens: the window announced, listed, active, Quit in it, the focus inside.
        check "a screen reader hears the menu window open and reads it" \
            /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../app/accessibility-tree.py" open-window \
            quillbridge-host "Quillbridge Host" --expect "Quit Quillbridge Host" -- \
            xdotool mousemove "${icon_x:-1900}" "${icon_y:-1064}" click 1
    else
        click_icon
    fi
    check "a click on the tray icon opens the menu window" eventually 15 window_shown "Quillbridge Host"
    sleep 0.5
    screenshot menu-window
    check "a click elsewhere closes the menu window" close_menu_window
    # The icon clicked as soon as the window has gone: the click opens it, however soon it follows the close.
    click_icon
    check "a click on the tray icon right after opens it again" eventually 15 window_shown "Quillbridge Host"
    # A click elsewhere takes the focus from the window once it has it.
    eventually 10 active_window_is "Quillbridge Host" || true
    close_menu_window || true

    start_headset
    pair_through_window first
    screenshot paired
    stream_desktop_and_tone first
    check "the host mutes the speakers while it streams their sound" eventually 20 some_sink_muted
    check "the tray icon shows connected" eventually 30 tray_shows tray-connected "$connected_blue"
    find_icon "$connected_blue" || true
    click_icon
    check "the menu window opens while connected" eventually 15 window_shown "Quillbridge Host"
    sleep 0.5
    screenshot menu-connected
    close_menu_window || true

    tell_headset disconnect
    check "the headset leaves" [ "$(headset_answer 30 '^disconnected')" == disconnected ]
    check "the tray icon shows ready again" eventually 30 tray_shows tray-ready-again "$ready_grey"
    check "the sinks are unmuted after the session" eventually 20 no_sink_muted
    check "SIGTERM ends the host with status 0" stop_host TERM
}

everyday() {
    completed_flow
    start_notification_service
    start_host everyday
    check "the host is advertised" eventually 60 advertised
    check "the tray icon shows ready" eventually 30 tray_shows tray-ready "$ready_grey"
    find_icon "$ready_grey" || true

    # The login toggle.
    local autostart=$XDG_CONFIG_HOME/autostart/quillbridge-host.desktop
    click_icon
    check "the menu window opens" eventually 15 window_shown "Quillbridge Host"
    sleep 0.5
    screenshot menu-window
    click_in_menu_window "$login_toggle_at"
    check "the login toggle writes the autostart entry" eventually 10 test -s "$autostart"
    check "the entry starts the installed program" grep -q "^Exec=.*$program" "$autostart"
    screenshot login-on
    click_in_menu_window "$login_toggle_at"
    check "the toggle again removes the entry" eventually 10 test ! -e "$autostart"
    close_menu_window || true

    # Pairing, then Forget: the next connection must pair again.
    start_headset
    pair_through_window everyday
    tell_headset disconnect
    headset_answer 30 '^disconnected' >/dev/null
    tell_headset reconnect
    check "the paired headset connects again without a code" [ "$(headset_answer 60 '^reconnected')" == reconnected ]
    tell_headset disconnect
    headset_answer 30 '^disconnected' >/dev/null
    click_icon
    check "the host stores the paired headset" device_stored
    check "the menu window opens with the device" eventually 15 window_shown "Quillbridge Host"
    sleep 0.5
    screenshot menu-my-devices
    cp "$config/defaults.json" "$output/defaults-before-forget.json" || true
    forget_first_device
    sleep 0.5
    screenshot forgotten
    check "Forget removes the headset from the stored devices" eventually 15 device_forgotten
    close_menu_window || true
    tell_headset reconnect
    check "the forgotten headset's connection is refused" eventually 60 headset_answered '^failed'
    # The headset, refused, forgets the host too and asks to pair again.
    tell_headset forget
    headset_answer 10 '^forgotten' >/dev/null
    pair_through_window again

    # Quit from the tray's menu while streaming with the microphone shared: a clean shutdown.
    stream_desktop_and_tone everyday
    check "the speakers are muted while streaming" eventually 20 some_sink_muted
    tell_headset microphone on
    headset_answer 30 '^microphone' >/dev/null
    check "the host publishes the virtual microphone" eventually 30 node_exists "Quillbridge Microphone"
    find_icon "$connected_blue" || true
    check "Quit in the tray's menu ends the host" quit_from_tray_menu
    check "with status 0" stop_host
    check "the advertisement was withdrawn" grep -q "Withdrew service" "$host_log"
    check "avahi no longer lists the host" eventually 20 not_advertised
    check "the sinks are unmuted" eventually 10 no_sink_muted
    check "the microphone program was told: the device is withdrawn" eventually 20 node_missing "Quillbridge Microphone"
    check "the microphone program itself keeps running" kill -0 "$QUILLBRIDGE_TEST_MICROPHONE_PID"

    # SIGTERM while streaming: the same.
    start_host sigterm
    check "the host starts again" eventually 60 advertised
    tell_headset reconnect
    check "the headset reconnects" [ "$(headset_answer 60 '^reconnected')" == reconnected ]
    tell_headset stream
    headset_answer 30 '^streaming' >/dev/null
    check "the speakers are muted while streaming" eventually 30 some_sink_muted
    tell_headset microphone on
    headset_answer 30 '^microphone' >/dev/null
    check "the virtual microphone is published again" eventually 30 node_exists "Quillbridge Microphone"
    check "SIGTERM ends the host with status 0" stop_host TERM
    check "the advertisement was withdrawn" grep -q "Withdrew service" "$host_log"
    check "avahi no longer lists the host" eventually 20 not_advertised
    check "the sinks are unmuted" eventually 10 no_sink_muted
    check "the device is withdrawn" eventually 20 node_missing "Quillbridge Microphone"

    # The terminal closed (SIGHUP) while streaming: a clean shutdown too.
    stream_after_restart sighup
    check "SIGHUP ends the host with status 0" stop_host HUP
    check "the sinks are unmuted after SIGHUP" eventually 10 no_sink_muted
    check "the host's sink is gone after SIGHUP" eventually 10 no_host_sink

    # Killed while streaming: the host restores nothing, its sound guard gives the sound back at once.
    stream_after_restart sigkill
    check "the host's sink takes the desktop's sound while streaming" host_sink_is_default
    kill -KILL "$host_pid"
    stop_host || true
    check "the guard unmutes the sinks within 2 s of the kill" eventually 2 no_sink_muted
    check "the guard removes the host's sink within 2 s of the kill" eventually 2 no_host_sink
    check "the default sink is a real one again" eventually 2 not host_sink_is_default
}

trouble() {
    completed_flow
    start_notification_service
    start_host trouble
    check "the host is advertised" eventually 60 advertised
    start_headset

    # Three wrong codes: each rejected round starts a new one, the third ends the attempt.
    local notified
    notified=$(pairing_notifications)
    tell_headset pair
    check "the headset shows a code" eventually 90 headset_answered '^code '
    check "the host posts the pairing notification" eventually 30 pairing_notified_after "$notified"
    check "the pairing window opens" eventually 30 notification_opens_window
    local round code wrong
    for round in 1 2 3; do
        code=$(shown_code)
        # Another code than the one shown: every digit moved on by one.
        wrong=$(tr 0123456789 1234567890 <<<"$code")
        check "round $round: the entry takes the keyboard" eventually 30 entry_ready
        xdotool type --delay 100 "$wrong"
        xdotool key Return
        sleep 0.5
        screenshot "wrong-code-$round"
        if ((round < 3)); then
            check "round $round: the wrong code is refused and a new code shown" eventually 60 new_code_since "$code"
        fi
    done
    check "the third wrong code ends the attempt" eventually 60 headset_answered '^failed'
    check "without pairing" bash -c "! grep -q '^paired' '$work/headset.out'"
    check "and closes the pairing window" eventually 30 window_gone "Pair Vision Pro"
    screenshot attempt-ended

    # A code nobody types: the pairing window counts the attempt's minute down while the headset keeps its
    # connection. As less than a second remains the view shows "This PIN has timed out." in red; the window
    # closes as the host expires the attempt, and the expired prompt stays in the menu window.
    notified=$(pairing_notifications)
    tell_headset pair
    check "a new attempt: the headset shows a code" eventually 90 headset_answered '^code '
    local code_shown=$SECONDS
    check "the host posts the pairing notification" eventually 30 pairing_notified_after "$notified"
    check "the pairing window opens" eventually 30 notification_opens_window
    sleep 1
    screenshot countdown-running
    check "while it counts down, the window shows no alarm red" test "$(red_pixels_in "Pair Vision Pro")" -lt 20
    while ((SECONDS < code_shown + 52)) && window_shown "Pair Vision Pro"; do sleep 1; done
    screenshot countdown-ending
    check "the window is still there in the attempt's last seconds" window_shown "Pair Vision Pro"
    watch_window_close "Pair Vision Pro"
    check "the pairing window closes as the attempt expires" eventually 30 window_gone "Pair Vision Pro"
    check "the host ends the attempt: the headset hears its code expired" \
        eventually 30 headset_answered '^failed.*expired'
    local answered=$SECONDS
    check "the headset kept its connection for the attempt's minute ($((answered - code_shown)) s)" \
        test $((answered - code_shown)) -ge 55
    find_red_shot
    if [[ -n $red_shot ]]; then
        cp "$red_shot" "$output/$(printf %02d $((shots + 1)))-pairing-window-timed-out.png"
        shots=$((shots + 1))
        echo "INFO: the pairing window's last moment was caught with its red status ($red_caught of $window_shots shots)"
    else
        echo "INFO: none of $window_shots shots of the pairing window's end caught its last second"
    fi
    # The tray shows ready again: an expired prompt asks nothing of the user.
    check "the tray icon shows ready" eventually 30 tray_shows tray-after-expiry "$ready_grey"
    find_icon "$ready_grey" || true
    click_icon
    check "the menu window opens" eventually 15 window_shown "Quillbridge Host"
    sleep 1
    screenshot pin-timed-out
    check "its prompt says \"This PIN has timed out.\" in red" test "$(red_pixels_in "Quillbridge Host")" -ge 20
    close_menu_window || true

    # A paired session with the camera and the microphone shared.
    pair_through_window trouble
    tell_headset stream
    headset_answer 30 '^streaming' >/dev/null
    tell_headset camera on
    headset_answer 30 '^camera' >/dev/null
    check "the host starts the installed camera extension" eventually 60 camera_extension_running
    local first_extension=$extension_pid
    check "the camera is on the desktop" eventually 60 node_exists "Quillbridge Persona Camera"
    kill -KILL "$first_extension" 2>/dev/null || true
    check "the killed camera extension is started again" eventually 60 camera_extension_restarted "$first_extension"
    check "the camera comes back" eventually 60 node_exists "Quillbridge Persona Camera"

    tell_headset microphone on
    headset_answer 30 '^microphone' >/dev/null
    check "the host publishes the virtual microphone" eventually 30 node_exists "Quillbridge Microphone"
    kill -KILL "$QUILLBRIDGE_TEST_MICROPHONE_PID" 2>/dev/null || true
    check "the killed microphone program takes the device with it" eventually 30 node_missing "Quillbridge Microphone"
    check "the host logs the microphone unavailable" \
        eventually 30 log_has "Could not start microphone passthrough: $microphone_unavailable"
    find_icon "$connected_blue" || true
    click_icon
    check "the menu window opens" eventually 15 window_shown "Quillbridge Host"
    open_virtual_microphone_section
    screenshot microphone-unavailable
    check "its Virtual Microphone section says so in red" test "$(red_pixels_in "Quillbridge Host")" -ge 20
    close_menu_window || true
    "$QUILLBRIDGE_TEST_PREFIX/bin/quillbridge-microphone" >"$work/microphone-restarted.log" 2>&1 &
    QUILLBRIDGE_TEST_MICROPHONE_PID=$!
    check "the returned microphone program gets the device published again" eventually 60 node_exists "Quillbridge Microphone"
    check "by the host, which logs it published a second time" eventually 30 published_times 2
    click_icon
    check "the menu window opens again" eventually 15 window_shown "Quillbridge Host"
    open_virtual_microphone_section
    screenshot microphone-available-again
    check "its Virtual Microphone section no longer shows the report" \
        test "$(red_pixels_in "Quillbridge Host")" -lt 20
    close_menu_window || true
    tell_headset disconnect
    headset_answer 30 '^disconnected' >/dev/null
    check "SIGTERM ends the host with status 0" stop_host TERM
    kill -TERM "$QUILLBRIDGE_TEST_MICROPHONE_PID" 2>/dev/null || true
}
microphone() {
    completed_flow
    start_notification_service
    link_units_not_found
    start_host microphone
    if [[ -n ${QUILLBRIDGE_TEST_SYSTEMD_USER:-} ]]; then
        check "the host has the user manager start the microphone program" \
            eventually 60 unit_active quillbridge-microphone.service
    fi
    check "the host is advertised" eventually 60 advertised
    start_headset
    pair_through_window microphone
    tell_headset stream
    headset_answer 30 '^streaming' >/dev/null
    tell_headset microphone on
    check "the headset shares its microphone" [ "$(headset_answer 30 '^microphone')" == "microphone on" ]
    check "the host publishes \"Quillbridge Microphone\"" eventually 30 node_exists "Quillbridge Microphone"
    check "nobody records: the host does not ask for the microphone" headset_request_is microphone no none
    pw-record --target quillbridge-microphone --rate 48000 --channels 1 --format s16 "$work/recording.wav" \
        >"$work/pw-record.log" 2>&1 &
    local recorder=$!
    check "a recording app makes the host ask for the microphone" eventually 30 headset_request_is microphone yes
    sleep 3
    kill -INT "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
    check "with the recording stopped the demand falls" eventually 30 headset_request_is microphone no
    cp "$work/recording.wav" "$output/" 2>/dev/null || true
    local tone
    tone=$(recorded_tone)
    # The microphone program's reader plays up to 2% fast while it works off audio queued beyond its target
    # (a burst of chunks as the stream starts, or a target that falls once the first jitter is gone), and up
    # to 2% slow below it, which takes seconds: the recorded tone lies within 431 to 449 Hz (449 is often
    # measured), and the bound leaves 3 Hz for the measurement.
    # shellcheck disable=SC2086 # frequency and level
    check "the recording holds the headset's 440 Hz tone ($tone)" a_440_hz_tone $tone 12
    if [[ -n ${QUILLBRIDGE_TEST_SYSTEMD_USER:-} ]]; then
        # The program killed while an app records: the user manager starts it again.
        record_microphone recording-before-kill
        recorder=$!
        check "the app records again" eventually 30 headset_request_is microphone yes
        check "the microphone program, the unit's main process, is killed" \
            kill_unit_main_process quillbridge-microphone.service quillbridge-microphone
        check "the user manager starts the killed microphone program again" \
            eventually 60 unit_restarted quillbridge-microphone.service "$killed"
        check "the host publishes the device again" eventually 60 published_times 2
        kill -INT "$recorder" 2>/dev/null || true
        wait "$recorder" 2>/dev/null || true
        record_microphone recording-after-kill
        recorder=$!
        check "an app records from the returned device" eventually 30 headset_request_is microphone yes
        sleep 3
        kill -INT "$recorder" 2>/dev/null || true
        wait "$recorder" 2>/dev/null || true
        cp "$work/recording-after-kill.wav" "$output/" 2>/dev/null || true
        tone=$(recorded_tone "$work/recording-after-kill.wav")
        # shellcheck disable=SC2086 # frequency and level
        check "its recording holds the headset's 440 Hz tone ($tone)" a_440_hz_tone $tone 12
        check "with the recording stopped the demand falls again" eventually 30 headset_request_is microphone no
    fi
    tell_headset disconnect
    headset_answer 30 '^disconnected' >/dev/null
    check "after the session the device is withdrawn once its lease ends" eventually 60 node_missing "Quillbridge Microphone"
    check "SIGTERM ends the host with status 0" stop_host TERM
}
# The host started (with the user manager's units linked where it does not find them), a headset paired through
# the pairing window and streaming: where the camera scenarios begin.
paired_and_streaming() {
    completed_flow
    start_notification_service
    link_units_not_found
    start_host "$1"
    check "the host is advertised" eventually 60 advertised
    start_headset
    pair_through_window "$1"
    tell_headset stream
    headset_answer 30 '^streaming' >/dev/null
}
camera() {
    [[ -n $camera_consumer ]] || { echo "camera: the camera consumer program is missing" >&2; exit 2; }
    paired_and_streaming camera
    # The camera extension's demand notifications on the session bus, as the host hears them.
    dbus-monitor --session "type='signal',interface='com.mossharbor.quillbridge.Notifications'" \
        >"$work/camera-signals.out" 2>&1 &
    monitor_pid=$!
    tell_headset camera on
    check "the headset shares its camera" [ "$(headset_answer 30 '^camera')" == "camera on" ]
    check "the host starts the installed camera extension" eventually 60 camera_extension_running
    if [[ -n ${QUILLBRIDGE_TEST_SYSTEMD_USER:-} ]]; then
        check "as the user manager's unit" eventually 30 unit_active quillbridge-camera-extension.service
        check "not as its own child" [ "$(ps -o ppid= -p "$extension_pid" | tr -d ' ')" != "$host_pid" ]
    fi
    check "\"Quillbridge Persona Camera\" is on the desktop" eventually 60 node_exists "Quillbridge Persona Camera"
    check "nobody watches: the host does not ask for the camera" headset_request_is camera no none
    check "nor feeds the camera" no_node_named quillbridge_persona_camera_feeder

    # An app opens the camera.
    "$camera_consumer" "$work/camera" >"$work/consumer.out" 2>"$work/consumer.log" &
    consumer_pid=$!
    check "the app's stream agrees on the camera's format: NV12 at 1920x1080" \
        eventually 30 grep -q '^format nv12 1920x1080$' "$work/consumer.out"
    check "the camera extension reports demand" eventually 30 signalled demand-started
    check "the host asks the headset for its camera" eventually 30 headset_request_is camera yes
    check "the host feeds the camera" eventually 30 node_named quillbridge_persona_camera_feeder
    local colour
    for colour in "255 0 0 red" "0 255 0 green" "0 0 255 blue"; do
        # shellcheck disable=SC2086 # red, green, blue and the name
        check "the headset's ${colour##* } arrives at the app" eventually 60 app_saw $colour
    done
    check "every picture the app got is one flat colour" bash -c "! grep -q ' uneven ' '$work/consumer.out'"
    local picture
    for picture in "$work"/camera-*.ppm; do
        [[ -e $picture ]] || continue
        convert "$picture" -resize 50% "$output/$(basename "$picture" .ppm).png" || true
    done
    screenshot camera-in-use
    check "the headset's frames go on while the app watches" frames_flowing

    # The camera extension killed while the app reads comes back, and an app gets the frames again.
    camera_extension_running || true
    local killed=$extension_pid
    kill -KILL "$killed" 2>/dev/null || true
    check "the killed camera extension is started again" eventually 60 camera_extension_restarted "$killed"
    check "the camera comes back" eventually 60 node_exists "Quillbridge Persona Camera"
    kill -TERM "$consumer_pid" 2>/dev/null || true
    wait "$consumer_pid" 2>/dev/null || true
    "$camera_consumer" "$work/camera-again" >"$work/consumer-again.out" 2>"$work/consumer-again.log" &
    consumer_pid=$!
    check "an app opening it again gets the headset's frames" \
        eventually 60 app_saw_in "$work/consumer-again.out" any
    kill -TERM "$consumer_pid" 2>/dev/null || true
    wait "$consumer_pid" 2>/dev/null || true
    # Emptied here, not only by the redirection, which the started job makes in its own time: until then the
    # first app's colours in this file would pass the check below for an app that has seen nothing yet.
    : >"$work/consumer.out"
    "$camera_consumer" "$work/camera" >"$work/consumer.out" 2>"$work/consumer.log" &
    consumer_pid=$!
    check "and again after that" eventually 60 app_saw_in "$work/consumer.out" any

    # The app closes the camera.
    kill -TERM "$consumer_pid" 2>/dev/null || true
    wait "$consumer_pid" 2>/dev/null || true
    consumer_pid=
    check "the app received frames ($(sed -n 's/^frames //p' "$work/consumer.out"))" \
        grep -Eq '^frames [1-9]' "$work/consumer.out"
    check "the camera extension reports no demand" eventually 30 demand_stopped_after_start
    check "the host stops feeding the camera" eventually 30 no_node_named quillbridge_persona_camera_feeder
    check "the host no longer asks the headset for its camera" eventually 30 headset_request_is camera no
    check "so the headset stops sending" frames_stopped
    kill -TERM "$monitor_pid" 2>/dev/null || true
    wait "$monitor_pid" 2>/dev/null || true
    monitor_pid=
    tell_headset disconnect
    headset_answer 30 '^disconnected' >/dev/null
    check "SIGTERM ends the host with status 0" stop_host TERM
}
# The camera extension killed (SIGKILL) while an app keeps the camera open: once it runs again, the app's
# frames resume with nothing done by the app; the measured pause is printed.
camera_restart() {
    [[ -n $camera_consumer ]] || { echo "camera-restart: the camera consumer program is missing" >&2; exit 2; }
    paired_and_streaming camera-restart
    tell_headset camera on
    check "the headset shares its camera" [ "$(headset_answer 30 '^camera')" == "camera on" ]
    check "the host starts the installed camera extension" eventually 60 camera_extension_running
    if [[ -n ${QUILLBRIDGE_TEST_SYSTEMD_USER:-} ]]; then
        check "as the user manager's unit" eventually 30 unit_active quillbridge-camera-extension.service
    fi
    "$camera_consumer" >"$work/consumer.out" 2>"$work/consumer.log" &
    consumer_pid=$!
    check "the app gets the headset's frames" eventually 60 app_saw_in "$work/consumer.out" any
    check "the headset's frames go on while the app watches" frames_flowing

    camera_extension_running || true
    local killed=${extension_pid:-} killed_at resumed_at
    check "the camera extension runs" [ -n "$killed" ]
    killed_at=$(/usr/bin/python3 -c 'import time; print(time.monotonic_ns())')
    if [[ -n $killed ]]; then kill -KILL "$killed" 2>/dev/null || true; fi
    check "the killed camera extension is started again" eventually 30 camera_extension_restarted "$killed"
    check "the app, which kept the camera open, gets frames again" eventually 30 resumed_after "$killed_at"
    resumed_at=$(resumed_after "$killed_at" || true)
    echo "# the app's frames resumed $(((${resumed_at:-$killed_at} - killed_at) / 1000000)) ms after the kill"
    check "in the headset's colours, which go on changing" eventually 10 colours_after_resume "$killed_at" 2
    check "the host logged the sink's absence at most once" \
        [ "$(grep -c 'Persona camera sink enqueue failed: ' "$host_log")" -le 1 ]
    kill -TERM "$consumer_pid" 2>/dev/null || true
    wait "$consumer_pid" 2>/dev/null || true
    consumer_pid=
    tell_headset disconnect
    headset_answer 30 '^disconnected' >/dev/null
    check "SIGTERM ends the host with status 0" stop_host TERM
}
# When (CLOCK_MONOTONIC nanoseconds) the app's frames first came again after a pause that ended after $1; fails
# while they have not.
resumed_after() {
    awk -v after="$1" '$1 == "resumed" && $NF > after { print $NF; found = 1; exit } END { exit !found }' \
        "$work/consumer.out"
}
# Whether the app saw at least $2 new colours after its frames first came again after $1.
colours_after_resume() {
    local resumed
    resumed=$(resumed_after "$1") || return 1
    awk -v after="$resumed" -v wanted="$2" '$1 == "colour" && $NF >= after { n++ } END { exit !(n >= wanted) }' \
        "$work/consumer.out"
}
signalled() { grep -q "string \"com.mossharbor.quillbridge.camera.$1\"" "$work/camera-signals.out"; }
demand_stopped_after_start() {
    grep -o 'camera\.demand-[a-z]*' "$work/camera-signals.out" | sed -n '/demand-started/,$p' | grep demand-stopped >/dev/null
}
# Whether the app saw a flat picture of the colour (R G B), each channel within 24.
app_saw() {
    awk -v r="$1" -v g="$2" -v b="$3" '
        function near(a, b) { return a - b <= 24 && b - a <= 24 }
        $1 == "colour" && near($2, r) && near($3, g) && near($4, b) { found = 1 }
        END { exit !found }' "$work/consumer.out"
}
# Whether the app writing $1 saw a picture ("any") of one of the headset's colours.
app_saw_in() {
    awk '
        function near(a, b) { return a - b <= 24 && b - a <= 24 }
        $1 == "colour" && (near($2, 255) + near($3, 255) + near($4, 255)) == 1 &&
            (near($2, 0) + near($3, 0) + near($4, 0)) == 2 { found = 1 }
        END { exit !found }' "$1"
}
# A systemd user unit: whether it is active, its main process, whether it runs again under another process.
unit_active() { [[ $(systemctl --user is-active "$1") == active ]]; }
unit_main_pid() { systemctl --user show -p MainPID --value "$1"; }
unit_restarted() {
    local pid
    pid=$(unit_main_pid "$1")
    unit_active "$1" && [[ -n $pid && $pid != 0 && $pid != "$2" ]]
}
# Whether $2 is a live process of the unit $1 that runs the installed program $3: a process ID (never 0 or
# empty, which kill takes for this test's own process group) running that program, inside the unit's control
# group when the manager gives the unit one.
unit_process() {
    local unit=$1 pid=$2 program=$3 group
    [[ $pid =~ ^[1-9][0-9]*$ ]] || return 1
    [[ $(readlink -f "/proc/$pid/exe" 2>/dev/null) == "$(readlink -f "$QUILLBRIDGE_TEST_PREFIX/bin/$program")" ]] ||
        return 1
    group=$(systemctl --user show -p ControlGroup --value "$unit")
    [[ -z $group ]] || grep -q "^0::.*/$unit\$" "/proc/$pid/cgroup"
}
# SIGKILL to the main process of the unit $1 once it is checked to run the installed program $2; its ID in
# $killed.
kill_unit_main_process() {
    killed=$(unit_main_pid "$1")
    unit_process "$1" "$killed" "$2" && kill -KILL "$killed"
}
# With a user manager, which the host has run the companion programs from their units: the installed units it
# does not find (a prefix it does not search) linked, as the install tells a user to (systemctl --user link).
link_units_not_found() {
    local unit
    [[ -n ${QUILLBRIDGE_TEST_SYSTEMD_USER:-} ]] || return 0
    for unit in quillbridge-microphone.service quillbridge-camera-extension.service; do
        [[ $(systemctl --user show -p LoadState --value "$unit") == not-found ]] || continue
        check "$unit, under a prefix the user manager does not search, is linked as the install says" \
            systemctl --user link "$QUILLBRIDGE_TEST_PREFIX/share/systemd/user/$unit"
    done
}
# A recording app on the microphone, into $work/$1.wav (in the background).
record_microphone() {
    pw-record --target quillbridge-microphone --rate 48000 --channels 1 --format s16 "$work/$1.wav" \
        >"$work/pw-record-$1.log" 2>&1 &
}
filmed() {
    tell_headset filmed
    headset_answer 20 '^filmed' | sed -n 's/^filmed //p'
}
frames_flowing() {
    local before
    before=$(filmed)
    sleep 2
    (($(filmed) > before + 10))
}
frames_stopped() {
    local before
    before=$(filmed)
    sleep 2
    (($(filmed) == before))
}
# Whether the host's last request for the device ($1: camera or microphone) is one of the others.
headset_request_is() {
    local answer device=$1
    tell_headset requests
    answer=$(headset_answer 20 '^requests')
    shift
    local wanted
    for wanted in "$@"; do
        [[ $answer == *"$device=$wanted"* ]] && return 0
    done
    return 1
}
# The frequency (by zero crossings) and RMS level of the loudest second of the recording.
recorded_tone() {
    /usr/bin/python3 - "${1:-$work/recording.wav}" <<'PYTHON' 2>/dev/null || echo "0 0"
import array, math, sys, wave
with wave.open(sys.argv[1]) as recording:
    rate = recording.getframerate()
    samples = array.array("h", recording.readframes(recording.getnframes()))
best = (0.0, 0)
for start in range(0, max(1, len(samples) - rate), rate // 10):
    second = samples[start:start + rate]
    level = math.sqrt(sum(s * s for s in second) / max(1, len(second))) / 32768
    best = max(best, (level, start))
second = samples[best[1]:best[1] + rate]
# Upward zero crossings: the periods between the first and the last of them.
ups = [i for i in range(1, len(second)) if second[i - 1] < 0 <= second[i]]
frequency = (len(ups) - 1) * rate / (ups[-1] - ups[0]) if len(ups) > 2 else 0
print(f"{frequency:.0f} {best[0]:.3f}")
PYTHON
}
# Shots of the window, as fast as they come, until it goes (at most 30 s).
watch_window_close() {
    local window shot
    window=$(visible_window "$1")
    window_shots=0
    local until=$((SECONDS + 30))
    while [[ -n $window ]] && window_shown "$1" && ((SECONDS < until)); do
        shot=$work/closing-$window_shots.png
        timeout 5 import -window "$window" "$shot" 2>/dev/null || break
        window_shots=$((window_shots + 1))
    done
}
# Of the last 8 shots watch_window_close took: how many show the alarm red, and the first of those.
find_red_shot() {
    local shot
    red_caught=0 red_shot=
    for ((shot = window_shots > 8 ? window_shots - 8 : 0; shot < window_shots; ++shot)); do
        [[ -s $work/closing-$shot.png ]] || continue
        if (($(alarm_red_pixels "$work/closing-$shot.png") >= 20)); then
            red_caught=$((red_caught + 1))
            [[ -n $red_shot ]] || red_shot=$work/closing-$shot.png
        fi
    done
}
entry_ready() { activate "Pair Vision Pro" && active_window_is "Pair Vision Pro"; }
new_code_since() { local code; code=$(shown_code); [[ -n $code && $code != "$1" ]]; }
camera_extension_running() {
    extension_pid=$(pgrep -n -f "^$QUILLBRIDGE_TEST_PREFIX/bin/quillbridge-camera-extension" || true)
    [[ -n $extension_pid ]]
}
camera_extension_restarted() { camera_extension_running && [[ $extension_pid != "$1" ]]; }
camera_extension_child() {
    camera_extension_running && [[ $(ps -o ppid= -p "$extension_pid" | tr -d ' ') == "$host_pid" ]]
}
process_group_of() { ps -o pgid= -p "$1" | tr -d ' '; }

hangup() {
    completed_flow
    start_notification_service
    # Started as from a terminal: the leader of a process group, which the terminal's hang-up reaches whole,
    # its output read through a pipe by a program of the same group (as `quillbridge-host | tee`).
    runs=$((runs + 1))
    host_log=$work/host-$runs-hangup.log
    mkfifo "$work/host-output"
    # shellcheck disable=SC2016 # expanded by the inner shell
    QUILLBRIDGE_LOG_LEVEL=info setsid bash -c 'cat "$1" >"$2" & exec "$0" >"$1" 2>&1' \
        "$program" "$work/host-output" "$host_log" &
    host_pid=$!
    check "the host is advertised" eventually 60 advertised
    check "the host leads its process group" [ "$(process_group_of "$host_pid")" == "$host_pid" ]
    start_headset
    pair_through_window hangup
    tell_headset stream
    headset_answer 30 '^streaming' >/dev/null
    check "the speakers are muted while streaming" eventually 30 some_sink_muted
    tell_headset camera on
    headset_answer 30 '^camera' >/dev/null
    check "the host runs the camera extension as its child" eventually 60 camera_extension_child
    check "in a process group of its own" [ "$(process_group_of "$extension_pid")" == "$extension_pid" ]
    check "\"Quillbridge Persona Camera\" is on the desktop" eventually 60 node_exists "Quillbridge Persona Camera"

    kill -HUP -- "-$host_pid"
    check "SIGHUP to the host's process group ends the host with status 0" stop_host
    check "the advertisement was withdrawn" eventually 20 not_advertised
    check "the host ended the camera extension before it ended itself" not kill -0 "$extension_pid"
    check "the camera is gone from the desktop" eventually 20 node_missing "Quillbridge Persona Camera"
    check "the sinks are unmuted" eventually 10 no_sink_muted
    check "the host's sink is gone" eventually 10 no_host_sink
}

# The login keyring locked at the host's start, as after a login that did not unlock it, and unlocked later
# through gnome-keyring as the desktop's login does (tests/support/keyring-control.py).
keyring_control() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../support/keyring-control.py" "$@"; }
keyring_is() { [[ $(keyring_control locked) == "$1" ]]; }
# The TLS identity's account in the keyring: "local.<the host's local peer ID, upper-case>-v2".
tls_identity_account() {
    /usr/bin/python3 -c '
import json, sys
peer = json.load(open(sys.argv[1])).get("mac.localPeerID")
if isinstance(peer, str) and peer:
    print("local.%s-v2" % peer.upper())' "$config/defaults.json"
}
signing_key() { keyring_control secret Quillbridge.signing-private-key mac.signing-key; }
tls_identity() { keyring_control secret Quillbridge.tls-identity "$identity_account"; }
# Microseconds since the epoch, as keyring-control.py's unlock prints them.
now_microseconds() { echo "${EPOCHREALTIME/./}"; }
# Waits at most $1 seconds for the host's log to say it published its service, looking every 50 ms; the moment
# it first saw the line in $published_at.
published_within() {
    local deadline=$(($(now_microseconds) + $1 * 1000000))
    until log_has "Published service"; do
        (($(now_microseconds) < deadline)) || return 1
        sleep 0.05
    done
    published_at=$(now_microseconds)
}
# The menu window opened from the tray icon as a screen reader hears it; the tree it reads in
# $output/accessibility-$1.txt.
read_menu_window() {
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../app/accessibility-tree.py" open-window \
        quillbridge-host "Quillbridge Host" --expect "Quit Quillbridge Host" -- \
        xdotool mousemove "${icon_x:-1900}" "${icon_y:-1064}" click 1 >"$output/accessibility-$1.txt" 2>&1
}
menu_read_says() { grep -F -- "$2" "$output/accessibility-$1.txt" >/dev/null; }
# Whether the menu window read as $1 has a status line, without the word $2 in it.
status_read_without() {
    local status
    status=$(grep -F "Status: " "$output/accessibility-$1.txt") && ! grep -qi -- "$2" <<<"$status"
}
keyring_locked_status="Status: The keyring “Login” is locked. Unlock it so that headsets can connect."

locked_keyring() {
    [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} ]] ||
        { echo "locked-keyring: run with the accessibility bus (run-e2e-environment.sh --accessibility)" >&2; exit 2; }
    # A host that has run with the keyring unlocked, its headset paired.
    completed_flow
    start_notification_service
    start_host unlocked
    check "the host is advertised" eventually 60 advertised
    start_headset
    pair_through_window locked-keyring
    tell_headset disconnect
    check "the headset leaves" [ "$(headset_answer 30 '^disconnected')" == disconnected ]
    check "SIGTERM ends the host with status 0" stop_host TERM

    # Its secrets as the keyring holds them.
    identity_account=$(tls_identity_account)
    check "the host stored its local peer ID" [ -n "$identity_account" ]
    local identity_before signing_before items_before
    identity_before=$(tls_identity) || true
    signing_before=$(signing_key) || true
    items_before=$(keyring_control items) || true
    check "the login keyring holds the host's TLS identity" [ -n "$identity_before" ]
    check "and its signing key" [ -n "$signing_before" ]

    # The login keyring locked, then the host started.
    check "Lock locks the login keyring" keyring_control lock
    check "the keyring reads back locked" keyring_is locked
    start_host locked
    check "the tray icon shows" eventually 60 tray_shows tray-keyring-locked "$ready_grey"
    local shown_at=$SECONDS
    check "the icon is in the tray" find_icon "$ready_grey"
    while ((SECONDS < shown_at + 5)); do sleep 0.5; done
    check "the host keeps running" not host_ended
    check "while the keyring is locked the host publishes no service" not log_has "Published service"
    check "avahi does not list it" not_advertised
    check "a screen reader hears the menu window open and reads it" read_menu_window keyring-locked
    check "the status line names the locked keyring" menu_read_says keyring-locked "$keyring_locked_status"
    sleep 0.5
    screenshot menu-keyring-locked
    check "a click elsewhere closes the menu window" close_menu_window
    check "the keyring is still locked: the host unlocked nothing" keyring_is locked
    check "the host wrote no item while it was locked" [ "$(keyring_control items)" == "$items_before" ]

    # The keyring unlocked as the desktop's login does: the host is advertised without a restart.
    local unlocked unlocked_at
    unlocked=$(printf %s quillbridge-test | keyring_control unlock) || true
    unlocked_at=${unlocked#unlocked }
    [[ $unlocked_at =~ ^[0-9]+$ ]] || unlocked_at=$(now_microseconds)
    check "UnlockWithMasterPassword unlocks the login keyring" [ "${unlocked%% *}" == unlocked ]
    published_at=
    check "the host publishes its service once the keyring is unlocked, without a restart" published_within 10
    if [[ -n $published_at ]]; then
        echo "# advertised $(((published_at - unlocked_at) / 1000)) ms after the unlock"
    fi
    # What it listens with; a session would replace it (the host rotates its certificate after every
    # authentication), so it is compared before the headset comes back.
    check "the TLS identity is byte for byte the one from before the lock" [ "$(tls_identity)" == "$identity_before" ]
    check "so is the signing key" [ "$(signing_key)" == "$signing_before" ]
    check "avahi lists the host" eventually 20 advertised
    check "a screen reader hears the menu window open again" read_menu_window keyring-unlocked
    check "its status line no longer names the keyring" status_read_without keyring-unlocked keyring
    sleep 0.5
    screenshot menu-keyring-unlocked
    close_menu_window || true

    # The paired headset, which pins the host's certificate, reconnects.
    tell_headset reconnect
    check "the paired headset reconnects" [ "$(headset_answer 60 '^reconnected')" == reconnected ]
    check "the signing key is still the one from before the lock" [ "$(signing_key)" == "$signing_before" ]
    check "the keyring's items are those from before the lock" [ "$(keyring_control items)" == "$items_before" ]
    tell_headset disconnect
    check "the headset leaves" [ "$(headset_answer 30 '^disconnected')" == disconnected ]
    check "SIGTERM ends the host with status 0" stop_host TERM
}

# The Secret Service on the session bus: whether it answers, the gnome-keyring-daemon that provides it, that daemon
# ended, and one started again on the same keyring files as run-desktop-services.sh starts it but without
# unlocking anything (as at a login that did not unlock the keyring).
bus_driver() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method "org.freedesktop.DBus.$1" "${@:2}"
}
secret_service_owned() { [[ $(bus_driver NameHasOwner org.freedesktop.secrets 2>/dev/null) == *true* ]]; }
secret_service_process() {
    bus_driver GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null | tr -dc '0-9 ' | awk '{ print $2 }'
}
keyring_daemon_process() {
    local pid
    pid=$(secret_service_process)
    [[ $pid =~ ^[1-9][0-9]*$ && $(readlink -f "/proc/$pid/exe" 2>/dev/null) == */gnome-keyring-daemon ]] &&
        echo "$pid"
}
end_keyring_daemon() {
    local pid
    pid=$(keyring_daemon_process) && kill -TERM "$pid" && eventually 10 not secret_service_owned
}
# With --replace: the new daemon takes over from the running one.
start_keyring_daemon() {
    timeout 20 gnome-keyring-daemon "${1:---start}" --components=secrets >/dev/null 2>&1 </dev/null &&
        eventually 10 secret_service_owned
}
# Whether the session bus could start a Secret Service on demand.
secret_service_activatable() { bus_driver ListActivatableNames | grep "'org.freedesktop.secrets'" >/dev/null; }
# How many lines of the host's log say $1.
log_count() { grep -c -- "$1" "$host_log" || true; }
# Whether the host's log says its service is published: of the lines telling that it published or withdrew it,
# the last.
log_says_published() {
    [[ $(grep -E "Published service|Withdrew service" "$host_log" | tail -n 1) == *"Published service"* ]]
}
# Follows the host's log in the background for at most a minute, apart from this script's own pace (which a
# loaded machine may slow); publication_seen waits for it and puts the moment the log first said that the host
# published its service in $published_at (empty if it never did). For a host that has not published before.
watch_publication() {
    rm -f "$work/published"
    (
        exec 3< <(timeout 60 tail -n +1 -s 0.05 -f "$host_log" 2>/dev/null)
        follower=$!
        if grep -m 1 "Published service" <&3 >/dev/null; then now_microseconds >"$work/published"; fi
        kill "$follower" 2>/dev/null || true
    ) 8>&- &
    publication_watcher=$!
}
publication_seen() {
    wait "$publication_watcher" || true
    published_at=$(cat "$work/published" 2>/dev/null || true)
}
# Whether the publication seen came within $2 seconds of $1 (microseconds since the epoch).
published_within_of() { [[ -n $published_at ]] && ((published_at - $1 <= $2 * 1000000)); }
# Watches the host's log every 50 ms until $1 (microseconds since the epoch) and succeeds when it then says the
# service is published; the moment it last saw it become so in $published_at, empty when it said so all along.
published_at_end_of() {
    local was=1 is
    published_at=
    while (($(now_microseconds) < $1)); do
        is=0
        if log_says_published; then is=1; fi
        if ((is && !was)); then published_at=$(now_microseconds); fi
        was=$is
        sleep 0.05
    done
    log_says_published
}
# Prints the time from an act at $2 (microseconds since the epoch) to the publication seen at $published_at.
print_publication_delay() {
    if [[ -n $published_at ]]; then echo "# advertised $(((published_at - $2) / 1000)) ms after $1"; fi
}
# Exactly one item of the host's signing key and one of its TLS identity in the keyring, and nothing else.
# A program that holds the Secret Service's name on the session bus and answers every call with an error (GDBus
# answers calls to objects it does not have so), as a keyring daemon that is ending, or another program that took
# the name, may; it ends on SIGTERM. Puts its process in $refusing_service.
start_refusing_secret_service() {
    /usr/bin/python3 - <<'PYTHON' &
import signal
import sys

from gi.repository import Gio, GLib

loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.DO_NOT_QUEUE, None,
                 None, lambda *_: sys.exit("the name org.freedesktop.secrets is taken"))
loop.run()
PYTHON
    refusing_service=$!
    eventually 10 secret_service_owned
}
keyring_holds_one_identity() {
    signing_key >/dev/null && tls_identity >/dev/null && [[ $(keyring_control items | wc -l) == 2 ]]
}
no_default_keyring_status="Status: No default keyring to keep the host's keys in. Make a keyring the default, or create one, so that headsets can connect."
no_secret_service_status="Status: No Secret Service answers. Start the desktop's keyring so that headsets can connect."
test_keyring_locked_status="Status: The keyring “Quillbridge Test” is locked. Unlock it so that headsets can connect."

# The centre, on the screen, of the host's element named $1 with the role $2 that shows, as AT-SPI places it:
# "X Y". Looks for at most 10 s (a window just opened may not be in the tree yet).
accessible_centre() {
    /usr/bin/python3 - "$1" "$2" <<'PYTHON'
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def children(element):
    try:
        return [child for child in map(element.get_child_at_index, range(element.get_child_count())) if child]
    except GLib.Error:
        return []


def descendants(element):
    for child in children(element):
        yield child
        yield from descendants(child)


def centre(name, role):
    for app in children(Atspi.get_desktop(0)):
        if app.get_name() != "quillbridge-host":
            continue
        for element in descendants(app):
            try:
                if (element.get_name() == name and element.get_role_name() == role
                        and element.get_state_set().contains(Atspi.StateType.SHOWING)):
                    box = element.get_extents(Atspi.CoordType.SCREEN)
                    return "%d %d" % (box.x + box.width // 2, box.y + box.height // 2)
            except GLib.Error:
                continue
    return None


deadline = time.monotonic() + 10
while (found := centre(sys.argv[1], sys.argv[2])) is None and time.monotonic() < deadline:
    time.sleep(0.2)
if found is None:
    sys.exit("no element %r (%s) shows" % (sys.argv[1], sys.argv[2]))
print(found)
PYTHON
}
# Clicks the left button at $1 $2 through XTest (as xdotool does) every $3 ms until the time (microseconds since
# the epoch) written into the file $4 later, as a user clicks a box while it is there: only while a window is
# under the pointer (a click on the bare desktop would close the menu window), and ending on an even count unless
# the window has gone, so that a box clicked is left as found. Touches $4.started at the first click. Prints
# "clicks COUNT FIRST LAST" (the first and the last click's times). Gives up (status 1) after a minute without
# the end time. With a process ID in $5, a count in $6 and a log file in $7, sends that process SIGTERM right
# after the click of that count, writes the moment and the number of lines the log had just before into
# $4.signalled ("MICROSECONDS LINES"), and prints the number of clicks after it at the line's end.
click_until() {
    /usr/bin/python3 - "$@" <<'PYTHON'
import ctypes
import os
import signal
import sys
import time

x, y, interval, until_file = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000, sys.argv[4]
signalled_pid = int(sys.argv[5]) if len(sys.argv) > 7 else None
signal_after = int(sys.argv[6]) if len(sys.argv) > 7 else None
signalled_log = sys.argv[7] if len(sys.argv) > 7 else None
xlib = ctypes.CDLL("libX11.so.6")
xtest = ctypes.CDLL("libXtst.so.6")
window = ctypes.c_ulong
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XQueryPointer.argtypes = [ctypes.c_void_p, window] + [ctypes.POINTER(window)] * 2 + \
    [ctypes.POINTER(ctypes.c_int)] * 4 + [ctypes.POINTER(ctypes.c_uint)]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
root = xlib.XDefaultRootWindow(display)
xtest.XTestFakeMotionEvent(display, -1, x, y, 0)
xlib.XFlush(display)


def window_under_pointer():
    found_root, child = window(), window()
    numbers = [ctypes.c_int() for _ in range(4)]
    mask = ctypes.c_uint()
    xlib.XQueryPointer(display, root, ctypes.byref(found_root), ctypes.byref(child),
                       *[ctypes.byref(number) for number in numbers], ctypes.byref(mask))
    return child.value != 0


def microseconds():
    return time.time_ns() // 1000


count, first, last, until, ticks = 0, 0, 0, None, 0
signalled_at, clicks_before_signal = None, 0
started = time.monotonic()
while True:
    if until is None and os.path.exists(until_file):
        with open(until_file) as written:
            text = written.read().strip()
        until = int(text) if text else None
    there = window_under_pointer()
    if until is not None and microseconds() >= until and (count % 2 == 0 or not there):
        break
    if until is None and time.monotonic() - started > 60:
        sys.exit("no end time in %s" % until_file)
    if there:
        xtest.XTestFakeButtonEvent(display, 1, True, 0)
        xtest.XTestFakeButtonEvent(display, 1, False, 0)
        xlib.XFlush(display)
        last = microseconds()
        if count == 0:
            first = last
            open(until_file + ".started", "w").close()
        count += 1
        if signalled_pid is not None and signalled_at is None and count == signal_after:
            with open(signalled_log, "rb") as log:
                lines = log.read().count(b"\n")
            os.kill(signalled_pid, signal.SIGTERM)
            signalled_at, clicks_before_signal = microseconds(), count
            with open(until_file + ".signalled", "w") as written:
                written.write("%d %d\n" % (signalled_at, lines))
    ticks += 1
    time.sleep(max(0.0, started + ticks * interval - time.monotonic()))
xlib.XCloseDisplay(display)
if signalled_at is None:
    print("clicks %d %d %d" % (count, first, last))
else:
    print("clicks %d %d %d %d" % (count, first, last, count - clicks_before_signal))
PYTHON
}

# A new user's first start with the login keyring locked, the box "Allow Peer-to-Peer Connections" (which
# restarts the listener) clicked all around the unlock.
keyring_first_start() {
    [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} ]] ||
        { echo "keyring-first-start: run with the accessibility bus (run-e2e-environment.sh --accessibility)" >&2; exit 2; }
    completed_flow
    start_notification_service
    check "Lock locks the login keyring" keyring_control lock
    local items_before
    items_before=$(keyring_control items) || true
    check "the new user's keyring holds nothing of the host's" [ -z "$items_before" ]
    start_host first-start
    check "the tray icon shows" eventually 60 tray_shows tray-first-start "$ready_grey"
    check "the icon is in the tray" find_icon "$ready_grey"
    check "the host logs that it waits for the keyring" eventually 30 log_has "The keyring is locked"
    check "a screen reader hears the menu window open and reads it" read_menu_window first-start-locked
    check "the status line names the locked keyring" menu_read_says first-start-locked "$keyring_locked_status"
    check "while the keyring is locked the host publishes no service" not log_has "Published service"
    check "avahi does not list it" not_advertised
    check "the host wrote no item while the keyring was locked" [ "$(keyring_control items)" == "$items_before" ]
    check "the keyring is still locked: the host unlocked nothing" keyring_is locked

    # The box clicked every 50 ms from 0.3 s before the unlock to 1.5 s after it, while it is under the pointer
    # (the window's content changes as the host checks the local network again).
    local box box_x=0 box_y=0 clicks count first last unlocked unlocked_at
    box=$(accessible_centre "Allow Peer-to-Peer Connections" "check box") || true
    check "the menu window shows \"Allow Peer-to-Peer Connections\" ($box)" [ -n "$box" ]
    read -r box_x box_y <<<"${box:-0 0}"
    screenshot first-start-locked
    # The unlock made ready (connected, awaiting the password), so that it happens when the password comes.
    mkfifo "$work/password"
    keyring_control unlock <"$work/password" >"$work/unlock.out" 2>&1 &
    local unlocker=$!
    exec 8>"$work/password"
    click_until "$box_x" "$box_y" 50 "$work/clicks-until" >"$work/clicks.out" 2>&1 8>&- &
    local clicker=$!
    eventually 10 test -e "$work/clicks-until.started" || true
    sleep 0.3
    printf %s quillbridge-test >&8
    exec 8>&-
    wait "$unlocker" || true
    unlocked=$(cat "$work/unlock.out")
    unlocked_at=${unlocked#unlocked }
    [[ $unlocked_at =~ ^[0-9]+$ ]] || unlocked_at=$(now_microseconds)
    echo $((unlocked_at + 1500000)) >"$work/clicks-until"
    wait "$clicker" || true
    check "UnlockWithMasterPassword unlocks the login keyring" [ "${unlocked%% *}" == unlocked ]
    read -r clicks count first last <"$work/clicks.out" || true
    clicked() { [[ $clicks == clicks && $count =~ ^[1-9][0-9]*$ ]]; }
    check "the box was clicked ($(cat "$work/clicks.out"))" clicked
    [[ $last =~ ^[0-9]+$ ]] || last=$(now_microseconds)
    [[ $first =~ ^[0-9]+$ ]] || first=$last
    echo "# $count clicks, from $(((unlocked_at - first) / 1000)) ms before the unlock to" \
        "$(((last - unlocked_at) / 1000)) ms after it"
    # The listener restarts that the clicks asked for may still be under way: the host must be advertised
    # when 5 s have passed since the last one.
    check "5 s after the last click the host is advertised" published_at_end_of $((last + 5000000))
    if [[ -z $published_at ]] && log_says_published; then
        echo "# advertised already when the clicks ended"
    else
        print_publication_delay "the last click" "$last"
    fi
    check "avahi lists the host" eventually 20 advertised
    identity_account=$(tls_identity_account)
    check "the keyring holds one signing key and one TLS identity of the host's, nothing else" \
        keyring_holds_one_identity
    screenshot first-start-clicked
    if ! log_says_published; then
        # What its windows say, for whoever looks into it.
        /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../app/accessibility-tree.py" print quillbridge-host \
            >"$output/accessibility-not-advertised.txt" 2>&1 || true
        echo "# the host is not advertised: no headset can pair with it"
        return
    fi
    close_menu_window || true

    # Paired with what the host listens with, the headset finds it again after a restart only if the host
    # listened with the identity it stored.
    start_headset
    pair_through_window first-start
    tell_headset disconnect
    check "the headset leaves" [ "$(headset_answer 30 '^disconnected')" == disconnected ]
    check "SIGTERM ends the host with status 0" stop_host TERM
    start_host restarted
    check "the host starts again" eventually 60 advertised
    tell_headset reconnect
    check "the paired headset reconnects after the restart" [ "$(headset_answer 60 '^reconnected')" == reconnected ]
    tell_headset disconnect
    check "the headset leaves" [ "$(headset_answer 30 '^disconnected')" == disconnected ]
    check "SIGTERM ends the host with status 0" stop_host TERM
}

# Unlocks the default keyring as the desktop does and checks that the host publishes its service within 5 s,
# with the TLS identity and signing key from before ($1 and $2); prints how long it took.
unlock_publishes() {
    local unlocked unlocked_at
    watch_publication
    unlocked=$(printf %s quillbridge-test | keyring_control unlock) || true
    unlocked_at=${unlocked#unlocked }
    [[ $unlocked_at =~ ^[0-9]+$ ]] || unlocked_at=$(now_microseconds)
    check "UnlockWithMasterPassword unlocks the keyring" [ "${unlocked%% *}" == unlocked ]
    publication_seen
    check "the host publishes its service within 5 s of the unlock" published_within_of "$unlocked_at" 5
    print_publication_delay "the unlock" "$unlocked_at"
    check "the TLS identity is byte for byte the one from before" [ "$(tls_identity)" == "$1" ]
    check "so is the signing key" [ "$(signing_key)" == "$2" ]
    check "avahi lists the host" eventually 20 advertised
}

# The Secret Service as it comes and goes: a new user's first start without a default keyring (a keyring that
# is not the default, which a keyring manager then sets as the default); the host started while no Secret
# Service runs and none can be started on demand, until the user starts the keyring daemon; the host waiting on
# the locked keyring while the daemon ends, starts again and is replaced.
keyring_service() {
    [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} && -n ${QUILLBRIDGE_TEST_BUS_SERVICES:-} ]] || {
        echo "keyring-service: run with the accessibility bus and a service folder of the test's own" \
            "(run-e2e-environment.sh --accessibility --bus-services)" >&2
        exit 2
    }
    completed_flow
    # A user who never had a login keyring (gnome-keyring takes one named "login" for the default when none is
    # set): the daemon started afresh without one, and a keyring of another name made.
    check "the keyring daemon ends" end_keyring_daemon
    rm -rf "$XDG_DATA_HOME/keyrings" "$XDG_RUNTIME_DIR/keyring"
    check "gnome-keyring-daemon starts without a login keyring" start_keyring_daemon
    local keyring items_before
    keyring=$(printf %s quillbridge-test | keyring_control create "Quillbridge Test") || true
    check "a keyring is made ($keyring)" [ -n "$keyring" ]
    # A daemon that makes a new keyring the default is told to forget it.
    if [[ $(keyring_control alias default) != / ]]; then keyring_control alias default / >/dev/null || true; fi
    check "the Secret Service has no default keyring" [ "$(keyring_control alias default)" == / ]
    items_before=$(keyring_control items) || true
    start_host no-default
    check "the tray icon shows" eventually 60 tray_shows tray-no-default "$ready_grey"
    check "the icon is in the tray" find_icon "$ready_grey"
    check "the host logs that no keyring can keep its keys" eventually 30 log_has "No keyring can keep"
    check "a screen reader hears the menu window open and reads it" read_menu_window no-default
    check "the status line asks for a default keyring" menu_read_says no-default "$no_default_keyring_status"
    screenshot menu-no-default
    close_menu_window || true
    check "without a default keyring the host publishes no service" not log_has "Published service"
    check "avahi does not list it" not_advertised
    check "the host wrote no item meanwhile" [ "$(keyring_control items)" == "$items_before" ]
    local aliased aliased_at
    watch_publication
    aliased=$(keyring_control alias default "$keyring") || true
    aliased_at=${aliased#aliased }
    [[ $aliased_at =~ ^[0-9]+$ ]] || aliased_at=$(now_microseconds)
    check "SetAlias makes the keyring the default" [ "${aliased%% *}" == aliased ]
    publication_seen
    check "the host publishes its service within 5 s of the SetAlias" published_within_of "$aliased_at" 5
    print_publication_delay "the SetAlias" "$aliased_at"
    check "avahi lists the host" eventually 20 advertised
    identity_account=$(tls_identity_account)
    check "the keyring holds one signing key and one TLS identity of the host's, nothing else" \
        keyring_holds_one_identity
    check "the host recorded that its secrets are in the Secret Service" \
        grep -qx secret-service "$XDG_DATA_HOME/quillbridge/secret-backend"
    check "SIGTERM ends the host with status 0" stop_host TERM

    # No Secret Service: the daemon ended, and the bus can no longer start one.
    local identity_before signing_before
    identity_before=$(tls_identity) || true
    signing_before=$(signing_key) || true
    items_before=$(keyring_control items) || true
    check "the keyring daemon ends" end_keyring_daemon
    rm -f "$QUILLBRIDGE_TEST_BUS_SERVICES/org.freedesktop.secrets.service"
    bus_driver ReloadConfig >/dev/null || true
    check "the bus cannot start a Secret Service on demand" eventually 10 not secret_service_activatable
    start_host no-service
    check "the tray icon shows" eventually 60 tray_shows tray-no-service "$ready_grey"
    check "the host logs that no Secret Service answers" eventually 30 log_has "No Secret Service answers"
    check "a screen reader hears the menu window open and reads it" read_menu_window no-service
    check "the status line asks for the desktop's keyring" menu_read_says no-service "$no_secret_service_status"
    screenshot menu-no-service
    close_menu_window || true
    check "without a Secret Service the host publishes no service" not log_has "Published service"
    check "avahi does not list it" not_advertised
    check "nobody started a Secret Service" not secret_service_owned
    # The user starts the keyring daemon, whose keyring is locked, and unlocks it.
    check "gnome-keyring-daemon starts on the same keyring files" start_keyring_daemon
    check "its keyring is locked" keyring_is locked
    check "the host follows it: it waits for the locked keyring" eventually 20 log_has "The keyring is locked"
    check "the host wrote no item meanwhile" [ "$(keyring_control items)" == "$items_before" ]
    check "the keyring is still locked: the host unlocked nothing" keyring_is locked
    unlock_publishes "$identity_before" "$signing_before"
    check "SIGTERM ends the host with status 0" stop_host TERM

    # A program that holds the Secret Service's name and refuses every call when the host starts (a keyring
    # daemon that is ending, say): the host says why once, keeps its status and reads again, and once that
    # program has gone and a keyring daemon has started there and been unlocked, it is advertised with its keys.
    check "the keyring daemon ends" end_keyring_daemon
    check "a program that refuses every call holds the Secret Service's name" start_refusing_secret_service
    start_host refused
    check "the tray icon shows" eventually 60 tray_shows tray-refused "$ready_grey"
    check "the host logs that the Secret Service refused it" \
        eventually 30 log_has "Waiting for the host's keys: they could not be read"
    check "a screen reader hears the menu window open and reads it" read_menu_window refused
    check "the status line says that the host's identity is missing" \
        menu_read_says refused "Status: Missing local security identity"
    screenshot menu-refused
    close_menu_window || true
    # The host reads again after 1, 2 and 4 s meanwhile: 5 s as in the failure seen at a login.
    sleep 5
    check "the refusal was logged once" \
        [ "$(log_count "Unable to open a session with the Secret Service")" == 1 ]
    check "so was the wait" [ "$(log_count "Waiting for the host's keys")" == 1 ]
    check "the host publishes no service" not log_has "Published service"
    kill -TERM "$refusing_service" 2>/dev/null || true
    wait "$refusing_service" 2>/dev/null || true
    check "the program that refused every call lets the name go" eventually 10 not secret_service_owned
    check "gnome-keyring-daemon starts on the same keyring files" start_keyring_daemon
    check "its keyring is locked" keyring_is locked
    check "the host follows it: it waits for the locked keyring" eventually 20 log_has "The keyring is locked"
    check "the host wrote no item meanwhile" [ "$(keyring_control items)" == "$items_before" ]
    unlock_publishes "$identity_before" "$signing_before"
    check "SIGTERM ends the host with status 0" stop_host TERM

    # The host waiting on the locked keyring while its daemon ends, starts again and is replaced.
    check "Lock locks the keyring" keyring_control lock
    start_host daemon-restart
    check "the host waits for the locked keyring" eventually 60 log_has "The keyring is locked"
    check "the keyring daemon ends" end_keyring_daemon
    check "the host logs that no Secret Service answers" eventually 20 log_has "No Secret Service answers"
    check "gnome-keyring-daemon starts again on the same keyring files" start_keyring_daemon
    check "its keyring is locked" keyring_is locked
    check "the host follows the new daemon: it waits for the locked keyring again" \
        eventually 20 test "$(log_count "The keyring is locked")" -ge 2
    local daemon_started
    daemon_started=$(keyring_daemon_process) || true
    check "a daemon started with --replace takes over" start_keyring_daemon --replace
    check "from the one before" eventually 10 not test "$(keyring_daemon_process)" == "$daemon_started"
    check "the keyring is locked" keyring_is locked
    check "a screen reader hears the menu window open" read_menu_window daemon-replaced
    check "its status line names the locked keyring, which is not the login keyring here" \
        menu_read_says daemon-replaced "$test_keyring_locked_status"
    screenshot menu-daemon-replaced
    close_menu_window || true
    check "the host publishes no service" not log_has "Published service"
    check "the host wrote no item meanwhile" [ "$(keyring_control items)" == "$items_before" ]
    check "the keyring is still locked: the host unlocked nothing" keyring_is locked
    unlock_publishes "$identity_before" "$signing_before"
    check "SIGTERM ends the host with status 0" stop_host TERM
}

# The host quit with SIGTERM (what logout and systemctl stop send; the menu's Quit takes the same path) while the
# box "Allow Peer-to-Peer Connections", which restarts the listener, is clicked every 30 ms from 150 ms before
# the quit to 300 ms after it: clicks land while the host shuts down. Each of three rounds requires the host to
# end within 5 s, with status 0 and nothing published after the quit; prints how long it took.
quit_while_toggling() {
    [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} ]] ||
        { echo "quit-while-toggling: run with the accessibility bus (run-e2e-environment.sh --accessibility)" >&2; exit 2; }
    completed_flow
    # The sanitizer build's leak scan at exit takes seconds of its own on a loaded machine: it is not the host's
    # ending, and the other scenarios keep it.
    local -x ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    local round box box_x box_y clicks count first last after signalled_at lines ended_at status
    for round in 1 2 3; do
        start_host "quit-$round"
        check "the host publishes its service (round $round)" eventually 60 log_has "Published service"
        check "the tray icon shows (round $round)" eventually 60 tray_shows "tray-quit-$round" "$ready_grey"
        find_icon "$ready_grey" || true
        check "the menu window opens (round $round)" read_menu_window "quit-$round"
        box=$(accessible_centre "Allow Peer-to-Peer Connections" "check box") || true
        check "the menu window shows \"Allow Peer-to-Peer Connections\" ($box)" [ -n "$box" ]
        read -r box_x box_y <<<"${box:-0 0}"
        rm -f "$work/quit-clicks"*
        click_until "$box_x" "$box_y" 30 "$work/quit-clicks" "$host_pid" 5 "$host_log" \
            >"$work/clicks-quit-$round.out" 2>&1 &
        local clicker=$!
        check "the clicks quit the host (round $round)" eventually 20 test -s "$work/quit-clicks.signalled"
        read -r signalled_at lines <"$work/quit-clicks.signalled" || true
        [[ $signalled_at =~ ^[0-9]+$ ]] || signalled_at=$(now_microseconds)
        [[ $lines =~ ^[0-9]+$ ]] || lines=0
        echo $((signalled_at + 300000)) >"$work/quit-clicks"
        ended_at=
        while (($(now_microseconds) < signalled_at + 10000000)); do
            if host_ended; then
                ended_at=$(now_microseconds)
                break
            fi
            sleep 0.02
        done
        wait "$clicker" || true
        read -r clicks count first last after <"$work/clicks-quit-$round.out" || true
        echo "# round $round: ${count:-no} clicks, ${after:-none} of them after the quit;" \
            "$( [[ -n $ended_at ]] && echo "ended $(((ended_at - signalled_at) / 1000)) ms after SIGTERM" ||
                echo "still running 10 s after SIGTERM")"
        check "the host ends within 5 s of SIGTERM (round $round)" \
            test -n "$ended_at" -a "$((${ended_at:-0} - signalled_at))" -le 5000000
        status=0
        if [[ -z $ended_at ]]; then kill -KILL "$host_pid" 2>/dev/null || true; fi
        stop_host || status=$?
        check "with status 0 (round $round)" [ "$status" -eq 0 ]
        check "nothing was published after the quit (round $round)" \
            not grep -q "Published service" <(tail -n +"$((lines + 1))" "$host_log")
        screenshot "quit-$round"
    done
}

case $scenario in
    first-launch) first_launch ;;
    everyday) everyday ;;
    trouble) trouble ;;
    microphone) microphone ;;
    camera) camera ;;
    camera-restart) camera_restart ;;
    hangup) hangup ;;
    locked-keyring) locked_keyring ;;
    keyring-first-start) keyring_first_start ;;
    keyring-service) keyring_service ;;
    quit-while-toggling) quit_while_toggling ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

if [[ -n $headset_pid ]]; then
    echo quit >&7 || true
    exec 7>&-
    wait "$headset_pid" 2>/dev/null || true
    headset_pid=
fi
if grep -E 'ERROR: AddressSanitizer|runtime error:|LeakSanitizer' "$work"/host-*.log >/dev/null 2>&1; then
    check "the host's logs show no sanitizer report" false
fi
echo "$passed passed, $failed failed"
((failed == 0))
