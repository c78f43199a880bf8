#!/usr/bin/env bash
# Runs every benchmark of the build folder given (default: build), each with the load average at
# its start: the machine may be shared.
set -euo pipefail
build=${1:-build}
here=$(dirname "$0")
heading() {
  echo "== $1 (load average $(cut -d" " -f1-3 /proc/loadavg))"
}
for bench in "$build"/*_bench; do
  [[ -x "$bench" ]] || continue
  heading "$(basename "$bench")"
  "$bench"
done
heading page_render_bench
node "$here/page_render_bench.js"
heading startup_memory
/usr/bin/python3 "$here/startup_memory.py" "$build"
heading page_upload
/usr/bin/python3 "$here/page_upload.py" "$build"
heading page_log_folder
/usr/bin/python3 "$here/page_log_folder.py" "$build"
