#!/usr/bin/env bash
# Installs what is missing, builds build/lanmetrica (Release) and runs the
# server with the given arguments, e.g.  scripts/run.sh --port 8080
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLM_TESTS=OFF >/dev/null
cmake --build build --target lanmetrica -j"$(nproc)"
exec build/lanmetrica "$@"
