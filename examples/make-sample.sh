#!/usr/bin/env bash
# Rebuilds examples/sample.raw: an HTTP conversation (request, then a response
# carrying a small PE32 executable, then the next request on the kept-alive
# connection), as a TCP stream exported from a capture would hold it.
# Needs Debian's mingw-w64 (apt-get install mingw-w64).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

i686-w64-mingw32-gcc -Os -s -nostdlib -Wl,-e,_start -Wl,--no-insert-timestamp \
  -o "$work/hello.exe" "$here/hello.c"
size=$(stat -c %s "$work/hello.exe")
{
  printf 'GET /files/hello.exe HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n'
  printf 'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' "$size"
  cat "$work/hello.exe"
  printf 'GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n'
} > "$here/sample.raw"
cp "$work/hello.exe" "$here/sample.expected.pe"
echo "wrote $here/sample.raw ($(stat -c %s "$here/sample.raw") bytes, image $size bytes)"
