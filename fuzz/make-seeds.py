#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: crafted PE headers of every
layout the carver distinguishes, the real executable of the sample capture,
and argument lists. Run from anywhere; rewrites the seeds in fuzz/corpus/ and
leaves the inputs that fuzzing found (found-*) alone."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(here)


def image(lfanew=0x80, opt_size=224, magic=0x10B, headers=0x200, cert=0, sections=(0x40, 0x20), body=True):
    b = bytearray(max(64, lfanew + 4))
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 60, lfanew)
    b[lfanew:lfanew + 2] = b"PE"
    fh = bytearray(20)
    struct.pack_into("<HHIIIHH", fh, 0, 0x14C, len(sections), 0, 0, 0, opt_size, 0x102)
    opt = bytearray(opt_size)
    if opt_size >= 2:
        struct.pack_into("<H", opt, 0, magic)
    if opt_size >= 64:
        struct.pack_into("<I", opt, 60, headers)
    at = 148 if (opt_size != 224 and magic == 0x20B) else 132
    if opt_size >= at + 4:
        struct.pack_into("<I", opt, at, cert)
    table = b"".join(struct.pack("<8sIIIIIIHHI", b".s%d" % i, 0, 0, s, 0, 0, 0, 0, 0, 0) for i, s in enumerate(sections))
    out = bytes(b) + bytes(fh) + bytes(opt) + table
    if body:
        out = out.ljust(headers, b"\0") + bytes((i * 7) & 0x3F for i in range(sum(sections) + cert))
    return out


carve = {
    "pe32-plain": b"\0" + image(),
    "pe32-dump-lead-trail": b"\1" + b"HTTP/1.1 200 OK\r\n\r\n" + image() + b"GET / HTTP/1.1\r\n",
    "pe32-signed": b"\1" + image(cert=0x30),
    "pe32plus-240": b"\1" + image(opt_size=240, magic=0x20B, cert=0x10),
    "opt-size-0": b"\1" + image(opt_size=0),
    "opt-size-odd": b"\1" + image(opt_size=137, magic=0x20B),
    "no-sections": b"\0" + image(sections=()),
    "length-wraps": b"\1" + image(sections=(0xFFFFFFF0, 0x40), body=False),
    "cut-in-table": b"\1" + image()[:0x84 + 20 + 224 + 30],
    "cut-in-dos-header": b"\1" + b"xxMZ\x90\0\3",
    "pe-in-stub": b"\1" + image().replace(b"\0" * 4, b"PE\0\0", 1),
    "mz-in-headers": b"\1" + b"Host: MZ\r\n\r\n" + image(),
    "lfanew-huge": b"\1" + image()[:60] + b"\xff\xff\xff\xff" + image()[64:],
    "sample-capture": b"\1" + open(os.path.join(repo, "examples", "sample.raw"), "rb").read(),
    "sample-executable": b"\0" + open(os.path.join(repo, "examples", "sample.expected.pe"), "rb").read(),
}

options = {
    "empty": b"",
    "read": b"/r\0cap.raw",
    "read-write-dump": b"/R\0cap.raw\0/w\0out\0/DUMP",
    "screens": b"/h\0/v\0/HELP\0/Version",
    "missing-values": b"/w\0/r",
    "value-is-option": b"/r\0/d\0/w\0/x",
    "given-then-bad": b"/r\0a\0/r\0/x\0/w\0b\0/w\0",
    "not-options": b"/hx\0-h\0/read=cap.raw\0/",
}

for name, corpus in (("carve", carve), ("options", options)):
    folder = os.path.join(here, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for key, data in corpus.items():
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)
print("seeds written")
