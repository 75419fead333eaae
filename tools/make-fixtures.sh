#!/usr/bin/env bash
# Regenerates tests/fixtures/ from Debian's packages: PE files built from the
# sources in tests/fixtures/src, signed copies, copies with data appended, and
# real HTTP downloads of them captured on the loopback interface and exported
# with tcpflow. Then computes expected.tsv with pefile. Run as root (it
# installs packages and captures packets); developers run it, CI does not.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$repo/tests/fixtures
src=$fixtures/src

. "$repo/tools/packages.sh"
install_missing mingw-w64 osslsigncode openssl tcpdump tcpflow python3-pefile curl

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && { rm -f "$work/key.pem"; echo "kept $work"; } || rm -rf "$work"  # the throw-away signing key goes with it
}
trap cleanup EXIT

rm -rf "$fixtures/pe" "$fixtures/captures"
mkdir -p "$fixtures/pe" "$fixtures/captures"
pe=$fixtures/pe

# ---- PE files: an executable and a DLL for each architecture, unstripped
# (their COFF symbol table follows the sections) and stripped.
for arch in i686 x86_64; do
  cc=$arch-w64-mingw32-gcc
  if [ "$arch" = i686 ]; then exe_entry=_start dll_entry=_DllMain@12; else exe_entry=start dll_entry=DllMain; fi
  common=(-Os -nostdlib -Wl,--no-insert-timestamp)
  "$cc" "${common[@]}" -Wl,-e,$exe_entry -o "$pe/$arch-exe.exe" "$src/prog.c"
  "$cc" "${common[@]}" -shared -Wl,-e,$dll_entry -o "$pe/$arch-dll.dll" "$src/lib.c"
  "$arch-w64-mingw32-strip" -o "$pe/$arch-exe-stripped.exe" "$pe/$arch-exe.exe"
  "$arch-w64-mingw32-strip" -o "$pe/$arch-dll-stripped.dll" "$pe/$arch-dll.dll"
done

# ---- Authenticode-signed copies, with a certificate made for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=borvane test fixtures" -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
sign() { osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "borvane fixture" -h sha256 \
           -in "$1" -out "$2" >/dev/null; }
sign "$pe/i686-exe-stripped.exe" "$pe/i686-exe-signed.exe"
sign "$pe/x86_64-dll-stripped.dll" "$pe/x86_64-dll-signed.dll"
sign "$pe/x86_64-exe.exe" "$pe/x86_64-exe-unstripped-signed.exe"

# ---- Data appended after the image: an overlay, and an overlay then signed
# (the signature then comes after the overlay).
overlay() { printf 'OVERLAY-DATA %.0s' $(seq 1 200); }
{ cat "$pe/x86_64-exe-stripped.exe"; overlay; } > "$pe/x86_64-exe-appended.exe"
{ cat "$pe/i686-dll-stripped.dll"; overlay; } > "$work/overlay.dll"
sign "$work/overlay.dll" "$pe/i686-dll-appended-then-signed.dll"
{ cat "$pe/i686-exe-signed.exe"; overlay; } > "$pe/i686-exe-signed-then-appended.exe"

# ---- Real downloads over the loopback interface.
port=$((20000 + RANDOM % 20000))
/usr/bin/python3 "$repo/tools/fixture-server.py" "$pe" "$port" &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/none" && break; sleep 0.1; done

# capture NAME CURL-ARGS...: one conversation, exported per direction by
# tcpflow (NAME.request.raw, NAME.response.raw) and in time order (NAME.both.raw).
capture() {
  local name=$1
  shift
  tcpdump -i lo -U -w "$work/$name.pcap" "tcp port $port" 2>"$work/$name.log" &
  local dump=$!
  for _ in $(seq 100); do grep -q listening "$work/$name.log" && break; sleep 0.1; done
  sleep 0.5
  curl -s "$@" || true
  sleep 0.5
  kill -INT "$dump"
  wait "$dump" || true
  mkdir -p "$work/$name"
  tcpflow -r "$work/$name.pcap" -o "$work/$name" >/dev/null 2>&1
  local flow
  for flow in "$work/$name"/*-*; do
    case "$flow" in
      *.xml) continue ;;
      *"-127.000.000.001.$(printf '%05d' "$port")") cp "$flow" "$fixtures/captures/$name.request.raw" ;;
      *) cp "$flow" "$fixtures/captures/$name.response.raw" ;;
    esac
  done
  /usr/bin/python3 "$repo/tools/pcap-merge.py" "$work/$name.pcap" "$fixtures/captures/$name.both.raw"
}
url=http://127.0.0.1:$port
capture download-pe32 -o /dev/null "$url/i686-exe-stripped.exe"
capture download-signed-dll -o /dev/null "$url/x86_64-dll-signed.dll"
capture keepalive-two-images -o /dev/null -o /dev/null "$url/x86_64-exe-stripped.exe" "$url/i686-dll-stripped.dll"
capture mz-in-request -H "X-Request-Id: MZ-4471" -o /dev/null "$url/x86_64-exe-appended.exe"
capture cut-short -o /dev/null "$url/cut/i686-exe-signed.exe"

# ---- The expected results, from an independent reader.
/usr/bin/python3 "$repo/tools/fixture-expected.py" "$fixtures" "$fixtures/notes.tsv"
du -sh "$fixtures"
