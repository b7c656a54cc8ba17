#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; quiet
# when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  g++ clang libclang-rt-dev llvm
  libboost-json1.81-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  binutils iproute2 python3 openssl curl strace
  # The packaging tests: manual pages rendered with warnings, the service
  # unit verified and scored. systemd's maintainer scripts only talk to a
  # running systemd when it is init, so installing it in a container is
  # harmless; systemd-sysv (which would replace init) is not pulled in.
  man-db groff-base systemd
  # The real-resolver test runs the resolver (fetched with apt-get download
  # and extracted, never installed) on a private system bus.
  dbus-daemon
  # The Debian package (scripts/package.sh) and its tests: shared library
  # dependencies, hardening flags and the package check.
  dpkg-dev lintian
  # The root file system the systemd tests boot, built once into the build
  # directory (nothing is installed on this machine by that build).
  mmdebstrap
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing Debian packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
