#!/usr/bin/env bash
# Clicks on the tray icon as a user makes them, under Xvfb with a window manager (run-desktop-services.sh --x11
# --window-manager), in two trays this script starts in turn (trayer): one that leaves the focus where it is
# when its icon is clicked (a dock, as trayer is usually) and one that takes it (an ordinary window that accepts
# the focus, which openbox gives it on a click). In each, the preview program's menu window opened by a click
# on the icon:
#   - a click elsewhere and one on the icon 60 ms later, while the program's main thread is busy (it gets to
#     both at once, after them) and while it is not: the window ends open and active;
#   - a click on the icon (the closing click), busy and not: the window closes and does not open again.
# The preview prints each click on the icon once handled and what the menu window did; the checks wait for
# those lines. Screenshots of the window opened again go to OUTPUT_DIR, with the preview's logs. ROUNDS (1
# unless told) repeats the four steps in each tray.
#
#   tray-click-test.sh PREVIEW_PROGRAM OUTPUT_DIR [ROUNDS]
set -euo pipefail
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

preview=${1:?preview program}
output=${2:?output folder}
rounds=${3:-1}
[[ -n ${QUILLBRIDGE_TEST_X11:-} ]] ||
    { echo "SKIPPED: run through tests/support/run-desktop-services.sh --x11 --window-manager"; exit 77; }
if ! command -v trayer >/dev/null; then
    echo "SKIPPED: trayer is not installed (scripts/install-deps --tests installs it)"
    [[ ${QUILLBRIDGE_REQUIRE_SERVICES:-} == 1 ]] && exit 1
    exit 77
fi
mkdir -p "$output"
passed=0 failed=0
preview_pid='' tray_pid=''

cleanup() {
    local pid
    for pid in "$preview_pid" "$tray_pid"; do
        if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/test-checks.sh"

# The tray, 32 pixels high at the bottom right of the 1920x1080 screen, as run-desktop-services.sh --tray has
# it; "dock" leaves the focus alone, "focus" takes it when clicked.
tray_area=640x40+1280+1040
tray_window() { xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ { print $1; exit }'; }
tray_up() { [[ -n $(tray_window) ]]; }
start_tray() {
    local dock=true
    [[ $1 == focus ]] && dock=false
    trayer --edge bottom --align right --widthtype request --height 32 --SetDockType "$dock" \
        --transparent false --expand true >"$output/trayer-$1.log" 2>&1 &
    tray_pid=$!
    eventually 10 tray_up || return 1
    if [[ $1 == focus ]]; then
        # trayer asks for no focus (WM_HINTS input false): asked for now, as trays that take it do.
        xprop -id "$(tray_window)" -f WM_HINTS 32c -set WM_HINTS "3, 1, 1, 0, 0, 0, 0, 0, 0"
    fi
}
stop_tray() { kill "$tray_pid" 2>/dev/null || true; wait "$tray_pid" 2>/dev/null || true; tray_pid=; }

screenshot() { import -window root "$output/$1.png"; }
icon_shows() {
    screenshot "tray-$1"
    read -r icon_x icon_y < <(convert "$output/tray-$1.png" -crop "$tray_area" +repage txt:- |
        awk 'toupper($0) ~ /#A0AEC0|#DD6B20/ { split($1, at, /[,:]/); x += at[1]; y += at[2]; n++ }
            END { if (n >= 20) printf "%d %d\n", x / n + 1280, y / n + 1040 }')
    [[ -n ${icon_x:-} ]]
}
click_icon() { xdotool mousemove "$icon_x" "$icon_y" click 1; }
menu_window() { xdotool search --onlyvisible --name '^Quillbridge Host$' | head -n 1; }

# The preview's report since the mark set before each step.
log=
mark=0
set_mark() { mark=$(wc -l <"$log"); }
# (grep reads to the end: one that ends at the first match could leave tail a SIGPIPE, failing the pipe.)
said_since_mark() { tail -n +"$((mark + 1))" "$log" | grep -x -- "$1" >/dev/null; }
# The window's last word of each kind, over the whole run.
last_said() { grep -Ex -- "$1" "$log" | tail -n 1; }
handled() { said_since_mark "tray icon clicked"; }
is_open_and_active() {
    [[ $(last_said 'menu window (shown|hidden)') == "menu window shown" ]] &&
        [[ $(last_said 'menu window (activated|deactivated)') == "menu window activated" ]] && [[ -n $(menu_window) ]]
}
open_and_active() { handled && is_open_and_active; }
closed() { handled && [[ $(last_said 'menu window (shown|hidden)') == "menu window hidden" ]] && [[ -z $(menu_window) ]]; }
not_opened_again() { ! said_since_mark "menu window shown" && [[ -z $(menu_window) ]]; }

# Keeps the preview's main thread busy; true once it is.
make_busy() {
    kill -USR2 "$preview_pid"
    eventually 10 said_since_mark busy
}
# The clicks were made while the main thread was busy: it has not got to them yet.
still_busy() { ! said_since_mark "not busy"; }

# Opens the menu window unless it is open.
open_menu() {
    is_open_and_active && return 0
    set_mark
    click_icon
    eventually 15 open_and_active
}

# Makes the clicks (the command) with the menu window open; busy: while the preview's main thread is.
with_the_window_open() {
    local label=$1 how=$2
    shift 2
    check "$label: the menu window is open" open_menu
    set_mark
    if [[ $how == busy ]]; then
        check "$label: the main thread is busy" make_busy
    fi
    "$@"
    if [[ $how == busy ]]; then
        check "$label: the clicks are made while it is" still_busy
    fi
}
click_elsewhere_then_icon() { xdotool mousemove 300 300 click 1 sleep 0.06 mousemove "$icon_x" "$icon_y" click 1; }

for tray in dock focus; do
    check "$tray: the tray starts" start_tray "$tray"
    log=$output/preview-$tray.log
    "$preview" ready >"$log" 2>&1 &
    preview_pid=$!
    check "$tray: the icon shows in the tray" eventually 30 icon_shows "$tray"
    check "$tray: the preview runs" eventually 10 grep -q "menu window preview running" "$log"
    for ((round = 1; round <= rounds; round++)); do
        for how in busy idle; do
            label="$tray tray, $how"
            with_the_window_open "$label" "$how" click_elsewhere_then_icon
            check "$label: a click elsewhere, then on the icon: the window is open and active" \
                eventually 20 open_and_active
            screenshot "open-again-$tray-$how"
            # The closing click.
            with_the_window_open "$label" "$how" click_icon
            check "$label: a click on the icon closes the window" eventually 20 closed
            check "$label: and does not open it again" not_opened_again
        done
    done
    kill -TERM "$preview_pid" 2>/dev/null || true
    wait "$preview_pid" 2>/dev/null || true
    preview_pid=
    stop_tray
done
echo "$passed passed, $failed failed"
((failed == 0))
