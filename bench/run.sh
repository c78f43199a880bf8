#!/usr/bin/env bash
# Runs every benchmark of the build folder given (default: build).
set -euo pipefail
build=${1:-build}
for bench in "$build"/*_bench; do
  [[ -x "$bench" ]] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
echo "== page_render_bench"
node "$(dirname "$0")/page_render_bench.js"
echo "== startup_memory"
/usr/bin/python3 "$(dirname "$0")/startup_memory.py" "$build"
echo "== page_upload"
/usr/bin/python3 "$(dirname "$0")/page_upload.py" "$build"
