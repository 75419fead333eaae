#!/usr/bin/env python3
"""Writes the payload of the one TCP conversation in a pcap file, both
directions in the order they were captured, each segment once.

    pcap-merge.py CAPTURE.pcap OUTPUT
"""
import struct
import sys


def packets(path):
    data = open(path, "rb").read()
    magic = struct.unpack_from("<I", data, 0)[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack_from(endian + "I", data, 20)[0]
    pos = 24
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack_from(endian + "IIII", data, pos)
        yield linktype, data[pos + 16 : pos + 16 + incl]
        pos += 16 + incl


def tcp_payload(linktype, frame):
    if linktype == 1:  # Ethernet
        if struct.unpack_from(">H", frame, 12)[0] != 0x0800:
            return None
        ip = frame[14:]
    elif linktype == 113:  # Linux cooked capture
        ip = frame[16:]
    elif linktype == 0:  # BSD loopback
        ip = frame[4:]
    else:
        raise SystemExit("unsupported link type %d" % linktype)
    if ip[0] >> 4 != 4 or ip[9] != 6:
        return None
    ihl = (ip[0] & 15) * 4
    total = struct.unpack_from(">H", ip, 2)[0]
    tcp = ip[ihl:total]
    sport, dport, seq = struct.unpack_from(">HHI", tcp, 0)
    offset = (tcp[12] >> 4) * 4
    return (sport, dport), seq, tcp[offset:]


out = bytearray()
next_seq = {}
for linktype, frame in packets(sys.argv[1]):
    parsed = tcp_payload(linktype, frame)
    if not parsed or not parsed[2]:
        continue
    direction, seq, payload = parsed
    expected = next_seq.get(direction, seq)
    skip = (expected - seq) & 0xFFFFFFFF
    if skip >= len(payload) or skip > 0x7FFFFFFF:  # a retransmission, or out of order
        continue
    out += payload[skip:]
    next_seq[direction] = (seq + len(payload)) & 0xFFFFFFFF
open(sys.argv[2], "wb").write(out)
