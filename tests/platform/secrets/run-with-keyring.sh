#!/bin/sh
# Runs the Secret Service tests against a private gnome-keyring-daemon on a private session bus, in a
# private runtime, home and data folder, and stops both daemons whatever happens.
# Usage: run-with-keyring.sh TEST-BINARY
# Exit 77 (skipped) when the daemons are not installed, a failure with QUILLBRIDGE_REQUIRE_SERVICES=1.
set -eu

test_binary=$1
for tool in dbus-daemon gnome-keyring-daemon gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        if [ "${QUILLBRIDGE_REQUIRE_SERVICES:-0}" = 1 ]; then
            echo "run-with-keyring: $tool is not installed (scripts/install-deps installs it)" >&2
            exit 1
        fi
        echo "run-with-keyring: $tool is not installed; skipping the Secret Service tests"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbridge-keyring.XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/runtime" "$work/home" "$work/data" "$work/config"
dbus_pid=
keyring_pid=
cleanup() {
    status=$?
    if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
    # A daemon a test started and could not stop (the test ended early) still provides the service.
    if [ -n "$dbus_pid" ]; then
        owner=$(secret_service_process 2>/dev/null || true)
        if [ -n "$owner" ]; then kill "$owner" 2>/dev/null || true; fi
    fi
    if [ -n "$dbus_pid" ]; then kill "$dbus_pid" 2>/dev/null || true; fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export TMPDIR="$work"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# A session bus that starts services on demand from a folder of the tests' own, which holds what a desktop's
# holds for the Secret Service (gnome-keyring's activation file): a test can take it away and put it back.
mkdir -m 700 "$work/services"
cp /usr/share/dbus-1/services/org.freedesktop.secrets.service "$work/services/"
export QUILLBRIDGE_TEST_BUS_SERVICES="$work/services"
bus=$(sh "$(dirname "$0")/../../support/start-private-session-bus.sh" "$work/runtime/bus" "$work/services" \
    "$work/bus.conf")
DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$bus" | sed -n 1p)
dbus_pid=$(printf '%s\n' "$bus" | sed -n 2p)
export DBUS_SESSION_BUS_ADDRESS

printf %s quillbridge-test | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null
timeout 20 gnome-keyring-daemon --start --components=secrets >/dev/null

# The process that provides the Secret Service, if any.
secret_service_process() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
        tr -dc '0-9 ' | awk '{print $2}'
}
# Waits (at most about 10 s) until the Secret Service owns its name, or with "gone" until nobody does, and
# sets keyring_pid to its process.
secret_service_owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
wait_for_secret_service() {
    tries=0
    while if [ "${1:-}" = gone ]; then secret_service_owned; else ! secret_service_owned; fi; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            if [ "${1:-}" = gone ]; then what=end; else what=start; fi
            echo "run-with-keyring: the Secret Service did not $what" >&2
            exit 1
        fi
        sleep 0.1
    done
    [ "${1:-}" = gone ] && return 0
    keyring_pid=$(secret_service_process)
}
wait_for_secret_service

export QUILLBRIDGE_TEST_SECRET_SERVICE=1
# The locked-collection test locks the keyring for good: it runs after the others, on its own.
"$test_binary" --gtest_filter='-*LockedCollection*:*WithoutADefaultKeyring*:*DefaultNamedLater*:*KeyringDaemon*'
"$test_binary" --gtest_filter='*LockedCollection*'

# The tests that start, replace and stop keyring daemons of their own, on the same keyring files, while no
# other runs.
kill "$keyring_pid"
keyring_pid=
wait_for_secret_service gone
"$test_binary" --gtest_filter='*KeyringDaemon*'
wait_for_secret_service gone

# A keyring daemon that has made no login keyring yet (a fresh home, never unlocked at login). The test that
# names a default later leaves none behind, for the tests that expect none.
rm -rf "$work/data/keyrings" "$work/runtime/keyring"
timeout 20 gnome-keyring-daemon --start --components=secrets >/dev/null
wait_for_secret_service
"$test_binary" --gtest_filter='*DefaultNamedLater*'
"$test_binary" --gtest_filter='*WithoutADefaultKeyring*'
