#!/usr/bin/env python3
"""Serves a folder over HTTP/1.1 with keep-alive on 127.0.0.1, for capturing
fixture downloads. GET /NAME serves the file with its Content-Length; a
first path part asks for another framing or coding of it:

    /cut/NAME           the whole length announced, half sent, then closed
    /chunked/NAME       chunks of 1, 7, 333 and 4096 bytes, the second with an
                        extension holding "MZ"
    /gzip/NAME          Content-Encoding: gzip
    /deflate/NAME       Content-Encoding: deflate, zlib-wrapped
    /rawdeflate/NAME    Content-Encoding: deflate, raw
    /br/NAME            Content-Encoding: br (python3-brotli)
    /zstd/NAME          Content-Encoding: zstd (python3-zstandard), in two
                        frames with a skippable frame between them
    /gzip-chunked/NAME  gzip, then chunked
    /close/NAME         an HTTP/1.0 response with no length, read to the close
    /rst/NAME           half the body, then a RST
    /corrupt-gzip/NAME  gzip whose data turns corrupt after 2 KiB
    /big-gzip/NAME      gzip of the file and 65 MiB of zeros after it
    /bomb/NAME          gzip of gzip of the file and 80 MiB of zeros after it
    /clte/NAME          chunked, with a Content-Length as well
    /other              bytes that are not a PE
    /nocontent          204, /notmodified 304
HEAD answers as GET would, without the body; POST /upload reads the body
and answers 201.

    fixture-server.py FOLDER PORT
"""
import gzip
import http.server
import os
import socket
import struct
import sys
import zlib

folder, port = sys.argv[1], int(sys.argv[2])


def chunked(data, sizes=(1, 7, 333, 4096)):
    out, at, i = b"", 0, 0
    while at < len(data):
        size = min(sizes[i % len(sizes)], len(data) - at)
        extension = b";note=MZ" if i == 1 else b""
        out += b"%x%s\r\n%s\r\n" % (size, extension, data[at:at + size])
        at += size
        i += 1
    return out + b"0\r\n\r\n"


def zstd_frames(data):
    """Two zstd frames, a skippable frame between them, as a server that
    compresses as it sends may write them."""
    import zstandard
    compressor = zstandard.ZstdCompressor(level=3, write_checksum=True)
    half = len(data) // 2
    skippable = struct.pack("<II", 0x184D2A50, 4) + b"MZMZ"
    return compressor.compress(data[:half]) + skippable + compressor.compress(data[half:])


def deflate(data, wbits):
    z = zlib.compressobj(9, zlib.DEFLATED, wbits)
    return z.compress(data) + z.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rst = False

    def respond(self, status, headers, body, send_body=True):
        head = "HTTP/1.1 %s\r\n" % status + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.wfile.write(head.encode() + (body if send_body else b""))

    def serve(self, send_body):
        parts = self.path.strip("/").split("/")
        mode, name = (parts[0], parts[-1]) if len(parts) > 1 else ("", parts[0])
        if name == "nocontent":
            return self.respond("204 No Content", [], b"")
        if name == "notmodified":
            return self.respond("304 Not Modified", [("ETag", '"1"')], b"")
        if name == "other":
            data = bytes((i * 37 + 11) % 251 for i in range(3000)).replace(b"M", b"m")
        else:
            path = os.path.join(folder, os.path.basename(name))
            if not os.path.isfile(path):
                return self.respond("404 Not Found", [("Content-Length", "0")], b"")
            data = open(path, "rb").read()
        octets = ("Content-Type", "application/octet-stream")
        coded = {
            "gzip": ("gzip", lambda d: gzip.compress(d, mtime=0)),
            "deflate": ("deflate", lambda d: deflate(d, 15)),
            "rawdeflate": ("deflate", lambda d: deflate(d, -15)),
            "br": ("br", lambda d: __import__("brotli").compress(d)),
            "zstd": ("zstd", zstd_frames),
        }
        if mode in coded:
            coding, encode = coded[mode]
            body = encode(data)
            return self.respond("200 OK", [octets, ("Content-Encoding", coding),
                                           ("Content-Length", len(body))], body, send_body)
        if mode == "chunked":
            return self.respond("200 OK", [octets, ("Transfer-Encoding", "chunked")], chunked(data), send_body)
        if mode == "gzip-chunked":
            body = chunked(gzip.compress(data, mtime=0), (512, 1))
            return self.respond("200 OK", [octets, ("Content-Encoding", "gzip"),
                                           ("Transfer-Encoding", "chunked")], body, send_body)
        if mode == "clte":
            return self.respond("200 OK", [octets, ("Content-Length", 10), ("Transfer-Encoding", "chunked")],
                                chunked(data, (1000,)), send_body)
        if mode == "corrupt-gzip":
            # The first 2 KiB decode; the block after them has a type that
            # does not exist, so the fault cuts the image after its headers.
            z = zlib.compressobj(9, zlib.DEFLATED, 31)
            head = z.compress(data[:2048]) + z.flush(zlib.Z_FULL_FLUSH)
            tail = z.compress(data[2048:]) + z.flush()
            body = head + b"\xff" + tail[1:]
            return self.respond("200 OK", [octets, ("Content-Encoding", "gzip"),
                                           ("Content-Length", len(body))], body, send_body)
        if mode == "big-gzip":
            body = gzip.compress(data + bytes(65 << 20), mtime=0)
            return self.respond("200 OK", [octets, ("Content-Encoding", "gzip"),
                                           ("Content-Length", len(body))], body, send_body)
        if mode == "bomb":
            body = gzip.compress(gzip.compress(data + bytes(80 << 20), mtime=0), mtime=0)
            return self.respond("200 OK", [octets, ("Content-Encoding", "gzip, gzip"),
                                           ("Content-Length", len(body))], body, send_body)
        if mode == "close":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + data)
            self.close_connection = True
            return None
        if mode in ("cut", "rst"):
            self.respond("200 OK", [octets, ("Content-Length", len(data))], data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            if mode == "rst":
                # Closed with no lingering: the kernel sends a RST, not a FIN.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                self.rst = True
            return None
        return self.respond("200 OK", [octets, ("Content-Length", len(data))], data, send_body)

    def do_GET(self):
        self.serve(True)

    def do_HEAD(self):
        self.serve(False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.respond("201 Created", [("Content-Length", 6)], b"stored")

    def finish(self):
        if not self.rst:
            super().finish()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
