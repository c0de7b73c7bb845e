#!/usr/bin/env bash
# Resident memory and CPU time of the server while it serves many concurrent
# downloads, over HTTP/1.1 and HTTP/2 (prior knowledge). Each download holds
# one 256 KiB chunk, so memory should stay flat as the count grows.
#   bench/server_memory.sh [build/lanmetrica] [downloads]
# Throughput against iperf3 is measured by bench/native_vs_iperf3.sh.
set -euo pipefail
bin=$(realpath "${1:-build/lanmetrica}")
count=${2:-64}
port=$((20000 + RANDOM % 20000))
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

(cd "$work" && exec "$bin" --port $port --https-port $((port + 10)) >/dev/null 2>&1) &
server=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/ping" >/dev/null && break; sleep 0.1; done

rss_mib() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' /proc/$server/status; }
echo "idle: $(rss_mib) MiB resident"

for mode in http1.1 http2-prior-knowledge; do
  pids=()
  for i in $(seq 0 $((count - 1))); do
    # Slow readers keep every download open for the whole sample.
    curl -s -o /dev/null -m 6 --limit-rate 4M "--$mode" \
      "http://127.0.0.1:$((port + i % 4))/download?bytes=2147483648" &
    pids+=($!)
  done
  sleep 4
  echo "$mode: $count concurrent downloads: $(rss_mib) MiB resident"
  wait "${pids[@]}" 2>/dev/null || true
done
