#!/bin/sh
# A test tool: fetches the system resolver's Debian package and the private
# library it links against, and extracts both (never installs them) into
# CACHE/root, for the tests that run the real resolver in a sandbox
# (sandbox.sh). Safe to run from many tests at once; a finished tree is
# reused. Exits non-zero with the reason on standard error when the
# packages cannot be had or cannot run here; those tests then skip.
#
#   fetch.sh CACHE
set -eu
cache=$1
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
root="$cache/root"
resolved="$root/lib/systemd/systemd-resolved"
if [ ! -x "$resolved" ]; then
  version=$(apt-cache policy systemd-resolved 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    echo "no systemd-resolved package is known to apt" >&2
    exit 1
  fi
  scratch=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # The library comes in the same version: the resolver links against
  # systemd's private library, which is only compatible with itself.
  if ! (cd "$scratch" && apt-get download -q "systemd-resolved=$version" "libsystemd-shared=$version") \
      >"$scratch/download.log" 2>&1; then
    echo "apt-get download of systemd-resolved $version failed:" >&2
    tail -n 3 "$scratch/download.log" >&2
    exit 1
  fi
  for deb in "$scratch"/*.deb; do dpkg-deb -x "$deb" "$scratch/root"; done
  rm -rf "$root"
  mv "$scratch/root" "$root"
fi
libs="$root/usr/lib/x86_64-linux-gnu/systemd"
missing=$(LD_LIBRARY_PATH="$libs" ldd "$resolved" "$root/usr/bin/resolvectl" 2>&1 | grep 'not found' || true)
if [ -n "$missing" ]; then
  echo "the extracted resolver cannot run here: $missing" >&2
  exit 1
fi
for tool in dbus-daemon unshare nsenter ip; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "$tool is not installed" >&2
    exit 1
  fi
done
