#!/usr/bin/env bash
# Upload and download of one large file (BRELK_BENCH_MB, default 100) through
# the real `brelk serve` on 127.0.0.1:0 with the upload ceiling raised: MB/s
# of each, and the server's peak resident memory (VmHWM) after each. Needs
# the core built (BRELK_BUILD_DIR, default build/) and curl.
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
mb=${BRELK_BENCH_MB:-100}
mkdir -p "$BRELK_CONFIG_DIR"
echo "max_attachment_bytes = $((mb * 4 * 1024 * 1024))" > "$BRELK_CONFIG_DIR/config.toml"
head -c $((mb * 1024 * 1024)) /dev/urandom > "$home/big.bin"

start_serve
auth="Authorization: Bearer $token"
hwm() { awk '/^VmHWM/ {print $2}' /proc/$pid/status; }

printf 'idle peak RSS: %s kB\n' "$(hwm)"
session=$(curl -sf -H "$auth" -H 'Content-Type: application/json' \
  -d '{"command_id":"1700000000-1","surface":"bench"}' "$url/v1/sessions" |
  sed -E 's/.*"id":"([^"]*)".*/\1/')

t0=$(date +%s%N)
reply=$(curl -sf -H "$auth" -H "Expect:" --data-binary @"$home/big.bin" \
  "$url/v1/sessions/$session/attachments?command_id=1700000000-2&filename=big.bin")
t1=$(date +%s%N)
awk -v ns=$((t1 - t0)) -v mb="$mb" 'BEGIN {printf "upload of %d MB: %.0f MB/s\n", mb, mb / (ns / 1e9)}'
printf 'peak RSS after the upload: %s kB\n' "$(hwm)"

path=$(echo "$reply" | sed -E 's/.*"path":"([^"]*)".*/\1/')
t0=$(date +%s%N)
curl -sf -H "$auth" -G --data-urlencode "path=$path" "$url/v1/sessions/$session/file" -o "$home/back.bin"
t1=$(date +%s%N)
cmp -s "$home/big.bin" "$home/back.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
awk -v ns=$((t1 - t0)) -v mb="$mb" 'BEGIN {printf "download of %d MB: %.0f MB/s\n", mb, mb / (ns / 1e9)}'
printf 'peak RSS after the download: %s kB\n' "$(hwm)"
