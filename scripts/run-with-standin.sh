#!/usr/bin/env bash
# Runs the program against the service stand-in on 127.0.0.1: run-with-standin.sh PROGRAM PORT
# The program's base URL is compiled in, so PROGRAM must be a build whose base URL is that port's.
set -euo pipefail
program=$1
port=$2
python3 "$(dirname "$0")/../tools/service_standin.py" --port "$port" >/dev/null &
standin=$!
trap 'kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null || true' EXIT
# The stand-in is ready once its port answers.
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/download/latest.json" && break
  kill -0 "$standin" 2>/dev/null || { echo "the stand-in did not start on port $port" >&2; exit 1; }
  sleep 0.05
done
echo "The service stand-in listens on http://127.0.0.1:$port (token standin-token)."
GDK_BACKEND=x11 "$program"
