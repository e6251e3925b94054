#!/usr/bin/env bash
# Browser tests of the embedded interface: the built program with simulated
# boards and Debian's headless Chromium (and, for the smoke test, Debian's
# Firefox ESR over WebDriver BiDi), all inside a network namespace of their
# own (the server uses the fixed ports 8080, 5005 and 5006).
# Usage: scripts/browser-test.sh [path of the quillon binary]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/asan/quillon}")
if [ "$(id -u)" -ne 0 ]; then
  echo "browser tests skipped: they need root for a network namespace of their own"
  exit 0
fi
for tool in node npm /usr/bin/chromium /usr/bin/firefox-esr unshare; do
  command -v "$tool" >/dev/null || { echo "browser tests: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
cd tests/browser
# playwright-core from the lock file; it never downloads a browser.
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
export QUILLON_BIN="$bin" QUILLON_ARTEFACTS="$PWD/artefacts"
exec unshare -n bash -c 'ip link set lo up && node --test --test-concurrency=1 --test-timeout=240000 ./*.test.mjs'
