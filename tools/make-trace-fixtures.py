#!/usr/bin/env python3
"""Writes tests/fixtures/traces/: small traces of HTTP downloads of the PE
fixtures, clean and perturbed, in every format and link type borvane-pcap
reads, with expected.json saying what each direction's reassembled stream
is: its bytes (written beside it as a .stream file, holes as zeros), its
holes and its conflicting bytes. The IP and TCP headers are made by scapy;
the trace files are written here, byte by byte, so every format is exact.

    tools/make-trace-fixtures.py            (python3-scapy)
"""
import gzip
import json
import os
import struct
import sys

from scapy.all import IP, IPv6, TCP, raw  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(here)
out = os.path.join(repo, "tests", "fixtures", "traces")
pe_dir = os.path.join(repo, "tests", "fixtures", "pe")

CLIENT, SERVER = "10.1.0.2", "10.1.0.1"
CLIENT6, SERVER6 = "2001:db8::2", "2001:db8::1"
CPORT, SPORT = 40001, 8080
MSS = 1448
T0 = 1797000000  # 2026-12-11


def pe(name):
    return open(os.path.join(pe_dir, name), "rb").read()


def response(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


REQUEST = b"GET /file.exe HTTP/1.1\r\nHost: 10.1.0.1:8080\r\nAccept: */*\r\n\r\n"


class Packet:
    """One TCP segment: who sends it, its flags, seq, ack and payload."""

    def __init__(self, side, flags, seq, ack, payload=b""):
        self.side, self.flags, self.seq, self.ack, self.payload = side, flags, seq, ack, payload


def conversation(body, cisn=0x11111111, sisn=0x22222222, request=REQUEST, close=True):
    """The packets of one download: handshake, request, response in MSS
    segments, FINs. Side 0 is the client, 1 the server."""
    c, s = cisn, sisn
    p = [Packet(0, "S", c, 0), Packet(1, "SA", s, c + 1), Packet(0, "A", c + 1, s + 1)]
    p.append(Packet(0, "PA", c + 1, s + 1, request))
    c += 1 + len(request)
    data = response(body)
    s += 1
    for i in range(0, len(data), MSS):
        p.append(Packet(1, "A", (s + i) & 0xFFFFFFFF, c, data[i:i + MSS]))
    s = (s + len(data)) & 0xFFFFFFFF
    if close:
        p += [Packet(1, "FA", s, c), Packet(0, "FA", c, s + 1), Packet(1, "A", s + 1, c + 1)]
    return p, request, data


def ip_bytes(pkt, v6=False, sport=CPORT, dport=SPORT, ip_id=1):
    src, dst = (CLIENT6, SERVER6) if v6 else (CLIENT, SERVER)
    if pkt.side == 1:
        src, dst, sport, dport = dst, src, dport, sport
    tcp = TCP(sport=sport, dport=dport, flags=pkt.flags, seq=pkt.seq, ack=pkt.ack, window=65535)
    if v6:
        return raw(IPv6(src=src, dst=dst) / tcp / pkt.payload)
    return raw(IP(src=src, dst=dst, id=ip_id) / tcp / pkt.payload)


def ethernet(payload, v6=False, vlans=()):
    head = bytes.fromhex("020000000001020000000002")
    for tpid, vid in vlans:
        head += struct.pack(">HH", tpid, vid)
    return head + struct.pack(">H", 0x86DD if v6 else 0x0800) + payload


def sll2(payload, v6=False):
    # protocol, reserved, interface index, ARPHRD, packet type, address length, address
    return struct.pack(">HHIHBB8s", 0x86DD if v6 else 0x0800, 0, 1, 1, 0, 6, b"\x02\0\0\0\0\x02") + payload


def null(payload):
    return struct.pack("<I", 2) + payload  # AF_INET, in the capturing host's (little-endian) order


# ---- trace files


def pcap_file(frames, linktype=1, nano=False, big=False, snaplen=65535):
    e = ">" if big else "<"
    data = struct.pack(e + "IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, snaplen, linktype)
    for i, (frame, wire) in enumerate(frames):
        sec, frac = T0 + i // 100, (i % 100) * (10_000_000 if nano else 10_000)
        data += struct.pack(e + "IIII", sec, frac, len(frame), wire) + frame
    return data


def pcapng_file(frames, linktype=1):
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    data = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    data += block(1, struct.pack("<HHI", linktype, 0, 65535))
    for i, (frame, wire) in enumerate(frames):
        ts = (T0 + i // 100) * 1_000_000 + (i % 100) * 10_000
        data += block(6, struct.pack("<IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(frame), wire) + frame)
    return data


# ---- the oracle: each direction's stream, by the same rules


def flow_name(side, v6=False, vlans=(), k=0, cport=CPORT):
    def name(addr, port):
        if v6:
            return "%s.%05d" % (addr, port)
        return "%s.%05d" % (".".join("%03d" % int(o) for o in addr.split(".")), port)
    c, s = (CLIENT6, SERVER6) if v6 else (CLIENT, SERVER)
    src, dst = (name(c, cport), name(s, SPORT)) if side == 0 else (name(s, SPORT), name(c, cport))
    flow = "%s-%s" % (src, dst)
    for vlan in vlans:  # every VLAN ID, outer first
        flow += "--%d" % vlan
    if k:
        flow += "c%d" % k
    return flow


fixtures = {}


def write(name, files, directions, summary=None, stderr_has=None):
    """files: {file name: bytes}; directions: {flow: (stream bytes, holes, conflicts)};
    summary: the summary's fields the run must give (for a list, its length);
    stderr_has: what its standard error must hold."""
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    for f, data in files.items():
        open(os.path.join(folder, f), "wb").write(data)
    expect = {}
    for flow, (stream, holes, conflicts) in directions.items():
        open(os.path.join(folder, flow + ".stream"), "wb").write(stream)
        expect[flow] = {"stream": flow + ".stream", "holes": holes, "conflicts": conflicts}
    fixtures[name] = {"traces": sorted(files) if name != "rotated" else ["trace10.pcap", "trace2.pcap"],
                      "directions": expect}
    if summary:
        fixtures[name]["summary"] = summary
    if stderr_has:
        fixtures[name]["stderr_has"] = stderr_has


def simple(name, packets, request, data, encode=None, summary=None, **kw):
    """A trace of `packets` over IPv4 Ethernet unless `encode` says otherwise;
    both directions' streams as given."""
    encode = encode or (lambda p, i: ethernet(ip_bytes(p, ip_id=i)))
    frames = [(f, len(f)) for f in (encode(p, i) for i, p in enumerate(packets))]
    write(name, {name + ".pcap": pcap_file(frames, **kw)},
          {flow_name(0): (request, [], 0), flow_name(1): (data, [], 0)}, summary)


def main():
    os.makedirs(out, exist_ok=True)
    exe, dll = pe("i686-exe-signed.exe"), pe("x86_64-dll-signed.dll")
    big = pe("x86_64-exe-unstripped-signed.exe")

    packets, request, data = conversation(exe)
    simple("clean", packets, request, data)

    # Reordered, duplicated: the same streams.
    p = list(packets)
    p[5], p[6] = p[6], p[5]
    simple("reordered", p, request, data)
    p = list(packets)
    p.insert(7, p[5])
    simple("duplicated", p, request, data)

    # An overlap with other bytes: a forged copy of the second data segment
    # arrives after the first one is held (the segment before it is late).
    p = list(packets)
    forged = Packet(1, "A", p[6].seq, p[6].ack, b"X" * 10 + p[6].payload[10:])
    late = p.pop(5)
    p.insert(6, forged)
    p.insert(7, late)
    frames = [(ethernet(ip_bytes(q, ip_id=i)), 0) for i, q in enumerate(p)]
    frames = [(f, len(f)) for f, _ in frames]
    write("overlap", {"overlap.pcap": pcap_file(frames)},
          {flow_name(0): (request, [], 0),
           flow_name(1): (data, [], sum(1 for a, b in zip(b"X" * 10, p[5].payload[:10]) if a != b))})

    # One segment dropped: a hole, and a partial image.
    p = list(packets)
    dropped = p.pop(6)
    hole_at = (dropped.seq - (0x22222222 + 1)) & 0xFFFFFFFF
    stream = data[:hole_at] + b"\0" * len(dropped.payload) + data[hole_at + len(dropped.payload):]
    frames = [(f, len(f)) for f in (ethernet(ip_bytes(q, ip_id=i)) for i, q in enumerate(p))]
    write("dropped", {"dropped.pcap": pcap_file(frames)},
          {flow_name(0): (request, [], 0), flow_name(1): (stream, [[hole_at, len(dropped.payload)]], 0)})

    # The FINs overtake the last data segment: the stream still ends whole.
    p = list(packets)
    last_data = max(i for i, q in enumerate(p) if q.side == 1 and q.payload)
    p.append(p.pop(last_data))
    simple("fin-overtaken", p, request, data)

    # No SYN: the capture starts with the request.
    simple("no-syn", packets[3:], request, data)
    # A stray SYN with another number in the middle: changes nothing.
    p = list(packets)
    p.insert(6, Packet(0, "S", 0x33333333, 0))
    simple("stray-syn", p, request, data, summary={"stray_syn": 1})
    # An ISN near 2^32: the server's numbers wrap inside the response.
    p, r, d = conversation(exe, sisn=0xFFFFF000)
    simple("isn-wrap", p, r, d)

    # TSO: the IP total length left at zero on the sending host.
    def tso(q, i):
        b = bytearray(ip_bytes(q, ip_id=i))
        if q.payload:
            b[2:4] = b"\0\0"
        return ethernet(bytes(b))
    simple("tso", packets, request, data, encode=tso)
    # Ethernet padding: frames padded beyond the IP length are not stream data.
    simple("padding", packets, request, data,
           encode=lambda q, i: ethernet(ip_bytes(q, ip_id=i)) + b"\xAA" * 30)

    # A snapshot length of 96: every payload is mostly a hole.
    frames, streams = [], {0: bytearray(), 1: bytearray()}
    holes = {0: [], 1: []}
    for i, q in enumerate(packets):
        f = ethernet(ip_bytes(q, ip_id=i))
        kept = f[:96]
        frames.append((kept, len(f)))
        if q.payload:
            head = 14 + 20 + 20
            got = max(0, min(len(q.payload), 96 - head))
            at = len(streams[q.side])
            streams[q.side] += q.payload[:got] + b"\0" * (len(q.payload) - got)
            if got < len(q.payload):
                if holes[q.side] and holes[q.side][-1][0] + holes[q.side][-1][1] == at + got:
                    holes[q.side][-1][1] += len(q.payload) - got
                else:
                    holes[q.side].append([at + got, len(q.payload) - got])
    write("snaplen96", {"snaplen96.pcap": pcap_file(frames, snaplen=96)},
          {flow_name(0): (bytes(streams[0]), holes[0], 0), flow_name(1): (bytes(streams[1]), holes[1], 0)})

    # Link types and formats.
    def frames_of(encode, pk=packets):
        return [(f, len(f)) for f in (encode(q, i) for i, q in enumerate(pk))]
    both = {flow_name(0): (request, [], 0), flow_name(1): (data, [], 0)}
    vlan_flows = {flow_name(0, vlans=[100]): (request, [], 0), flow_name(1, vlans=[100]): (data, [], 0)}
    write("vlan", {"vlan.pcap": pcap_file(frames_of(
        lambda q, i: ethernet(ip_bytes(q, ip_id=i), vlans=[(0x8100, 100)])))}, vlan_flows)
    qinq_flows = {flow_name(0, vlans=[100, 7]): (request, [], 0), flow_name(1, vlans=[100, 7]): (data, [], 0)}
    write("qinq", {"qinq.pcap": pcap_file(frames_of(
        lambda q, i: ethernet(ip_bytes(q, ip_id=i), vlans=[(0x88A8, 100), (0x8100, 7)])))}, qinq_flows)
    write("sll2", {"sll2.pcap": pcap_file(frames_of(lambda q, i: sll2(ip_bytes(q, ip_id=i))), linktype=276)}, both)
    write("raw-ip", {"raw-ip.pcap": pcap_file(frames_of(lambda q, i: ip_bytes(q, ip_id=i)), linktype=101)}, both)
    write("null", {"null.pcap": pcap_file(frames_of(lambda q, i: null(ip_bytes(q, ip_id=i))), linktype=0)}, both)
    eth = frames_of(lambda q, i: ethernet(ip_bytes(q, ip_id=i)))
    write("pcapng", {"pcapng.pcapng": pcapng_file(eth)}, both)
    write("nanosecond", {"nanosecond.pcap": pcap_file(eth, nano=True)}, both)
    write("big-endian", {"big-endian.pcap": pcap_file(eth, big=True)}, both)
    write("gzip", {"gzip.pcap.gz": gzip.compress(pcap_file(eth), mtime=0)}, both)

    # IPv6.
    p6, r6, d6 = conversation(dll)
    write("ipv6", {"ipv6.pcap": pcap_file(frames_of(lambda q, i: ethernet(ip_bytes(q, v6=True), v6=True), p6))},
          {flow_name(0, v6=True): (r6, [], 0), flow_name(1, v6=True): (d6, [], 0)})

    # IPv4 fragments: every data segment of the server in three fragments,
    # the last first.
    frames = []
    for i, q in enumerate(packets):
        datagram = ip_bytes(q, ip_id=1000 + i)
        if q.side == 1 and q.payload:
            body = datagram[20:]
            cuts = [0, 512, 1024, len(body)]
            pieces = []
            for a, b in zip(cuts, cuts[1:]):
                if a >= len(body):
                    break
                more = 0x2000 if b < len(body) else 0
                head = bytearray(datagram[:20])
                head[2:4] = struct.pack(">H", 20 + min(b, len(body)) - a)
                head[6:8] = struct.pack(">H", more | (a // 8))
                pieces.append(bytes(head) + body[a:b])
            for piece in reversed(pieces):
                frames.append((ethernet(piece), len(ethernet(piece))))
        else:
            f = ethernet(datagram)
            frames.append((f, len(f)))
    write("fragments", {"fragments.pcap": pcap_file(frames)}, both)

    # Port reuse: a second download on the same pair after the first ended.
    p2, r2, d2 = conversation(dll, cisn=0x44444444, sisn=0x55555555)
    frames = frames_of(lambda q, i: ethernet(ip_bytes(q, ip_id=i)), packets + p2)
    write("port-reuse", {"port-reuse.pcap": pcap_file(frames)},
          {flow_name(0): (request, [], 0), flow_name(1): (data, [], 0),
           flow_name(0, k=1): (r2, [], 0), flow_name(1, k=1): (d2, [], 0)},
          summary={"connections": 2})

    # Two rotated files, named so a glob puts the later one first; the
    # conversation goes on across them.
    pb, rb, db = conversation(big)
    frames = frames_of(lambda q, i: ethernet(ip_bytes(q, ip_id=i)), pb)
    half = len(frames) // 2
    first = pcap_file(frames[:half])
    second = pcap_file(frames[half:])
    # The second file's times go on from the first's.
    second = bytearray(second)
    pos, i = 24, half
    while pos < len(second):
        struct.pack_into("<II", second, pos, T0 + i // 100, (i % 100) * 10_000)
        pos += 16 + struct.unpack_from("<I", second, pos + 8)[0]
        i += 1
    write("rotated", {"trace2.pcap": first, "trace10.pcap": bytes(second)},
          {flow_name(0): (rb, [], 0), flow_name(1): (db, [], 0)})

    # A trace cut inside a record, and one with a corrupt record.
    # The cut falls in the last record, an ACK: the streams are whole.
    whole = pcap_file(eth)
    write("mid-record", {"mid-record.pcap": whole[:-30]}, both, summary={"mid_record": 1})
    corrupt = bytearray(whole)
    pos = 24
    for _ in range(8):
        pos += 16 + struct.unpack_from("<I", corrupt, pos + 8)[0]
    struct.pack_into("<I", corrupt, pos + 8, 0x7FFFFFFF)  # a captured length past any snapshot length
    # The trace ends at the bad record: the streams of the first eight packets.
    sent = b"".join(q.payload for q in packets[:8] if q.side == 1)
    write("corrupt", {"corrupt.pcap": bytes(corrupt)},
          {flow_name(0): (request, [], 0), flow_name(1): (sent, [], 0)},
          summary={"corrupt": 1}, stderr_has="(the record at byte ")

    json.dump(fixtures, open(os.path.join(out, "expected.json"), "w"), indent=1, sort_keys=True)
    print("wrote %d trace fixtures to %s" % (len(fixtures), out))


if __name__ == "__main__":
    sys.exit(main())
