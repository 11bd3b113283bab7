#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) over the sources under src/, or over the files given.
# Needs a configured build folder for its compile commands: BUILD (default build), JOBS (default nproc).
# Usage: tools/run_clang_tidy.sh [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "run_clang_tidy.sh: $BUILD/compile_commands.json is missing; configure the build first" >&2
  exit 2
fi
if [ $# -eq 0 ]; then
  mapfile -t files < <(find src -name '*.cpp' | sort)
else
  files=("$@")
fi
# the build's g++-only warning switches are unknown to clang
run-clang-tidy -quiet -p "$BUILD" -j "$JOBS" -extra-arg=-Wno-unknown-warning-option \
  "${files[@]/#/$PWD/}"
