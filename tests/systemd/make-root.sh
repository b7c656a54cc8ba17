#!/bin/sh
# Builds the root file system the systemd tests boot: a minimal Debian of
# this machine's release with systemd as init, dbus, iproute2 and curl (the
# package's dependencies, since the container has no network to fetch them).
# Built once into ROOT.partial and renamed to ROOT only when complete.
# Usage: make-root.sh ROOT
set -eu
root=$1
. /etc/os-release
rm -rf "$root.partial"
mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2,curl \
  "${VERSION_CODENAME:?}" "$root.partial"
# The package's dependency on a resolver is only recommended; the tests use
# the resolvectl stand-in. The container's resolver file is what a machine
# with the system resolver has.
echo "nameserver 127.0.0.53" >"$root.partial/etc/resolv.conf"
mv "$root.partial" "$root"
