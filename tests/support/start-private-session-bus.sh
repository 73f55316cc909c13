#!/bin/sh
# Starts a session bus for the tests that listens on SOCKET and starts services on demand only from
# SERVICE-FOLDER, as a desktop's bus does from its own, so that a test can take an activation file away and put
# it back. The bus's configuration is written to CONFIG-FILE. Prints the bus's address, then its process ID, a
# line each, and returns once the bus is up.
# Usage: start-private-session-bus.sh SOCKET SERVICE-FOLDER CONFIG-FILE
set -eu

socket=$1
services=$2
config=$3
cat >"$config" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
exec dbus-daemon --config-file="$config" --fork --print-address=1 --print-pid=1
