#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark once.  Each
# benchmark measures against its own baseline in the same run (glibc malloc,
# std::deque, strcmp, an empty call, raw AF_UNIX, raw TCP) and prints the
# figures side by side or as a ratio.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh release
for b in build-release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  case "$(basename "$b")" in
    bench_ipc|bench_link) "$b" ;;
    *) "$b" --benchmark_min_time=0.2 ;;
  esac
done
