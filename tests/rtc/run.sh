#!/usr/bin/env bash
# The WebRTC service against aiortc (Debian's python3-aiortc, run with the
# system Python): bash tests/rtc/run.sh <path to lanmetrica>
set -euo pipefail
binary=${1:?usage: run.sh <lanmetrica binary>}
if ! /usr/bin/python3 -c 'import aiortc' 2>/dev/null; then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends python3-aiortc
fi
exec /usr/bin/python3 "$(dirname "$0")/test_rtc.py" "$binary"
