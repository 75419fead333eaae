#!/usr/bin/env python3
"""Writes fuzz/corpus/smb/: the streams of the SMB fixture traces
(tests/fixtures/smb), each direction's first bytes, as the SMB2 framing's
fuzz target takes them: a first byte saying how the stream is cut and
whether it begins at a frame, then the stream. Run after
tools/make-smb-fixtures.sh; leaves the inputs that fuzzing found alone."""
import glob
import gzip
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(here)
out = os.path.join(repo, "fuzz", "corpus", "smb")


def streams(path):
    """The TCP payload of each direction, in sequence order, from an
    Ethernet pcap."""
    data = gzip.open(path).read()
    at = 24
    directions = {}
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from("<IIII", data, at)
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        total = struct.unpack_from(">H", ip, 2)[0]
        if ip[9] != 6:
            continue
        tcp = ip[ihl:total]
        sport, dport, seq = struct.unpack_from(">HHI", tcp, 0)
        payload = tcp[(tcp[12] >> 4) * 4:]
        if payload:
            directions.setdefault((sport, dport), {}).setdefault(seq, payload)
    return {key: b"".join(p for _, p in sorted(pieces.items())) for key, pieces in directions.items()}


os.makedirs(out, exist_ok=True)
for name in os.listdir(out):
    if not name.startswith("found-"):
        os.remove(os.path.join(out, name))
for path in sorted(glob.glob(os.path.join(repo, "tests", "fixtures", "smb", "*.pcap.gz"))):
    base = os.path.basename(path)[: -len(".pcap.gz")]
    for n, ((sport, dport), stream) in enumerate(sorted(streams(path).items())):
        head = stream[:32768]
        with open(os.path.join(out, "%s-%d" % (base, n)), "wb") as f:
            f.write(bytes([0x80 | (n * 37 % 128)]) + head)
        # The same, begun mid-stream: found again by scanning.
        with open(os.path.join(out, "%s-%d-mid" % (base, n)), "wb") as f:
            f.write(bytes([n * 53 % 128]) + head[101:])
