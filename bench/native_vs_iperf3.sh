#!/usr/bin/env bash
# The native client `lanmetrica test` against our server on loopback, side by
# side with iperf3 -P 8 (upload) and iperf3 -P 8 -R (download) in the same
# run, printed as ratios. Goal: 0.9 or more in both directions, i.e. neither
# the client nor the server is the bottleneck.
#   bench/native_vs_iperf3.sh [build/lanmetrica] [seconds per phase]
# Needs iperf3 and python3. Both tools use 8 streams and drop their first
# seconds (TCP slow start): lanmetrica its first 2.5 s, iperf3 -O 2.
set -euo pipefail
bin=$(realpath "${1:-build/lanmetrica}")
secs=${2:-8}
streams=8
port=$((20000 + RANDOM % 20000))
iport=$((port + 100))
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

(cd "$work" && exec "$bin" --port $port --https-port $((port + 10)) >/dev/null 2>&1) &
iperf3 -s -p $iport >/dev/null 2>&1 &
sleep 1

echo "lanmetrica test: $streams streams, ${secs}s per phase"
"$bin" test --server 127.0.0.1:$port --streams $streams --duration "$secs" | tee "$work/native.txt"
native_dl=$(awk '/^  Download:/ { print $2 }' "$work/native.txt")
native_ul=$(awk '/^  Upload:/ { print $2 }' "$work/native.txt")

iperf_mbps() {  # received rate of an iperf3 JSON report, in Mbit/s
  python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
}
echo "iperf3 -P $streams -R (download) and -P $streams (upload), ${secs}s each, first 2 s omitted"
iperf_dl=$(iperf3 -c 127.0.0.1 -p $iport -P $streams -t "$secs" -O 2 -R -J | iperf_mbps)
iperf_ul=$(iperf3 -c 127.0.0.1 -p $iport -P $streams -t "$secs" -O 2 -J | iperf_mbps)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-10s %14s %14s %8s\n' direction "lanmetrica" "iperf3" ratio
printf '%-10s %9s Mbit/s %7s Mbit/s %8s\n' download "$native_dl" "$iperf_dl" "$(ratio "$native_dl" "$iperf_dl")"
printf '%-10s %9s Mbit/s %7s Mbit/s %8s\n' upload "$native_ul" "$iperf_ul" "$(ratio "$native_ul" "$iperf_ul")"
