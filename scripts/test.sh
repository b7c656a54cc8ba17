#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# every test. Usage: scripts/test.sh [build-directory]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${1:-build}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DHELPER_WERROR=ON -DHELPER_BENCH=ON -DHELPER_FAULT_POINTS=ON \
  >/dev/null
cmake --build "$build"
# Most tests wait on processes, sockets and time-outs rather than on the CPU,
# so a small machine still runs four at a time.
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$((jobs < 4 ? 4 : jobs))" --timeout 300
