#!/usr/bin/env bash
# build.sh KIND: configures and builds one configuration into build-KIND.
#   release  -O2 -g
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   fuzz     clang with the libFuzzer targets
# ZEB_JOBS: parallel compile jobs (default: the number of CPUs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${ZEB_JOBS:-$(nproc)}
case "$jobs" in ''|*[!0-9]*|0) echo "$(basename "$0"): ZEB_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
case "$kind" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DZEB_SANITIZE=ON -DZEB_BENCH=OFF) ;;
  fuzz)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DZEB_FUZZ=ON -DZEB_TESTS=OFF -DZEB_BENCH=OFF) ;;
  *) echo "build.sh: unknown kind $kind" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build-$kind" "${opts[@]}" >/dev/null
cmake --build "$top/build-$kind" -j "$jobs"
