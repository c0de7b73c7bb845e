#!/usr/bin/env bash
# The page's own download and upload figures (headless Chromium pressing
# START) next to `lanmetrica test` against the same server in the same run,
# printed as ratios. The script lives with the browser tests because it uses
# their server and browser helpers.
#   bench/browser_vs_native.sh [build/lanmetrica]
set -euo pipefail
bin=$(realpath "${1:-build/lanmetrica}")
cd "$(dirname "$0")/../tests/e2e"
[[ -d node_modules/playwright-core ]] || npm install --no-audit --no-fund
LM_BINARY="$bin" exec node bench_browser.mjs
