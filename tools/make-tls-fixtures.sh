#!/usr/bin/env bash
# Writes tests/fixtures/tls/: downloads over TLS from nginx by curl, which
# logs its secrets (SSLKEYLOGFILE), captured on the loopback interface, each
# trace with its key log, and expected.json, what each must carve. Run as
# root (it installs packages and captures packets); developers run it, CI
# does not. nginx serves two stripped PEs (their images are the files) with
# a self-signed ECDSA certificate made here.
#  - tls13-aes128, tls13-aes256, tls13-chacha: TLS 1.3, each of its suites
#  - tls12-aes128, tls12-aes256, tls12-chacha: TLS 1.2's ECDHE-ECDSA AEAD suites
#  - tls12-cbc: a CBC suite, counted and not decrypted
#  - keepalive: two files over one TLS 1.3 connection
#  - gzip: a gzip-coded body (curl --compressed)
#  - tls12-resume, tls13-resume: two connections, the second resuming the first's session
#  - pcapng: tls13-aes128's trace with its keys injected by editcap
#  - tls-ranges: a file in two ranges over two connections, put together
#  - h2: HTTP/2 over TLS (ALPN h2), four files on one connection, one gzip-coded, one br-coded
#  - h2c: HTTP/2 in the clear by prior knowledge, two files on two connections
#  - two-connections: two connections, for a key log lacking one of them
#  - corrupt: tls13-aes128's trace with a byte of the server's data flipped
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/tests/fixtures/tls

. "$repo/tools/packages.sh"
install_missing nginx-light libnginx-mod-http-brotli-filter curl tcpdump openssl wireshark-common tshark python3

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the files served as another user
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs"
cp "$repo/tests/fixtures/pe/i686-exe-stripped.exe" "$work/www/a.exe"
cp "$repo/tests/fixtures/pe/x86_64-exe-stripped.exe" "$work/www/b.exe"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

port=$((20000 + RANDOM % 20000))
h2=$((port + 1))        # HTTP/2 over TLS
cleartext=$((port + 2)) # HTTP/2 in the clear, by prior knowledge
cat > "$work/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_brotli_filter_module.so;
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
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA;
    ssl_session_cache shared:fixtures:1m;
    root $work/www;
    location /gz/ {
      alias $work/www/;
      gzip on;
      gzip_types application/octet-stream;
      gzip_min_length 0;
    }
  }
  server {
    listen 127.0.0.1:$h2 ssl http2;
    ssl_protocols TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    location /gz/ {
      alias $work/www/;
      gzip on;
      gzip_types application/octet-stream;
      gzip_min_length 0;
    }
    location /br/ {
      alias $work/www/;
      brotli on;
      brotli_types application/octet-stream;
      brotli_min_length 0;
    }
  }
  server {
    listen 127.0.0.1:$cleartext http2;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
# By the name localhost, resolved by curl itself to 127.0.0.1: its hello
# names the server (SNI).
url=https://localhost:$port
resolve="--resolve localhost:$port:127.0.0.1"
for _ in $(seq 50); do curl -skf $resolve -o /dev/null "$url/a.exe" && break; sleep 0.1; done
curl -skf $resolve -o /dev/null "$url/a.exe" || { cat "$work/logs/error.log"; exit 1; }

capture() {  # NAME COMMAND...: the command's traffic as NAME.pcap, its secrets as NAME.keys
  local name=$1
  shift
  tcpdump -i lo -U -s 0 -B 65536 -w "$out/$name.pcap" "tcp port $port or tcp port $h2 or tcp port $cleartext" \
    2>"$work/$name.log" &
  local dump=$!
  for _ in $(seq 100); do grep -q listening "$work/$name.log" && break; sleep 0.1; done
  sleep 0.5
  (cd "$work" && SSLKEYLOGFILE="$out/$name.keys" "$@")
  sleep 2
  kill -INT "$dump"
  wait "$dump" || true
  grep -q "^0 packets dropped by kernel" "$work/$name.log" || { cat "$work/$name.log"; exit 1; }
}

rm -rf "$out"
mkdir -p "$out"
get() { curl -sSk $resolve -o /dev/null "$@"; }
capture tls13-aes128 get --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256 "$url/a.exe"
capture tls13-aes256 get --tlsv1.3 --tls13-ciphers TLS_AES_256_GCM_SHA384 "$url/a.exe"
capture tls13-chacha get --tlsv1.3 --tls13-ciphers TLS_CHACHA20_POLY1305_SHA256 "$url/a.exe"
capture tls12-aes128 get --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256 "$url/a.exe"
capture tls12-aes256 get --tls-max 1.2 --ciphers ECDHE-ECDSA-AES256-GCM-SHA384 "$url/a.exe"
capture tls12-chacha get --tls-max 1.2 --ciphers ECDHE-ECDSA-CHACHA20-POLY1305 "$url/a.exe"
capture tls12-cbc get --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-SHA "$url/a.exe"
capture keepalive get "$url/a.exe" -o /dev/null "$url/b.exe"
capture gzip get --compressed "$url/gz/a.exe"
# One curl, two connections (each answer closes its own): the second resumes.
capture tls12-resume get --tls-max 1.2 -H "Connection: close" "$url/a.exe" -o /dev/null "$url/b.exe"
capture tls13-resume get --tlsv1.3 -H "Connection: close" "$url/a.exe" -o /dev/null "$url/b.exe"
capture tls-ranges sh -c "curl -sSk $resolve -r 0-1999 -o /dev/null $url/a.exe && curl -sSk $resolve -r 2000- -o /dev/null $url/a.exe"
h2url=https://localhost:$h2
resolve2="--resolve localhost:$h2:127.0.0.1"
capture h2 curl -sSk $resolve2 --http2 -o /dev/null "$h2url/a.exe" -o /dev/null "$h2url/b.exe" -o /dev/null "$h2url/gz/a.exe" --compressed \
  -o /dev/null "$h2url/br/b.exe"
# (curl 7.88 fails a second URL on one prior-knowledge connection: one each.)
capture h2c sh -c "curl -sS --http2-prior-knowledge -o /dev/null http://127.0.0.1:$cleartext/a.exe &&
  curl -sS --http2-prior-knowledge -o /dev/null http://127.0.0.1:$cleartext/b.exe"
capture two-connections sh -c "curl -sSk $resolve -o /dev/null $url/a.exe && curl -sSk $resolve -o /dev/null $url/b.exe"

editcap --inject-secrets "tls,$out/tls13-aes128.keys" "$out/tls13-aes128.pcap" "$out/pcapng.pcapng"

# A byte in the middle of the server's largest packet (its answer)
# flipped: one record that does not open.
python3 - "$out/tls13-aes128.pcap" "$out/corrupt.pcap" "$port" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
port = int(sys.argv[3])
at, best = 24, None
while at + 16 <= len(data):
    size = struct.unpack_from("<I", data, at + 8)[0]
    frame = at + 16
    ihl = (data[frame + 14] & 15) * 4
    tcp = frame + 14 + ihl
    sport = struct.unpack_from(">H", data, tcp)[0]
    payload = tcp + (data[tcp + 12] >> 4) * 4
    length = frame + size - payload
    if sport == port and length > 0 and (best is None or length > best[1]):
        best = (payload, length)
    at = frame + size
data[best[0] + best[1] // 2] ^= 0x40
open(sys.argv[2], "wb").write(data)
PY
cp "$out/tls13-aes128.keys" "$out/corrupt.keys"

sum() { sha256sum "$work/www/$1" | cut -d' ' -f1; }
a=$(sum a.exe)
b=$(sum b.exe)
cat > "$out/expected.json" <<JSON
{
 "tls13-aes128": {"trace": "tls13-aes128.pcap", "whole": ["$a"], "version": "TLS 1.3", "cipher_suite": "TLS_AES_128_GCM_SHA256"},
 "tls13-aes256": {"trace": "tls13-aes256.pcap", "whole": ["$a"], "version": "TLS 1.3", "cipher_suite": "TLS_AES_256_GCM_SHA384"},
 "tls13-chacha": {"trace": "tls13-chacha.pcap", "whole": ["$a"], "version": "TLS 1.3", "cipher_suite": "TLS_CHACHA20_POLY1305_SHA256"},
 "tls12-aes128": {"trace": "tls12-aes128.pcap", "whole": ["$a"], "version": "TLS 1.2", "cipher_suite": "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
 "tls12-aes256": {"trace": "tls12-aes256.pcap", "whole": ["$a"], "version": "TLS 1.2", "cipher_suite": "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
 "tls12-chacha": {"trace": "tls12-chacha.pcap", "whole": ["$a"], "version": "TLS 1.2", "cipher_suite": "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
 "tls12-cbc": {"trace": "tls12-cbc.pcap", "whole": [], "tls": {"unsupported_suite.TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA": 1}},
 "keepalive": {"trace": "keepalive.pcap", "whole": ["$a", "$b"], "version": "TLS 1.3"},
 "gzip": {"trace": "gzip.pcap", "whole": ["$a"], "version": "TLS 1.3"},
 "tls12-resume": {"trace": "tls12-resume.pcap", "whole": ["$a", "$b"], "version": "TLS 1.2"},
 "tls13-resume": {"trace": "tls13-resume.pcap", "whole": ["$a", "$b"], "version": "TLS 1.3"},
 "tls-ranges": {"trace": "tls-ranges.pcap", "whole": ["$a"], "version": "TLS 1.3", "joined": true},
 "h2": {"trace": "h2.pcap", "whole": ["$a", "$b", "$a", "$b"], "version": "TLS 1.3", "alpn": "h2", "joined": true},
 "h2c": {"trace": "h2c.pcap", "whole": ["$a", "$b"], "clear": true, "joined": true},
 "two-connections": {"trace": "two-connections.pcap", "whole": ["$a", "$b"], "version": "TLS 1.3"},
 "pcapng": {"trace": "pcapng.pcapng", "keylog": null, "whole": ["$a"], "version": "TLS 1.3", "keys": "pcapng"},
 "corrupt": {"trace": "corrupt.pcap", "whole": [], "tls": {"bad_records": 1}}
}
JSON
# tshark, given the same keys, is the reference for what each trace holds:
# every file expected whole is among the objects it exports (but for files
# in pieces, which it exports piece by piece).
python3 - "$out" "$work" <<'PY'
import hashlib, json, os, subprocess, sys
out, work = sys.argv[1], sys.argv[2]
for name, case in json.load(open(os.path.join(out, "expected.json"))).items():
    if not case["whole"] or case.get("joined"):
        continue
    trace = os.path.join(out, case["trace"])
    keys = os.path.join(out, name + ".keys")
    folder = os.path.join(work, "tshark-" + name)
    options = ["-o", "tls.keylog_file:" + keys] if os.path.exists(keys) else []
    subprocess.run(["tshark", "-r", trace, *options, "--export-objects", "http," + folder],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    found = {hashlib.sha256(open(os.path.join(folder, f), "rb").read()).hexdigest() for f in os.listdir(folder)}
    missing = set(case["whole"]) - found
    if missing:
        sys.exit(f"{name}: tshark does not find {sorted(missing)}")
PY
# The TLS reader's fuzz target is seeded with these streams.
python3 "$repo/tools/tls-fuzz-seeds.py"
du -sh "$out"
