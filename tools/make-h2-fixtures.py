#!/usr/bin/python3
# Writes tests/fixtures/h2/: HTTP/2 conversations in the clear (prior
# knowledge) that the clients here do not send, made by Debian's
# python3-h2 playing both ends, and expected.json, what each must carve.
# Run with Debian's interpreter (/usr/bin/python3), which python3-h2 and
# python3-brotli are installed for.
#  - continuation: a response's header block over CONTINUATION frames
#  - padding: padded HEADERS and DATA
#  - table-update: a dynamic table size update inside a block
#  - raised-table: the client advertises a 64 KiB table, the server uses it
#  - rst-mid-body: RST_STREAM halfway through a body: partial
#  - failing-block: a header block that does not inflate, then good ones:
#    their headers are lost, their bodies carved by stream ID
#  - br: a br-coded body
#  - one-decoder: two gzip-coded bodies interleaved, read with one decoder
#  - big-frame: a DATA frame past the largest the client takes
#  - extras: a 103, a pushed stream, trailers, and a range answer
#  - upload: a POST of an image, its record saying the answer's status
#  - many-streams: 1,001 answers open at once: the last past the bound, skipped
#  - long-headers: an answer's fields past 64 KiB: dropped and counted, its body carved
import hashlib, json, os, struct, sys

import brotli
from h2.config import H2Configuration
from h2.connection import H2Connection
from h2.exceptions import ProtocolError
from h2.settings import SettingCodes

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out = os.path.join(repo, "tests", "fixtures", "h2")
pe_a = open(os.path.join(repo, "tests", "fixtures", "pe", "i686-exe-stripped.exe"), "rb").read()
pe_b = open(os.path.join(repo, "tests", "fixtures", "pe", "x86_64-exe-stripped.exe"), "rb").read()
CLIENT, SERVER, CPORT, SPORT = bytes([10, 1, 0, 2]), bytes([10, 0, 0, 1]), 40000, 8080


class Conversation:
    """Both ends of one connection; what each sends, in order."""

    def __init__(self, client_settings=None):
        self.client = H2Connection(H2Configuration(client_side=True))
        self.server = H2Connection(H2Configuration(client_side=False))
        self.flow = []  # (from the client, bytes)
        self.client.initiate_connection()
        if client_settings:
            self.client.update_settings(client_settings)
        self.server.initiate_connection()
        self.pump()

    def pump(self):
        for _ in range(8):
            moved = False
            for sender, receiver, from_client in ((self.client, self.server, True), (self.server, self.client, False)):
                data = sender.data_to_send()
                if data:
                    moved = True
                    self.flow.append((from_client, data))
                    try:
                        receiver.receive_data(data)
                    except ProtocolError:
                        pass  # python3-h2's client keeps a table of 4 KiB, whatever it advertised
            if not moved:
                return

    def get(self, stream, path):
        self.client.send_headers(stream, [(":method", "GET"), (":scheme", "http"), (":authority", "10.0.0.1:8080"),
                                          (":path", path)], end_stream=True)
        self.pump()

    def answer(self, stream, body, headers=(), pad=None, end=True):
        self.server.send_headers(stream, [(":status", "200"), ("content-type", "application/octet-stream"),
                                          *headers])
        for at in range(0, len(body), 4000):
            last = at + 4000 >= len(body)
            self.server.send_data(stream, body[at:at + 4000], end_stream=end and last, pad_length=pad)
        self.pump()


def segments(flow):
    """The conversation as TCP segments over IPv4 and Ethernet."""
    cseq, sseq = 1000, 5000
    frames = []

    def segment(from_client, seq, ack, flags, payload=b""):
        src, dst = (CLIENT, SERVER) if from_client else (SERVER, CLIENT)
        sport, dport = (CPORT, SPORT) if from_client else (SPORT, CPORT)
        tcp = struct.pack(">HHIIBBHHH", sport, dport, seq, ack, 0x50, flags, 65535, 0, 0)
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 1, 0, 64, 6, 0, src, dst)
        frames.append(b"\x02" * 6 + b"\x02" * 6 + b"\x08\x00" + ip + tcp + payload)

    segment(True, cseq, 0, 0x02)
    segment(False, sseq, cseq + 1, 0x12)
    cseq, sseq = cseq + 1, sseq + 1
    for from_client, data in flow:
        for at in range(0, len(data), 1448):
            piece = data[at:at + 1448]
            if from_client:
                segment(True, cseq, sseq, 0x18, piece)
                cseq += len(piece)
            else:
                segment(False, sseq, cseq, 0x18, piece)
                sseq += len(piece)
    segment(False, sseq, cseq, 0x11)
    segment(True, cseq, sseq + 1, 0x11)
    return frames


def write(name, flow):
    # Each direction's stream seeds the frame reader's fuzz target: a first
    # byte that cuts it into segments of 32 bytes (and, for the client's,
    # says it begins with the preface), then the stream.
    seeds = os.path.join(repo, "fuzz", "corpus", "http2")
    os.makedirs(seeds, exist_ok=True)
    for from_client, side in ((True, "client"), (False, "server")):
        with open(os.path.join(seeds, f"{name}-{side}"), "wb") as seed:
            seed.write(bytes([0x80 | 31 if from_client else 31]) + b"".join(d for c, d in flow if c == from_client))
    with open(os.path.join(out, name + ".pcap"), "wb") as trace:
        trace.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for i, frame in enumerate(segments(flow)):
            trace.write(struct.pack("<IIII", 1797000000, i * 10, len(frame), len(frame)) + frame)


def sha(data):
    return hashlib.sha256(data).hexdigest()


os.makedirs(out, exist_ok=True)
expected = {}

c = Conversation()
c.get(1, "/a.exe")
c.answer(1, pe_a, headers=[("x-long", "v" * 40000)])  # past one frame of 16 KiB: CONTINUATION follows
write("continuation", c.flow)
expected["continuation"] = {"files": {"s1": sha(pe_a)}}

c = Conversation()
c.get(1, "/a.exe")
c.answer(1, pe_a, pad=37)
write("padding", c.flow)
expected["padding"] = {"files": {"s1": sha(pe_a)}}

c = Conversation()
c.get(1, "/a.exe")
c.answer(1, pe_a, headers=[("x-one", "1" * 300)])
c.server.encoder.header_table_size = 256  # an update to 256 opens the next block
c.get(3, "/b.exe")
c.answer(3, pe_b, headers=[("x-one", "1" * 300)])
write("table-update", c.flow)
expected["table-update"] = {"files": {"s1": sha(pe_a), "s3": sha(pe_b)}}

c = Conversation({SettingCodes.HEADER_TABLE_SIZE: 65536})
c.get(1, "/a.exe")
# (python3-h2 takes the setting itself: its first block opens with the update)
c.answer(1, pe_a, headers=[("x-big-%d" % i, "v" * 1000) for i in range(20)])
c.get(3, "/b.exe")
c.answer(3, pe_b, headers=[("x-big-%d" % i, "v" * 1000) for i in range(20)])  # indexed from the large table
write("raised-table", c.flow)
expected["raised-table"] = {"files": {"s1": sha(pe_a), "s3": sha(pe_b)}}

c = Conversation()
c.get(1, "/a.exe")
c.server.send_headers(1, [(":status", "200")])
c.server.send_data(1, pe_a[:2000])
c.server.reset_stream(1)
c.pump()
write("rst-mid-body", c.flow)
expected["rst-mid-body"] = {"partial": {"s1": 2000}}

c = Conversation()
c.get(1, "/a.exe")
c.get(3, "/b.exe")
# A HEADERS frame on stream 1 whose block indexes past any table, sent as
# raw bytes, then stream 3 answered in full: its block fails too (the
# inflater's errors are for good), its body is carved.
bad = b"\xff\xff\xff\xff\x0f"
c.flow.append((False, struct.pack(">I", len(bad))[1:] + bytes([1, 0x04]) + struct.pack(">I", 1) + bad))
c.server.send_headers(3, [(":status", "200")])
c.server.send_data(3, pe_b, end_stream=True)
c.flow.append((False, c.server.data_to_send()))
write("failing-block", c.flow)
expected["failing-block"] = {"files": {"s3": sha(pe_b)}, "http2": {"headers_lost": 1}, "headers_lost": True}

c = Conversation()
c.get(1, "/a.exe")
c.answer(1, brotli.compress(pe_a), headers=[("content-encoding", "br")])
write("br", c.flow)
expected["br"] = {"files": {"s1": sha(pe_a)}}

# Two gzip-coded bodies, interleaved, read with one decoder: the second
# waits, its bytes held, and comes out whole.
import gzip
c = Conversation()
c.get(1, "/a.exe")
c.get(3, "/b.exe")
coded = {1: gzip.compress(pe_a), 3: gzip.compress(pe_b)}
for stream in (1, 3):
    c.server.send_headers(stream, [(":status", "200"), ("content-encoding", "gzip")])
for at in range(0, max(len(b) for b in coded.values()), 100):
    for stream, body in coded.items():
        if at < len(body):
            c.server.send_data(stream, body[at:at + 100], end_stream=at + 100 >= len(body))
c.pump()
write("one-decoder", c.flow)
expected["one-decoder"] = {"files": {"s1": sha(pe_a), "s3": sha(pe_b)}, "options": ["--max-decoders", "1"],
                           "http2": {"decoder_waits": 1}}

# One DATA frame of 20,000 bytes, past the 16,384 the client takes: counted,
# and read all the same.
c = Conversation()
c.get(1, "/a.exe")
c.server.send_headers(1, [(":status", "200")])
c.flow.append((False, c.server.data_to_send()))
body = pe_a + bytes(20000 - len(pe_a))
c.flow.append((False, struct.pack(">I", len(body))[1:] + bytes([0, 0x01]) + struct.pack(">I", 1) + body))
write("big-frame", c.flow)
expected["big-frame"] = {"files": {"s1": sha(pe_a)}, "http2": {"frames_over_limit": 1}}

# A 103 before the final answer, a pushed stream (read for its headers
# alone), trailers after the body, and a range answer (carved on its own,
# counted).
c = Conversation()
c.get(1, "/a.exe")
c.server.send_headers(1, [(":status", "103"), ("link", "</b.exe>; rel=preload")])
c.server.push_stream(1, 2, [(":method", "GET"), (":scheme", "http"), (":authority", "10.0.0.1:8080"),
                            (":path", "/pushed.exe")])
c.server.send_headers(1, [(":status", "200")])
c.server.send_data(1, pe_a)
c.server.send_headers(1, [("x-checksum", sha(pe_a))], end_stream=True)
c.get(3, "/b.exe")
c.server.send_headers(3, [(":status", "206"), ("content-range", "bytes 0-%d/%d" % (len(pe_b) - 1, len(pe_b)))])
c.server.send_data(3, pe_b, end_stream=True)
c.pump()
write("extras", c.flow)
expected["extras"] = {"files": {"s1": sha(pe_a), "s3": sha(pe_b)}, "http2": {"pushed": 1, "ranges": 1}}

# An upload: the request's body is an image, answered 201 after it.
c = Conversation()
c.client.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", "10.0.0.1:8080"),
                          (":path", "/upload")])
c.client.send_data(1, pe_a, end_stream=True)
c.pump()
c.server.send_headers(1, [(":status", "201")], end_stream=True)
c.pump()
write("upload", c.flow)
expected["upload"] = {"files": {"s1": sha(pe_a)}, "status": {"s1": 201}}

# 1,001 answers begun before any ends: the last stream is past the bound of
# 1,000 open streams, its headers inflated and its body skipped.
c = Conversation()
c.server.update_settings({SettingCodes.MAX_CONCURRENT_STREAMS: 2000})
c.pump()
ids = [1 + 2 * i for i in range(1001)]
for stream in ids:
    c.client.send_headers(stream, [(":method", "GET"), (":scheme", "http"), (":authority", "10.0.0.1:8080"),
                                   (":path", "/%d" % stream)], end_stream=True)
c.pump()
for stream in ids:
    c.server.send_headers(stream, [(":status", "200")])
c.flow.append((False, c.server.data_to_send()))
for stream in ids:
    c.server.send_data(stream, pe_a if stream == 1 else pe_b if stream == ids[-1] else b"x", end_stream=True)
    c.flow.append((False, c.server.data_to_send()))
write("many-streams", c.flow)
expected["many-streams"] = {"files": {"s1": sha(pe_a)}, "http2": {"streams_skipped": 1}}

# Fields of 80 KiB in one block (over CONTINUATION frames): past the 64 KiB
# kept, dropped and counted; the body is carved all the same.
c = Conversation()
c.get(1, "/a.exe")
c.answer(1, pe_a, headers=[("x-long-%d" % i, "%04d" % i * 250) for i in range(80)])
write("long-headers", c.flow)
expected["long-headers"] = {"files": {"s1": sha(pe_a)}, "http2": {"headers_too_long": 1}}

with open(os.path.join(out, "expected.json"), "w") as file:
    file.write(json.dumps(expected, indent=1, sort_keys=True) + "\n")
