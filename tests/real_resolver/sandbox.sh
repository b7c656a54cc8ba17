#!/bin/sh
# A test tool: runs the system resolver from an extracted (not installed)
# package tree with its own D-Bus system bus, as process 1 of fresh pid,
# mount and network namespaces, so nothing of the host's resolver, bus,
# routes or files changes. Everything inside dies with this process.
#
#   unshare --mount --net --pid --fork --kill-child --propagation private \
#       sandbox.sh ROOT WORK
#
# /proc stays the host's, for the daemon under test, which joins only the
# mount and network namespaces; this namespace's own view of processes is
# at /run/proc.
#
# ROOT: the extracted package tree (fetch.sh). WORK: an empty scratch
# directory shared with the test, where this writes
#   ready            once the resolver answers on the bus (or "failed: ...")
#   resolv.conf      the resolver's own stub file, bind-mounted at /etc/resolv.conf
#   resolved.pid     the resolver's pid inside the namespace
#   resolved.log     its output; bus.log the bus daemon's
# and where it reads, when the test put it there first,
#   resolved.conf    a drop-in of the resolver's configuration (read at
#                    every start of the resolver)
# Commands for the test, run inside (nsenter -t PID -m -n -p):
#   sandbox.sh ROOT WORK stop-resolver | start-resolver
# The sandbox's resolver starts with no link settings, as after a reboot;
# one started again reads back those it saved under /run (as on a host), as
# long as the links still have the same indexes.
set -eu
root=$1
work=$2
action=${3:-run}
export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu/systemd"
export SYSTEMD_LOG_TARGET=console
resolvectl="$root/usr/bin/resolvectl"

start_resolver() {
  "$root/lib/systemd/systemd-resolved" >>"$work/resolved.log" 2>&1 &
  echo $! >"$work/resolved.pid"
  i=0
  until "$resolvectl" status >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -ge 200 ]; then echo "failed: the resolver did not answer on the bus" >"$work/ready"; return 1; fi
    sleep 0.05
  done
}

case "$action" in
  stop-resolver | start-resolver)
    # The pid file holds a pid of the sandbox's pid namespace; from any
    # other, it would name an unrelated process. Outside that namespace the
    # sandbox's /run/proc has no "self".
    if [ ! -e /run/proc/self/stat ]; then
      echo "sandbox.sh: $action must run in the sandbox's pid namespace" >&2
      exit 2
    fi ;;
esac
case "$action" in
  stop-resolver)
    pid=$(cat "$work/resolved.pid")
    kill "$pid"
    # Process 1 does not reap: gone or a zombie both mean stopped.
    while [ -e "/run/proc/$pid" ] && [ "$(cut -d' ' -f3 "/run/proc/$pid/stat" 2>/dev/null)" != Z ]; do
      sleep 0.05
    done
    exit 0 ;;
  start-resolver)
    start_resolver
    exit 0 ;;
esac

fail() { echo "failed: $*" >"$work/ready"; exit 1; }

# A private /run for the bus socket and the resolver's state.
mount -t tmpfs -o mode=0755 tmpfs /run || fail "tmpfs on /run"
mkdir -p /run/dbus /run/systemd/resolve /run/systemd/netif /run/proc /run/systemd/resolved.conf.d
if [ -f "$work/resolved.conf" ]; then
  cp "$work/resolved.conf" /run/systemd/resolved.conf.d/test.conf || fail "resolver drop-in"
fi
mount -t proc proc /run/proc || fail "proc on /run/proc"
# The resolver drops to its own user; the bus policy names it too.
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
if ! grep -q '^systemd-resolve:' /etc/passwd; then
  id=64990
  while grep -q "^[^:]*:[^:]*:$id:" /etc/passwd /etc/group; do id=$((id - 1)); done
  echo "systemd-resolve:x:$id:$id:resolver:/:/usr/sbin/nologin" >>"$work/passwd"
  echo "systemd-resolve:x:$id:" >>"$work/group"
fi
mount --bind "$work/passwd" /etc/passwd || fail "bind /etc/passwd"
mount --bind "$work/group" /etc/group || fail "bind /etc/group"
chown systemd-resolve:systemd-resolve /run/systemd/resolve

# sysfs shows the network namespace of whoever mounted it: /sys/class/net
# must list this namespace's devices.
mount -t sysfs sysfs /sys || fail "sysfs on /sys"
ip link set lo up || fail "loopback up"

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <policy user="root">
    <allow send_destination="*"/>
  </policy>
  <includedir>$root/usr/share/dbus-1/system.d</includedir>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >>"$work/bus.log" 2>&1 &
i=0
until [ -S /run/dbus/system_bus_socket ]; do
  i=$((i + 1)); [ $i -lt 200 ] || fail "the bus did not start"; sleep 0.05
done

start_resolver || exit 1
# The helper reads /etc/resolv.conf: show it the resolver's own stub file.
cp /run/systemd/resolve/stub-resolv.conf "$work/resolv.conf" || fail "no stub-resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || fail "bind /etc/resolv.conf"
echo ok >"$work/ready"
# Process 1 stays until the test ends it; its death ends the namespace.
exec sleep infinity
