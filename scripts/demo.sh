#!/usr/bin/env bash
# The main job: installs what is missing, builds the helper, the stand-in
# core and the demo program, then runs a proxy session of the daemon against
# the stand-in core in a scratch directory and prints every request with its
# answer. Needs root. Usage: scripts/demo.sh [build-directory]
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null
if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/demo.sh must run as root" >&2
  exit 1
fi
scripts/deps.sh
build=$(realpath -m "${1:-build}")
targets=(brumaldoxen-proxy-helper stand_in_sing_box demo_session in_private_mounts)

# Quiet unless something fails; then the whole build output is shown.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -G Ninja -DHELPER_WERROR=ON &&
  cmake --build "$build" --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

"$build/demo_session" "$build/brumaldoxen-proxy-helper" "$build/stand_in_sing_box" --session
