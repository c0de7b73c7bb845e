#!/usr/bin/env bash
# Installs the Debian packages lanmetrica needs, only those that are missing.
#   scripts/install-deps.sh          packages to build and run the server
#   scripts/install-deps.sh --test   also what the test suite needs
set -euo pipefail

build_pkgs=(g++ cmake make pkg-config libboost1.81-dev libnghttp2-dev libssl-dev libusrsctp-dev
            nlohmann-json3-dev)
test_pkgs=(libgtest-dev libcurl4-openssl-dev python3 python3-aiortc chromium nodejs npm iperf3
           nginx-light wrk nghttp2-client openssl iproute2 procps)

pkgs=("${build_pkgs[@]}")
[[ "${1:-}" == "--test" ]] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  # nodejs/npm may come from elsewhere on a developer machine; a working node is enough.
  if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
