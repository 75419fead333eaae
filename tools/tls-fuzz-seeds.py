#!/usr/bin/env python3
# Writes fuzz/corpus/tls/: each direction's TCP stream of each TLS fixture
# trace (tests/fixtures/tls/*.pcap), as the TLS reader's fuzz target takes
# it: a first byte that cuts it into segments of 32 bytes, then the stream.
import glob, os, struct, sys

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out = os.path.join(repo, "fuzz", "corpus", "tls")
os.makedirs(out, exist_ok=True)
fixtures = {os.path.splitext(os.path.basename(t))[0] for t in glob.glob(os.path.join(repo, "tests", "fixtures", "tls", "*.pcap"))}
for old in os.listdir(out):  # the seeds of earlier captures go; others stay
    if old.rsplit("-", 2)[0] in fixtures:
        os.remove(os.path.join(out, old))
for trace in sorted(glob.glob(os.path.join(repo, "tests", "fixtures", "tls", "*.pcap"))):
    data = open(trace, "rb").read()
    streams = {}  # (source port, destination port) -> {seq: payload}
    at = 24
    while at + 16 <= len(data):
        size = struct.unpack_from("<I", data, at + 8)[0]
        frame = at + 16
        ihl = (data[frame + 14] & 15) * 4
        tcp = frame + 14 + ihl
        sport, dport, seq = struct.unpack_from(">HHI", data, tcp)
        payload = data[tcp + (data[tcp + 12] >> 4) * 4 : frame + size]
        if payload:
            streams.setdefault((sport, dport), {}).setdefault(seq, payload)
        at = frame + size
    name = os.path.splitext(os.path.basename(trace))[0]
    for (sport, dport), pieces in streams.items():
        stream = b"".join(pieces[seq] for seq in sorted(pieces))
        with open(os.path.join(out, f"{name}-{sport}-{dport}"), "wb") as seed:
            seed.write(bytes([31]) + stream)
