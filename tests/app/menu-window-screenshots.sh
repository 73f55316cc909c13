#!/usr/bin/env bash
# The menu window for real, under Xvfb with a tray host and a window manager
# (run-desktop-services.sh --tray --window-manager): for each state (setup required, ready with a paired device, a
# pairing request in the menu, and ready with the Virtual Microphone group open for each way its program is
# started) the preview program puts its icon into the tray, a click on the icon opens the menu window, and a
# screenshot is taken. Pixel probes check the window's width and that it opens
# above the tray, around the icon, inside the screen; Escape closes it, and so does a click elsewhere. With the
# accessibility bus (--accessibility) the icon is clicked while a listener waits as a screen reader does
# (accessibility-tree.py open-window): the window must be announced as it opens, listed among the application's
# windows, showing, visible and active, with Quit and what the state shows in it and the keyboard focus inside;
# the tree, as a screen reader reads it, goes to OUTPUT_DIR/tree-STATE.txt. There too, in the ready state, the
# setting boxes are toggled with AT-SPI's Toggle action, as a screen reader or voice control does: the
# peer-to-peer setting is stored and the recorder restarts the listener (the preview's log says so), the
# autostart entry is written and removed, and a refused entry leaves the box unchecked with the reason shown.
# The restart begins the listener's Local Network check, which the preview ends on SIGUSR1. Then the box with the
# keyboard alone: the Tab key reaches it and Space flips it; while the check runs its progress row holds the
# keyboard (OUTPUT_DIR/network-check-during.png), and once it ends the keyboard is back on the box
# (network-check-after.png), where the next Space flips the box back. The menu opened again during a check has
# the keyboard on the row, and after it on the first control of the settings.
# In the microphone states the advice reads as a label; in the one with the longest advice it takes the
# keyboard: the Tab key reaches it
# (xdotool), Ctrl+A and Ctrl+C copy it as it reads, the Tab key leaves it and Shift+Tab comes back before
# Escape closes the window; OUTPUT_DIR/keyboard-STATE.png shows it selected.
#
#   menu-window-screenshots.sh PREVIEW_PROGRAM OUTPUT_DIR
set -euo pipefail
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

preview=${1:?preview program}
output=${2:?output folder}
[[ -n ${QUILLBRIDGE_TEST_TRAYER_PID:-} ]] ||
    { echo "SKIPPED: run through tests/support/run-desktop-services.sh --tray --window-manager"; exit 77; }
mkdir -p "$output"
passed=0 failed=0
preview_pid=

cleanup() { [[ -n $preview_pid ]] && kill -KILL "$preview_pid" 2>/dev/null || true; }
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/test-checks.sh"

# trayer: 32 pixels high at the bottom right of the 1920x1080 screen.
tray_top=1048
tray_area=640x40+1280+1040
screenshot() { import -window root "$output/$1.png"; }
# Pixels of the tray item's icon (the ready grey or the attention orange), as "x y" lines.
icon_pixels() {
    convert "$output/$1.png" -crop "$tray_area" +repage txt:- |
        awk 'toupper($0) ~ /#A0AEC0|#DD6B20/ { split($1, at, /[,:]/); print at[1] + 1280, at[2] + 1040 }'
}
icon_shows() {
    screenshot "$1"
    (($(icon_pixels "$1" | wc -l) >= 20))
}
menu_window() { xdotool search --onlyvisible --name '^Quillbridge Host$' | head -n 1; }
menu_gone() { [[ -z $(menu_window) ]]; }
click_icon() { xdotool mousemove "${icon_x:-1900}" "${icon_y:-1064}" click 1; }
# The icon clicked while a listener waits as a screen reader does; what it must find besides Quit, by state.
screen_reader_hears_opening() {
    local expected=(--expect "Quit Quillbridge Host")
    case $1 in
        setup) expected+=(--expect "Setup Required" --expect "Set Up Permissions") ;;
        ready) expected+=(--expect "My Devices") ;;
        pairing) expected+=(--expect "Pair Vision Pro") ;;
    esac
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/accessibility-tree.py" open-window "$(basename "$preview")" \
        "Quillbridge Host" "${expected[@]}" -- xdotool mousemove "${icon_x:-1900}" "${icon_y:-1064}" click 1 \
        >"$output/tree-$1.txt"
}

tree() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/accessibility-tree.py" "$@"; }
# The states of the element in the menu window whose name holds $1, as AT-SPI has them.
element_states() { tree element "$(basename "$preview")" "Quillbridge Host" "$1" | sed -n 's/.*\[\(.*\)\]$/\1/p'; }
element_is() { [[ ", $(element_states "$1"), " == *", $2, "* ]]; }
element_is_not() { local states; states=$(element_states "$1") && [[ ", $states, " != *", $2, "* ]]; }
element_shows() { tree element "$(basename "$preview")" "Quillbridge Host" "$1" >/dev/null; }
toggle() { tree do-action "$(basename "$preview")" "Quillbridge Host" "$1" Toggle; }
log_says() { grep -qF -- "$2" "$output/$1.log"; }
log_count() { grep -cF -- "$2" "$output/$1.log" || true; }
log_count_above() { (($(log_count "$1" "$2") > $3)); }
# In the private configuration folder of run-desktop-services.sh.
autostart_entry=${XDG_CONFIG_HOME:?run through run-desktop-services.sh}/autostart/quillbridge-host.desktop
advice_text="virtual microphone"
# What the clipboard holds is the advice as assistive technology reads it, character for character.
clipboard_holds_advice() {
    tree element "$(basename "$preview")" "Quillbridge Host" "$advice_text" --name >"$output/advice-$1.txt" &&
        xclip -o -selection clipboard >"$output/clipboard-$1.txt" 2>/dev/null &&
        cmp -s "$output/advice-$1.txt" "$output/clipboard-$1.txt"
}

# The setting boxes toggled as assistive technology does it, in the open menu window of the ready state.
toggle_settings_as_assistive_technology() {
    local peer="Allow Peer-to-Peer Connections" login="Open Quillbridge Host at Login"
    check "ready: the peer-to-peer box starts unchecked" element_is_not "$peer" checked
    check "ready: Toggle on the peer-to-peer box is done" toggle "$peer"
    check "ready: the peer-to-peer setting is stored and told to the session" \
        eventually 10 log_says ready "session: peerToPeer=on (stored peer-to-peer: on)"
    check "ready: the recorder restarts the listener" \
        eventually 10 log_says ready "session: restartListening (stored peer-to-peer: on)"
    end_network_check ready
    check "ready: the peer-to-peer box reads checked" eventually 10 element_is "$peer" checked

    rm -rf "$(dirname "$autostart_entry")"
    check "ready: Toggle on the login box is done" toggle "$login"
    check "ready: the autostart entry is written" eventually 10 test -f "$autostart_entry"
    check "ready: the login box reads checked" eventually 5 element_is "$login" checked
    check "ready: Toggle on the login box again is done" toggle "$login"
    check "ready: the autostart entry is removed" eventually 10 test ! -e "$autostart_entry"
    check "ready: the login box reads unchecked" eventually 5 element_is_not "$login" checked
    # A file where the autostart folder should be: the entry cannot be written.
    rm -rf "$(dirname "$autostart_entry")"
    echo "not a folder" >"$(dirname "$autostart_entry")"
    check "ready: Toggle on the login box with no folder for the entry is done" toggle "$login"
    check "ready: the reason shows" eventually 10 element_shows "Could not update startup setting: "
    check "ready: the login box reads the status, unchecked, not the wish" element_is_not "$login" checked
    rm -f "$(dirname "$autostart_entry")"
}

checking="Checking local network access"
# Waits for the check that a restart of the listener began (its row shows) and ends it as the host's own
# advertisement does; then the settings are back.
end_network_check() {
    check "$1: the restarted listener's check shows its row" eventually 10 element_shows "$checking"
    local ended; ended=$(log_count "$1" "local network check: ended")
    kill -USR1 "$preview_pid"
    check "$1: the check ends" eventually 10 log_count_above "$1" "local network check: ended" "$ended"
}

# Space on the peer-to-peer box, the Local Network check that follows and the next Space, with the keyboard
# alone, in the open menu window of the ready state; then the menu opened again during a check.
keep_the_keyboard_through_the_network_check() {
    local peer="Allow Peer-to-Peer Connections" reached=true
    tree tab-to "$(basename "$preview")" "Quillbridge Host" "$peer" >"$output/tab-peer-to-peer.txt" || reached=false
    check "$1: the Tab key reaches the peer-to-peer box" $reached
    $reached || return 0
    local was=checked now=unchecked
    element_is "$peer" checked || { was=unchecked now=checked; }
    local restarts; restarts=$(log_count "$1" "session: restartListening")
    xdotool key space
    check "$1: Space restarts the listener" eventually 10 log_count_above "$1" "session: restartListening" "$restarts"
    check "$1: the check's row holds the keyboard" eventually 10 element_is "$checking" focused
    sleep 0.5
    screenshot "network-check-during"
    end_network_check "$1"
    check "$1: after the check the keyboard is back on the box" eventually 10 element_is "$peer" focused
    check "$1: the box reads $now" eventually 5 box_reads "$peer" "$now"
    sleep 0.5
    screenshot "network-check-after"
    restarts=$(log_count "$1" "session: restartListening")
    xdotool key space
    check "$1: the next Space restarts the listener again" \
        eventually 10 log_count_above "$1" "session: restartListening" "$restarts"
    check "$1: the check's row holds the keyboard again" eventually 10 element_is "$checking" focused
    # Closed and opened again while the check runs: the keyboard is on the row, then on the settings' first
    # control.
    xdotool key Escape
    check "$1: Escape closes it during the check" eventually 5 menu_gone
    sleep 0.5
    click_icon
    check "$1: a click on the icon opens it during the check" eventually 10 menu_window
    check "$1: opened during the check, the keyboard is on the check's row" eventually 10 element_is "$checking" focused
    end_network_check "$1"
    check "$1: after the check the keyboard is on the display picker" \
        eventually 10 element_is "HDMI-1: 1920 x 1080" focused
    check "$1: the box reads $was, flipped back" box_reads "$peer" "$was"
}
# Whether the box named $1 reads "checked" or "unchecked" ($2).
box_reads() { if [[ $2 == checked ]]; then element_is "$1" checked; else element_is_not "$1" checked; fi; }

# The elements the focus lands on go to OUTPUT_DIR/tab-STATE.txt.
tab_to_advice() { tree tab-to "$(basename "$preview")" "Quillbridge Host" "$advice_text" >"$output/tab-$1.txt"; }
# The advice of a microphone state with the keyboard alone, in the open menu window.
use_the_advice_with_the_keyboard() {
    check "$1: the advice can take the keyboard" element_is "$advice_text" focusable
    local reached=true
    tab_to_advice "$1" || reached=false
    check "$1: the Tab key reaches the advice" $reached
    # What follows needs the keyboard there.
    $reached || return 0
    check "$1: the advice has the keyboard" eventually 5 element_is "$advice_text" focused
    xdotool key ctrl+a ctrl+c
    check "$1: Ctrl+A and Ctrl+C copy the advice as it reads" eventually 5 clipboard_holds_advice "$1"
    sleep 0.5
    screenshot "keyboard-$1"
    xdotool key Tab
    check "$1: the Tab key leaves the advice" eventually 5 element_is_not "$advice_text" focused
    xdotool key shift+Tab
    check "$1: Shift+Tab comes back to it" eventually 5 element_is "$advice_text" focused
}

for state in setup ready pairing microphone-manager microphone-by-hand microphone-link microphone-long-prefix \
    microphone-own-prefix; do
    "$preview" "$state" >"$output/$state.log" 2>&1 &
    preview_pid=$!
    check "$state: the icon shows in the tray" eventually 30 icon_shows "tray-$state"
    read -r icon_x icon_y < <(icon_pixels "tray-$state" |
        awk '{ x += $1; y += $2; n++ } END { if (n) printf "%d %d\n", x / n, y / n }')
    # The setup window may open by itself at first: give it its moment, then open the menu.
    sleep 1
    if [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} ]]; then
        check "$state: a click on the icon opens the menu window as a screen reader hears it" \
            screen_reader_hears_opening "$state"
        cat "$output/tree-$state.txt"
        if [[ $state == microphone-* ]]; then
            # The selectable advice is read as the label it looks like, not as a text field.
            check "$state: the microphone's advice reads as a label" \
                grep -q '^ *label: .*virtual microphone' "$output/tree-$state.txt"
            check "$state: no text field in the menu" bash -c "! grep -q '^ *text: ' '$output/tree-$state.txt'"
        fi
    else
        click_icon
    fi
    check "$state: a click on the icon opens the menu window" eventually 10 menu_window
    sleep 0.5
    window=$(menu_window || true)
    if [[ -n $window ]]; then
        eval "$(xdotool getwindowgeometry --shell "$window")"
        screenshot "menu-$state"
        check "$state: the window is 340 pixels wide" test "$WIDTH" -eq 340
        check "$state: it opens right above the icon" test $((Y + HEIGHT)) -le "${icon_y:-0}" -a $((Y + HEIGHT)) -ge "$tray_top"
        check "$state: it stays inside the screen" test "$X" -ge 0 -a $((X + WIDTH)) -le 1920 -a "$Y" -ge 0
        check "$state: it spans the icon" test "$X" -le "${icon_x:-0}" -a "${icon_x:-0}" -le $((X + WIDTH))
        # The window is painted: its top left corner inside is not the empty screen's black.
        inside=$(convert "$output/menu-$state.png" -crop "1x1+$((X + 4))+$((Y + 4))" +repage txt:- | tail -n 1)
        check "$state: the window is painted" bash -c "! grep -q '#000000' <<<'$inside'"
        echo "$state: window ${WIDTH}x${HEIGHT} at $X,$Y; icon at ${icon_x:-?},${icon_y:-?}"
        if [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} && $state == ready ]]; then
            toggle_settings_as_assistive_technology
            keep_the_keyboard_through_the_network_check "$state"
        elif [[ -n ${QUILLBRIDGE_TEST_ACCESSIBILITY:-} && $state == microphone-long-prefix ]]; then
            # One advice stands for all: the states differ only in its words.
            use_the_advice_with_the_keyboard "$state"
        fi
    fi
    xdotool key Escape
    check "$state: Escape closes it" eventually 5 menu_gone
    sleep 0.5
    click_icon
    check "$state: a click on the icon opens it again" eventually 10 menu_window
    sleep 0.5
    xdotool mousemove 300 300 click 1
    check "$state: a click elsewhere closes it" eventually 5 menu_gone
    kill -TERM "$preview_pid" 2>/dev/null || true
    wait "$preview_pid" 2>/dev/null || true
    preview_pid=
done
echo "$passed passed, $failed failed"
((failed == 0))
