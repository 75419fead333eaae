#!/usr/bin/env bash
# Writes tests/fixtures/ranges/: downloads in pieces by real clients from
# nginx, captured on the loopback interface and gzipped, and expected.json,
# the SHA-256 and size of each file served. Run as root (it installs
# packages and captures packets); developers run it, CI does not.
#  - aria2c-x4:   aria2c -x 4 -s 4 -k 1M, one file of 4 MiB over four connections
#  - curl-ranges: curl -r of three ranges, three connections one after another
#  - curl-resume: a download cut short (curl --max-time), resumed with curl -C -
#  - curl-multipart: curl -r of two ranges in one request (multipart/byteranges),
#                 then the one between them with another
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/tests/fixtures/ranges

. "$repo/tools/packages.sh"
install_missing nginx-light aria2 curl tcpdump mingw-w64

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the files served as another user
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The files served: a small PE of the fixtures, and one of 4 MiB, its
# initialised data in its .data section (no overlay: its image is the file).
mkdir -p "$work/www" "$work/logs"
cp "$repo/tests/fixtures/pe/i686-exe-stripped.exe" "$work/www/small.exe"
cat > "$work/big.c" <<'C'
static char table[4 << 20] = {1};
int main(int argc, char** argv) { return table[argc] + (argv[0] != 0); }
C
x86_64-w64-mingw32-gcc -O2 -s -o "$work/www/big.exe" "$work/big.c"

port=$((20000 + RANDOM % 20000))
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log $work/logs/access.log;
  client_body_temp_path $work/logs;
  proxy_temp_path $work/logs;
  fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs;
  scgi_temp_path $work/logs;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    # Sent at 1 MiB a second, for a client to be cut mid-way.
    location /slow/ {
      alias $work/www/;
      limit_rate 1m;
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/small.exe" && break; sleep 0.1; done
curl -sf -o /dev/null "http://127.0.0.1:$port/small.exe" || { cat "$work/logs/error.log"; exit 1; }

url=http://127.0.0.1:$port
capture() {  # NAME COMMAND...: the command's traffic, as NAME.pcap.gz
  local name=$1
  shift
  # A large buffer: the loopback's segments are of 64 KiB, and a trace
  # that lost one is no fixture.
  tcpdump -i lo -U -s 0 -B 262144 -w "$work/$name.pcap" "tcp port $port" 2>"$work/$name.log" &
  local dump=$!
  for _ in $(seq 100); do grep -q listening "$work/$name.log" && break; sleep 0.1; done
  sleep 0.5
  (cd "$work" && "$@")
  sleep 2
  kill -INT "$dump"
  wait "$dump" || true
  grep -q "^0 packets dropped by kernel" "$work/$name.log" || { cat "$work/$name.log"; exit 1; }
  gzip -9 -n -c "$work/$name.pcap" > "$out/$name.pcap.gz"
}

rm -rf "$out"
mkdir -p "$out"
capture aria2c-x4 aria2c -q -x 4 -s 4 -k 1M --file-allocation=none -d "$work/dl" -o big.exe "$url/big.exe"
capture curl-ranges sh -c "curl -s -r 0-1199 -o a $url/small.exe && curl -s -r 1200-2399 -o b $url/small.exe &&
  curl -s -r 2400- -o c $url/small.exe"
: > "$work/logs/access.log"
capture curl-resume sh -c "curl -s --max-time 1 -o part $url/slow/big.exe; curl -s -C - -o part $url/slow/big.exe"
grep -q '" 206 ' "$work/logs/access.log" || { echo "no range answer resumed the download"; exit 1; }
capture curl-multipart sh -c "curl -s -r 0-999,2500- -o m $url/small.exe && curl -s -r 1000-2499 -o n $url/small.exe"

# Each client's file must be the one served.
cmp "$work/dl/big.exe" "$work/www/big.exe"
cmp "$work/part" "$work/www/big.exe"
cat "$work/a" "$work/b" "$work/c" | cmp - "$work/www/small.exe"

sum() { sha256sum "$1" | cut -d' ' -f1; }
size() { stat -c %s "$1"; }
cat > "$out/expected.json" <<JSON
{
 "aria2c-x4": {"sha256": "$(sum "$work/www/big.exe")", "length": $(size "$work/www/big.exe")},
 "curl-multipart": {"sha256": "$(sum "$work/www/small.exe")", "length": $(size "$work/www/small.exe")},
 "curl-ranges": {"sha256": "$(sum "$work/www/small.exe")", "length": $(size "$work/www/small.exe")},
 "curl-resume": {"sha256": "$(sum "$work/www/big.exe")", "length": $(size "$work/www/big.exe")}
}
JSON
du -sh "$out"
