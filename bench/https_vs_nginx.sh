#!/usr/bin/env bash
# HTTPS throughput of the server against nginx in the same run, printed as
# ratios: download and upload, over HTTP/2 and over HTTP/1.1, on loopback.
#   bench/https_vs_nginx.sh [build/lanmetrica] [MiB per request] [requests]
# Needs nginx-light, h2load (nghttp2-client), openssl and curl.
#
# Both servers are driven by the same h2load command line (same streams,
# same bytes). nginx gets an ECDSA P-256 certificate like ours, TLS 1.2-1.3,
# HTTP/2, one worker per core; it serves a static file of the same size as
# our /download answer. nginx has no module that reads a request body and
# drops it (`return` answers early and resets an HTTP/2 stream unread), so
# its upload sink is a WebDAV PUT into a tmpfs folder: it reads, decrypts and
# stores every byte, which is slightly more work than our counting. The
# script checks from nginx's log and from our /upload/stat that every byte
# arrived.
set -euo pipefail
bin=$(realpath "${1:-build/lanmetrica}")
mib=${2:-32}
requests=${3:-64}
bytes=$((mib * 1024 * 1024))
h2_args=(-c 2 -m 4)  # HTTP/2: 8 streams over 2 connections
h1_args=(-c 8)       # HTTP/1.1: 8 connections, one stream each
port=$((20000 + RANDOM % 20000))
hport=$((port + 10))
nport=$((port + 20))
work=$(mktemp -d)
shm=$(mktemp -d -p /dev/shm)  # nginx stores uploads here (memory, not disk)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work" "$shm"' EXIT

# Our server.
(cd "$work" && exec "$bin" --port $port --https-port $hport >"$work/server.out" 2>&1) &
for _ in $(seq 100); do curl -sk "https://127.0.0.1:$hport/ping" >/dev/null && break; sleep 0.1; done

# nginx with the same kind of certificate and the same bytes.
mkdir -p "$work/www"
head -c $bytes /dev/urandom >"$work/www/blob"
chmod -R a+rX "$work" && chmod a+rwx "$shm"  # nginx workers may run as another user
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  log_format sink '\$request_length \$status';
  access_log off;
  client_body_temp_path $shm;
  proxy_temp_path $shm;
  fastcgi_temp_path $shm;
  uwsgi_temp_path $shm;
  scgi_temp_path $shm;
  server {
    listen 127.0.0.1:$nport ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 100000;
    location = /blob { root $work/www; default_type application/octet-stream; }
    location = /upload {
      client_max_body_size 0;
      access_log $work/sink.log sink;
      root $shm;
      dav_methods PUT;
    }
  }
}
EOF
nginx -c "$work/nginx.conf" -e "$work/error.log" &
for _ in $(seq 100); do curl -sk "https://127.0.0.1:$nport/blob" -o /dev/null -r 0-0 && break; sleep 0.1; done

# Runs h2load; prints "<seconds> <succeeded requests>".
run() {
  local out
  out=$(h2load "$@" 2>&1)
  local secs ok
  secs=$(awk '/^finished in/ { v = $3; sub(/,$/, "", v); if (v ~ /ms$/) { sub(/ms$/, "", v); v /= 1000 } else sub(/s$/, "", v); print v }' <<<"$out")
  ok=$(awk '/^requests:/ { print $8 }' <<<"$out")
  local st2xx
  st2xx=$(awk '/^status codes:/ { print $3 }' <<<"$out")
  [ "$ok" = "$requests" ] && [ "$st2xx" = "$requests" ] || { echo "h2load failed: $out" >&2; exit 1; }
  echo "$secs $ok"
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b * 8 / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

head -c $bytes /dev/zero >"$work/upload.bin"
total=$((bytes * requests))
printf '%d requests of %d MiB each, h2: %s, h1: %s\n' "$requests" "$mib" "${h2_args[*]}" "${h1_args[*]}"
printf '%-18s %14s %14s %8s\n' "" lanmetrica nginx ratio
for proto in h2 h1; do
  if [ $proto = h2 ]; then args=("${h2_args[@]}"); else args=(--h1 "${h1_args[@]}"); fi

  read -r ours _ < <(run -n "$requests" "${args[@]}" "https://127.0.0.1:$hport/download?bytes=$bytes")
  read -r theirs _ < <(run -n "$requests" "${args[@]}" "https://127.0.0.1:$nport/blob")
  a=$(mbps $total "$ours"); b=$(mbps $total "$theirs")
  printf '%-18s %7s Mbit/s %7s Mbit/s %8s\n' "download ($proto)" "$a" "$b" "$(ratio "$a" "$b")"

  curl -sk -X POST "https://127.0.0.1:$hport/upload/reset" >/dev/null
  : >"$work/sink.log"
  read -r ours _ < <(run -n "$requests" "${args[@]}" -d "$work/upload.bin" "https://127.0.0.1:$hport/upload")
  read -r theirs _ < <(run -n "$requests" "${args[@]}" -d "$work/upload.bin" -H ':method: PUT' \
    "https://127.0.0.1:$nport/upload")
  counted=$(curl -sk "https://127.0.0.1:$hport/upload/stat" | sed 's/.*"bytes":\([0-9]*\).*/\1/')
  sleep 0.5  # let nginx write its log lines
  sunk=$(awk '{ s += $1 } END { printf "%.0f", s }' "$work/sink.log")
  a=$(mbps $total "$ours"); b=$(mbps $total "$theirs")
  printf '%-18s %7s Mbit/s %7s Mbit/s %8s   (counted %s of %s bytes; nginx read %s incl. headers)\n' \
    "upload ($proto)" "$a" "$b" "$(ratio "$a" "$b")" "$counted" "$total" "$sunk"
done
