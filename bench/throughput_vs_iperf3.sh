#!/usr/bin/env bash
# Loopback throughput through the server's data ports against iperf3 in the
# same run, printed as ratios, plus the server's resident memory while it
# serves 64 concurrent downloads.
#   bench/throughput_vs_iperf3.sh [build/lanmetrica] [seconds]
# Needs iperf3 and curl. The load client is curl: one process per stream,
# spread round-robin over the four data ports.
set -euo pipefail
bin=${1:-build/lanmetrica}
secs=${2:-8}
streams=8
port=$((20000 + RANDOM % 20000))
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

(cd "$work" && exec "$(realpath "$OLDPWD/$bin")" --port $port --https-port $((port + 10)) >/dev/null 2>&1) &
server=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/ping" >/dev/null && break; sleep 0.1; done

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b * 8 / s / 1e6 }'; }

# Download: each stream reads /download for the given time.
dl_bytes=0
for i in $(seq 0 $((streams - 1))); do
  p=$((port + i % 4))
  curl -s -o /dev/null -m "$secs" -w '%{size_download}\n' \
    "http://127.0.0.1:$p/download?bytes=2147483648" >"$work/dl.$i" &
done
wait $(jobs -p | grep -v "^$server\$") 2>/dev/null || true
for f in "$work"/dl.*; do dl_bytes=$((dl_bytes + $(cat "$f"))); done

# Upload: the server counts what it receives; streams post from /dev/zero.
curl -s -X POST "http://127.0.0.1:$port/upload/reset" >/dev/null
pids=()
for i in $(seq 0 $((streams - 1))); do
  p=$((port + i % 4))
  head -c 100000000000 /dev/zero | curl -s -o /dev/null -m "$secs" -X POST -T - \
    -H 'Transfer-Encoding: chunked' "http://127.0.0.1:$p/upload" &
  pids+=($!)
done
sleep "$secs"
ul_bytes=$(curl -s "http://127.0.0.1:$port/upload/stat" | tr -dc 0-9)
kill "${pids[@]}" 2>/dev/null || true
pkill -P $$ curl 2>/dev/null || true

ours_dl=$(mbps "$dl_bytes" "$secs")
ours_ul=$(mbps "$ul_bytes" "$secs")

# iperf3 with the same stream count, both directions.
iperf3 -s -p $((port + 20)) -1 >/dev/null 2>&1 &
sleep 0.5
ip_ul=$(iperf3 -c 127.0.0.1 -p $((port + 20)) -P $streams -t "$secs" -J | \
  python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))')
iperf3 -s -p $((port + 21)) -1 >/dev/null 2>&1 &
sleep 0.5
ip_dl=$(iperf3 -c 127.0.0.1 -p $((port + 21)) -P $streams -t "$secs" -R -J | \
  python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))')

echo "download: lanmetrica $ours_dl Mbit/s, iperf3 -R $ip_dl Mbit/s, ratio $(awk -v a="$ours_dl" -v b="$ip_dl" 'BEGIN{printf "%.2f", a/b}')"
echo "upload:   lanmetrica $ours_ul Mbit/s, iperf3    $ip_ul Mbit/s, ratio $(awk -v a="$ours_ul" -v b="$ip_ul" 'BEGIN{printf "%.2f", a/b}')"

# Memory with 64 concurrent downloads that read slowly.
for i in $(seq 0 63); do
  curl -s -o /dev/null -m 6 --limit-rate 2M "http://127.0.0.1:$((port + i % 4))/download?bytes=2147483648" &
done
sleep 4
rss=$(awk '/VmRSS/ {print $2}' /proc/$server/status)
echo "resident memory with 64 downloads: $((rss / 1024)) MiB"
