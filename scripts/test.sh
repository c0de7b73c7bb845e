#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# unit + integration + WebRTC (aiortc) tests on the Release build, the same
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# browser tests (Chromium driven by playwright-core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)

echo "== Release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLM_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
echo "== Release tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900

echo "== Sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLM_SANITIZE=ON -DLM_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
echo "== Sanitizer tests"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900

if [[ -f tests/e2e/package.json ]]; then
  echo "== Browser tests"
  (cd tests/e2e && { [[ -d node_modules/playwright-core ]] || npm install --no-audit --no-fund; } \
     && LM_BINARY="$PWD/../../build/lanmetrica" node --test --test-concurrency=1)
fi
