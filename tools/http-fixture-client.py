#!/usr/bin/env python3
"""The HTTP fixture conversations, as a client on 127.0.0.1 has them with
tools/fixture-server.py, and what borvane-pcap must carve from each trace.

    http-fixture-client.py --list            the conversations' names
    http-fixture-client.py PORT NAME FOLDER  has conversation NAME, FOLDER the served one
    http-fixture-client.py --expected PORT   expected.json, from the table below

Each image expected is named by its direction ("server", the one from PORT,
or "client"), its exchange, the PE fixture served (whose image, as
tests/fixtures/expected.tsv measures it, must come out), whether it is
whole, and the record's http fields that are checked ("fault": true, that
there is one).
"""
import json
import socket
import sys


def get(path, method="GET"):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n" % (method, path)).encode()


def image(side, exchange, pe, complete=True, **http):
    return {"side": side, "exchange": exchange, "pe": pe, "complete": complete, "http": http}


def one(mode, pe, options=(), complete=True, **http):
    """A single GET of /MODE/PE, read to the server's close."""
    path = "/%s/%s" % (mode, pe) if mode else "/" + pe
    fields = {"method": "GET", "target": path, "status": 200, "paired": True}
    fields.update(http)
    return {"send": [[get(path)]], "options": list(options),
            "images": [image("server", 1, pe, complete, **fields)]}


UPLOAD = "i686-exe-stripped.exe"

# name: what the client sends (a list of rounds, each a list of requests sent
# together, the response read before the next round), the options the trace
# is carved with, and the images expected.
CONVERSATIONS = {
    "length": one("", "x86_64-exe.exe", content_coding=[], transfer_coding=[], cl_and_te=False),
    "chunked": one("chunked", "i686-exe.exe", transfer_coding=["chunked"]),
    "gzip": one("gzip", "x86_64-dll.dll", content_coding=["gzip"]),
    "deflate-wrapped": one("deflate", "i686-dll.dll", content_coding=["deflate"]),
    "deflate-raw": one("rawdeflate", "x86_64-exe-stripped.exe", content_coding=["deflate"]),
    "br": one("br", "i686-exe-signed.exe", content_coding=["br"]),
    "zstd": one("zstd", "x86_64-dll-signed.dll", content_coding=["zstd"]),
    "gzip-chunked": one("gzip-chunked", "x86_64-dll-signed.dll", content_coding=["gzip"],
                        transfer_coding=["chunked"]),
    "read-to-close": one("close", "x86_64-dll-stripped.dll"),
    "rst": one("rst", "i686-dll-stripped.dll", complete=False),
    "corrupt-gzip": one("corrupt-gzip", "x86_64-exe.exe", complete=False, fault=True),
    "max-body": one("big-gzip", "i686-exe.exe", ["-d", "--max-body", "64M"], stopped="max-body"),
    "ratio": one("bomb", "x86_64-dll.dll", ["-d"], content_coding=["gzip", "gzip"], stopped="ratio"),
    "cl-and-te": one("clte", "i686-dll.dll", cl_and_te=True, transfer_coding=["chunked"]),
    # Three downloads, one after another on one connection, the second not a PE.
    "keepalive": {
        "send": [[get("/x86_64-exe-stripped.exe")], [get("/other")], [get("/i686-dll.dll")]],
        "options": [],
        "images": [image("server", 1, "x86_64-exe-stripped.exe", target="/x86_64-exe-stripped.exe"),
                   image("server", 3, "i686-dll.dll", target="/i686-dll.dll")],
    },
    # Pipelined: every request sent before the first response; HEAD, 204
    # and 304 between the downloads.
    "pipelined": {
        "send": [[get("/x86_64-dll.dll"), get("/x86_64-dll.dll", "HEAD"), get("/nocontent"),
                  get("/notmodified"), get("/i686-exe-stripped.exe")]],
        "options": [],
        "images": [image("server", 1, "x86_64-dll.dll", method="GET", status=200),
                   image("server", 5, "i686-exe-stripped.exe", target="/i686-exe-stripped.exe", status=200)],
    },
    "upload": {
        "upload": UPLOAD,
        "options": [],
        "images": [image("client", 1, UPLOAD, method="POST", target="/upload", status=201)],
    },
}


def read_response(sock, buffered):
    """Reads one response with a Content-Length (or none: until the close)."""
    while b"\r\n\r\n" not in buffered:
        more = sock.recv(65536)
        if not more:
            return b""
        buffered += more
    head, _, rest = buffered.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        return b""
    while len(rest) < length:
        more = sock.recv(65536)
        if not more:
            return b""
        rest += more
    return rest[length:]


def converse(port, name, folder):
    conversation = CONVERSATIONS[name]
    sock = socket.create_connection(("127.0.0.1", port))
    if "upload" in conversation:
        body = open("%s/%s" % (folder, conversation["upload"]), "rb").read()
        sock.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        read_response(sock, b"")
    else:
        rounds = conversation["send"]
        buffered = b""
        for i, requests in enumerate(rounds):
            sock.sendall(b"".join(requests))
            if i + 1 < len(rounds):
                buffered = read_response(sock, buffered)
    # The client is done: it closes its side and reads what is left.
    sock.shutdown(socket.SHUT_WR)
    sock.settimeout(5)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


if __name__ == "__main__":
    if sys.argv[1] == "--list":
        print("\n".join(CONVERSATIONS))
    elif sys.argv[1] == "--expected":
        expected = {name: {"port": int(sys.argv[2]), "options": c["options"], "images": c["images"]}
                    for name, c in CONVERSATIONS.items()}
        print(json.dumps(expected, indent=1, sort_keys=True))
    else:
        converse(int(sys.argv[1]), sys.argv[2], sys.argv[3])
