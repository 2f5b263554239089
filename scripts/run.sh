#!/usr/bin/env bash
# Sets up, builds and runs the system's main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh release
exec "$top/build-release/zeb" "$@"
