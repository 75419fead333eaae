#!/usr/bin/python3
"""Writes tests/fixtures/expected.tsv: for every fixture, what carving it
must give, worked out with pefile, not with borvane.

The rule: the first "MZ"; the first "PE" after it must start at e_lfanew;
the length is SizeOfHeaders + the SizeOfRawData of every section + the size
of the certificate table (data directory 4), modulo 2^32. A length past the
end of the capture is cut there.

    fixture-expected.py FIXTURES_DIR NOTES.tsv
"""
import hashlib
import os
import struct
import sys

import pefile

root = sys.argv[1]
notes = {}
for line in open(sys.argv[2]):
    if line.strip() and not line.startswith("#"):
        name, note = line.rstrip("\n").split("\t", 1)
        notes[name] = note


def sha(data):
    return hashlib.sha256(data).hexdigest()


def measure(image):
    pe = pefile.PE(data=image, fast_load=True)
    fh, opt = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    security = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
    cert = opt.DATA_DIRECTORY[security] if len(opt.DATA_DIRECTORY) > security else None
    length = opt.SizeOfHeaders + (cert.Size if cert else 0)
    length += sum(s.SizeOfRawData for s in pe.sections)
    why = []
    end_of_sections = max([s.PointerToRawData + s.SizeOfRawData for s in pe.sections] + [opt.SizeOfHeaders])
    if fh.PointerToSymbolTable >= end_of_sections:
        why.append("COFF symbol table after the sections")
    if cert and cert.VirtualAddress > end_of_sections:
        why.append("certificate table placed after other data, so the image ends before it does")
    cert_end = cert.VirtualAddress + cert.Size if cert and cert.Size else 0
    if len(image) > max(end_of_sections, cert_end) and fh.PointerToSymbolTable < end_of_sections:
        why.append("data appended after the image")
    kind = "PE32+" if opt.Magic == 0x20B else "PE32"
    return length % (1 << 32), kind, why


rows = []
for folder in ("pe", "captures"):
    for name in sorted(os.listdir(os.path.join(root, folder))):
        rel = folder + "/" + name
        data = open(os.path.join(root, rel), "rb").read()
        m = data.find(b"MZ")
        accepted = False
        if m >= 0:
            lfanew = struct.unpack("<I", (data[m + 60 : m + 64] + b"\0" * 4)[:4])[0]
            accepted = data.find(b"PE", m) - m == lfanew and data.find(b"PE", m) >= 0
        if not accepted:
            rows.append([rel, "no", "", "", "", "", "", "", "", "", "", notes.get(rel, "no acceptable image")])
            continue
        length, kind, why = measure(data[m:])
        end = m + min(length, len(data) - m)
        pe, pre, post = data[m:end], data[:m], data[end:]
        note = [notes[rel]] if rel in notes else []
        if folder == "pe" and length != len(data):
            note.append("length %d, file %d bytes: %s" % (length, len(data), "; ".join(why) or "see the headers"))
        rows.append([rel, "yes", kind, str(m), str(length), str(len(pe)), sha(pe), str(len(pre)), sha(pre),
                     str(len(post)), sha(post), "; ".join(note)])

with open(os.path.join(root, "expected.tsv"), "w") as out:
    out.write("# fixture\taccepted\tkind\tmz_offset\tlength\tpe_size\tpe_sha256\tpre_size\tpre_sha256"
              "\tpost_size\tpost_sha256\tnote\n")
    for row in rows:
        out.write("\t".join(row) + "\n")
print("%d fixtures" % len(rows))
