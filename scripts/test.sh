#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# every test. Usage: scripts/test.sh [build-directory]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${1:-build}
cmake -S . -B "$build" -G Ninja -DHELPER_WERROR=ON -DHELPER_BENCH=ON -DHELPER_FAULT_POINTS=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
