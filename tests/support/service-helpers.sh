# shellcheck shell=bash
# shellcheck disable=SC2034  # started_pid and start_failure are for the caller
# Sourced by the test scripts that start services of their own (run-desktop-services.sh, run-in-netns.sh).

# Whether process $1 is there and has not ended (a zombie has ended).
process_alive() {
    local pid=$1 state
    [[ -r /proc/$pid/stat ]] || return 1
    state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [[ -n $state && $state != Z && $state != X ]]
}

# Waits until a command succeeds, at most $1 seconds.
wait_until() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

#   start_and_wait SECONDS LOG READY COMMAND [ARGS...]
# Starts COMMAND in the background (input from /dev/null, output added to LOG), its process id in
# started_pid, and waits until the shell command READY succeeds, trying every 50 ms. Fails, with LOG on
# stderr and the reason in start_failure, when COMMAND ends first or READY has not succeeded within SECONDS.
start_and_wait() {
    local seconds=$1 log=$2 ready=$3
    shift 3
    "$@" </dev/null >>"$log" 2>&1 &
    started_pid=$!
    start_failure=
    local deadline=$((SECONDS + seconds))
    # READY runs in a subshell without pipefail: in "LIST | grep -q X" grep may end first, and the SIGPIPE of
    # LIST must not count as not ready.
    until (set +o pipefail && eval "$ready") >/dev/null 2>&1; do
        if ! process_alive "$started_pid"; then
            start_failure="exited while starting"
        elif ((SECONDS >= deadline)); then
            start_failure="was not ready within $seconds s"
        else
            sleep 0.05
            continue
        fi
        cat "$log" >&2
        return 1
    done
}

#   write_system_bus_config FILE SOCKET [PIDFILE]
# Writes the configuration of a private system bus that listens on the Unix socket SOCKET and lets every
# client own any name and send and receive anything (its pid in PIDFILE, when given).
write_system_bus_config() {
    local file=$1 socket=$2 pidfile=${3:-}
    {
        cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
CONF
        [[ -z $pidfile ]] || echo "  <pidfile>$pidfile</pidfile>"
        cat <<'CONF'
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
    } >"$file"
}
