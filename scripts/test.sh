#!/usr/bin/env bash
# Sets up, builds and runs every test: release and sanitizer builds (warnings
# are errors in both), clang-tidy over the product sources, then each fuzz
# target briefly.  ZEB_JOBS: parallel build and test jobs (default: the
# number of CPUs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=${ZEB_JOBS:-$(nproc)}
case "$jobs" in ''|*[!0-9]*|0) echo "$(basename "$0"): ZEB_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
status=0
for kind in release asan; do
  echo "=== build $kind"
  bash scripts/build.sh "$kind"
  echo "=== test $kind"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build-$kind" -j "$jobs" --output-on-failure --timeout 600 || status=1
  if [ "$kind" = release ]; then
    echo "=== clang-tidy"
    bash scripts/tidy.sh build-release || status=1
  fi
done

echo "=== fuzz"
bash scripts/build.sh fuzz
mkdir -p build-fuzz/corpus
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  mkdir -p "build-fuzz/corpus/$name"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  if ! "$f" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 "build-fuzz/corpus/$name" "${seeds[@]}" \
      >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -40 "build-fuzz/$name.log"; status=1
  else
    echo "fuzz target $name: $(grep -E '^Done [0-9]+ runs' "build-fuzz/$name.log" | tail -1), no crash"
  fi
done
exit $status
