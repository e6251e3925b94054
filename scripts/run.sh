#!/usr/bin/env bash
# Installs what is missing, builds the Release program and starts it with
# simulated boards. Extra arguments are passed on to the program. The
# address to open is printed before the program starts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF
cmake --build build/release --target quillon
# The port the program will listen on: "-port N", "--port N" or "-port=N", else 8080.
port=8080
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -port=* | --port=*) port="${args[$i]#*=}" ;;
    -port | --port) [ $((i + 1)) -lt ${#args[@]} ] && port="${args[$((i + 1))]}" ;;
  esac
done
echo
echo "quillon: open http://localhost:${port}/ in Chromium or Firefox (from another computer: http://<this computer>:${port}/)"
echo "quillon: the Quick guide in the page's header walks through the first hour; Ctrl-C stops the program"
echo
exec ./build/release/quillon -sim "$@"
