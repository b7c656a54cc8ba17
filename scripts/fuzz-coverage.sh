#!/usr/bin/env bash
# What the fuzz targets reach: builds them with clang's source-based coverage
# (no sanitizers), runs each over a copy of its corpus for a short time and
# prints llvm-cov's report for the given source files (every file of src/
# when none is given). A measurement for people; CI does not run it.
# Usage: scripts/fuzz-coverage.sh [-s seconds] [-b build-directory] [src/file.cc ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=15 build=build-coverage
while getopts "s:b:" option; do
  case $option in
    s) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=clang++ -DHELPER_FUZZ=ON \
  -DHELPER_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
# Only the fuzz targets: without a sanitizer's runtime the other programs
# cannot link the fuzzer's instrumentation.
targets=$(ls fuzz/*_fuzz.cc | xargs -n 1 basename | sed 's/\.cc$//')
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
for name in $targets; do
  corpus=$(mktemp -d)
  [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$corpus/"
  (cd "$corpus" && LLVM_PROFILE_FILE="$profiles/$name-%p.profraw" "$OLDPWD/$build/$name" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$corpus" >/dev/null 2>&1) ||
    echo "$name stopped with an error" >&2
  rm -rf "$corpus"
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
objects=()
for name in $targets; do objects+=(-object "$build/$name"); done
if (($# == 0)); then set -- src; fi
llvm-cov report "${objects[@]:1}" -instr-profile="$profiles/all.profdata" "$@" 2>/dev/null
