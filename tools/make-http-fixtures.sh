#!/usr/bin/env bash
# Writes tests/fixtures/http/: one trace for each HTTP conversation of
# tools/http-fixture-client.py, captured on the loopback interface while it
# has it with tools/fixture-server.py serving tests/fixtures/pe, and
# expected.json, what each trace must carve, from the client's table. Run as
# root (it installs packages and captures packets); developers run it, CI
# does not.
#   tools/make-http-fixtures.sh [NAME...]   only those conversations, the
#                                           other traces kept as they are
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/tests/fixtures/http
pe=$repo/tests/fixtures/pe

. "$repo/tools/packages.sh"
install_missing tcpdump python3-brotli python3-zstandard
# Debian's own interpreter, which python3-brotli is installed for.
python=/usr/bin/python3
client=$repo/tools/http-fixture-client.py

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
"$python" "$repo/tools/fixture-server.py" "$pe" "$port" &
server=$!
for _ in $(seq 50); do
  "$python" -c "import socket, sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])))" "$port" 2>/dev/null && break
  sleep 0.1
done

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <("$python" "$client" --list)
  rm -rf "$out"
fi
mkdir -p "$out"
for name in "${names[@]}"; do
  tcpdump -i lo -U -s 0 -w "$out/$name.pcap" "tcp port $port" 2>"$work/$name.log" &
  dump=$!
  for _ in $(seq 100); do grep -q listening "$work/$name.log" && break; sleep 0.1; done
  sleep 0.5
  "$python" "$client" "$port" "$name" "$pe"
  # tcpdump writes what the kernel gave it a little later: it is stopped
  # once every packet the filter took is written.
  sleep 2
  kill -INT "$dump"
  wait "$dump" || true
done
# Each trace keeps the port it was captured on: the entries of traces not
# captured now stay as they were.
"$python" "$client" --expected "$port" > "$work/expected.json"
"$python" - "$out/expected.json" "$work/expected.json" "${names[@]}" <<'PY'
import json, os, sys
old_path, new_path, names = sys.argv[1], sys.argv[2], sys.argv[3:]
new = json.load(open(new_path))
old = json.load(open(old_path)) if os.path.exists(old_path) else {}
merged = {name: (new[name] if name in names or name not in old else old[name]) for name in new}
with open(old_path, "w") as out:
    out.write(json.dumps(merged, indent=1, sort_keys=True) + "\n")
PY
du -sh "$out"
