#!/usr/bin/env bash
# tidy.sh [BUILD_DIR]: runs clang-tidy with the checks of .clang-tidy over
# every product source, using the compile commands of BUILD_DIR (default
# build-release, which scripts/build.sh writes).  Any finding fails the run.
# ZEB_JOBS: parallel clang-tidy processes (default: the number of CPUs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:-build-release}
jobs=${ZEB_JOBS:-$(nproc)}
case "$jobs" in ''|*[!0-9]*|0) echo "$(basename "$0"): ZEB_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: no $build/compile_commands.json; run scripts/build.sh first" >&2
  exit 2
fi
command -v clang-tidy >/dev/null || { echo "tidy.sh: clang-tidy is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The product's sources: every subsystem folder the build compiles (tests,
# benchmarks, fuzz targets and tools are not product code).
sed -n 's/^set(ZEB_SUBSYSTEMS \(.*\))$/\1/p' CMakeLists.txt | tr ' ' '\n' |
  while read -r d; do if [ -d "$d" ]; then ls "$d"/*.cpp; fi; done |
  xargs -P "$jobs" -I{} sh -c 'clang-tidy -p "$1" --quiet "$2" >"$3/$(echo "$2" | tr / _).log" 2>&1 || echo "$2" >>"$3/failed"' _ "$build" {} "$out"
if [ -s "$out/failed" ]; then
  for f in $(sort "$out/failed"); do
    grep -E -A3 'error:|warning:' "$out/$(echo "$f" | tr / _).log" || cat "$out/$(echo "$f" | tr / _).log"
  done
  echo "tidy.sh: findings in $(wc -l <"$out/failed") files" >&2
  exit 1
fi
echo "tidy.sh: $(ls "$out"/*.log | wc -l) files, no findings"
