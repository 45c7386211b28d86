#!/usr/bin/env python3
"""Builds the zip archives the zipfs tests open, at test time, with Python's zipfile
and Info-ZIP zip: make_fixtures.py <folder> [<name> ...] (every fixture when no name
is given). Each archive is <folder>/<name>.zip."""

import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

STORED = zipfile.ZIP_STORED
DEFLATED = zipfile.ZIP_DEFLATED


def write(path, entries, method=STORED):
    """entries: (name, bytes) for files, (name ending in "/", None) for directories."""
    # Built in memory and written once: zipfile seeks back over every entry it writes.
    blob = io.BytesIO()
    with zipfile.ZipFile(blob, "w", method) as z:
        for name, data in entries:
            if data is None:
                z.writestr(zipfile.ZipInfo(name), b"")
            elif isinstance(data, tuple):
                data, own_method = data
                z.writestr(name, data, compress_type=own_method)
            else:
                z.writestr(name, data)
    with open(path, "wb") as f:
        f.write(blob.getbuffer())


def headers(blob):
    """Offsets of every local (PK\\3\\4) and central (PK\\1\\2) header."""
    local, central = [], []
    at = 0
    while True:
        at = blob.find(b"PK", at)
        if at < 0:
            return local, central
        if blob[at:at + 4] == b"PK\x03\x04":
            local.append(at)
        elif blob[at:at + 4] == b"PK\x01\x02":
            central.append(at)
        at += 2


def patch(path, fn):
    with open(path, "rb") as f:
        blob = bytearray(f.read())
    fn(blob)
    with open(path, "wb") as f:
        f.write(blob)


def set_flag_bits(blob, bits):
    local, central = headers(bytes(blob))
    for at in local:
        flags = struct.unpack_from("<H", blob, at + 6)[0]
        struct.pack_into("<H", blob, at + 6, flags | bits)
    for at in central:
        flags = struct.unpack_from("<H", blob, at + 8)[0]
        struct.pack_into("<H", blob, at + 8, flags | bits)


def set_uncompressed_size(blob, size):
    local, central = headers(bytes(blob))
    for at in local:
        struct.pack_into("<I", blob, at + 22, size)
    for at in central:
        struct.pack_into("<I", blob, at + 24, size)


def replace_name_byte(blob, old, new):
    """Replaces the first byte of every stored name (local and central) equal to old."""
    local, central = headers(bytes(blob))
    for at in local:
        if blob[at + 30] == old:
            blob[at + 30] = new
    for at in central:
        if blob[at + 46] == old:
            blob[at + 46] = new


def info_zip(path, args, files):
    """Runs Info-ZIP zip in a scratch folder holding files ({name: bytes or ('link', target)})."""
    with tempfile.TemporaryDirectory() as work:
        for name, data in files.items():
            target = os.path.join(work, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(data, tuple):
                os.symlink(data[1], target)
            else:
                with open(target, "wb") as f:
                    f.write(data)
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["zip", "-q", *args, os.path.abspath(path), *files.keys()], cwd=work, check=True)


def deep(levels):
    return "/".join(f"d{i}" for i in range(levels))


def pattern(n):
    cycle = bytes((i * 131 + 7) & 0xFF for i in range(251))
    return (cycle * (n // 251 + 1))[:n]


FIXTURES = {
    "stored": lambda p: write(p, [("a.txt", b"hello"), ("dir/", None), ("dir/b.txt", b"inside b")]),
    "deflated": lambda p: write(p, [("a.txt", b"hello " * 50), ("dir/b.txt", b"inside b " * 40)], DEFLATED),
    "mixed": lambda p: write(p, [("s.txt", (b"stored bytes", STORED)), ("d.txt", (b"deflated " * 30, DEFLATED))]),
    "empty": lambda p: write(p, [("empty.txt", b""), ("void/", None)]),
    "only_dirs": lambda p: write(p, [("x/", None), ("x/y/", None)]),
    "implied": lambda p: write(p, [("top/mid/leaf.txt", b"leaf")]),
    "unsafe": lambda p: write(p, [
        ("/abs.txt", b"1"), ("../up.txt", b"2"), ("a/../b.txt", b"3"), ("./dot.txt", b"4"),
        ("two//slashes.txt", b"5"), ("c:colon.txt", b"6"), ("..\\back.txt", b"7"), ("tab\tname.txt", b"8"),
        ("n" * 256, b"9"), (deep(129) + "/f", b"10"), ("del\x7fname.txt", b"11"), ("ok.txt", b"fine"),
    ]),
    "backslash": lambda p: write(p, [("a\\b.txt", b"slash")]),
    "name255": lambda p: write(p, [("n" * 255, b"long")]),
    "deep128": lambda p: write(p, [(deep(127) + "/f", b"deep")]),
    "dup": lambda p: write(p, [("a", b"1"), ("a", b"2")]),
    "dir_then_file": lambda p: write(p, [("a/", None), ("a", b"x")]),
    "file_then_below": lambda p: write(p, [("a", b"x"), ("a/b", b"y")]),
    "file_then_dir": lambda p: write(p, [("a", b"x"), ("a/", None)]),
    "repeated_dir": lambda p: write(p, [("a/", None), ("a/", None), ("a/f", b"x")]),
    "three": lambda p: write(p, [("one", b"1"), ("two", b"2"), ("../three", b"3")]),
    "two": lambda p: write(p, [("one", b"1"), ("two", b"2")]),
    "symlink": lambda p: symlink_by_attributes(p),
    "encrypted_bit": lambda p: (write(p, [("secret.txt", b"plain")]), patch(p, lambda b: set_flag_bits(b, 1))),
    "encrypted_infozip": lambda p: info_zip(p, ["-P", "secret"], {"secret.txt": b"hidden text"}),
    "symlink_infozip": lambda p: info_zip(p, ["-y"], {"real.txt": b"real", "link.txt": ("link", "real.txt")}),
    "zip64_infozip": lambda p: info_zip(p, ["-fz"], {"big/data.bin": pattern(70000), "small.txt": b"small"}),
    "flipped": lambda p: (write(p, [("good.txt", b"good"), ("bad.txt", b"0123456789")]),
                          patch(p, lambda b: flip_stored_byte(b, b"0123456789"))),
    "size_large": lambda p: (write(p, [("f.bin", b"z" * 1000)], DEFLATED),
                             patch(p, lambda b: set_uncompressed_size(b, 2000))),
    "size_small": lambda p: (write(p, [("f.bin", b"z" * 1000)], DEFLATED),
                             patch(p, lambda b: set_uncompressed_size(b, 10))),
    "zeros64m": lambda p: write(p, [("zeros.bin", bytes(64 << 20))], DEFLATED),
    "zeros64m_less1": lambda p: write(p, [("zeros.bin", bytes((64 << 20) - 1))], DEFLATED),
    "nine_mib": lambda p: write(p, [("nine.bin", pattern(9 << 20)), ("eight.bin", pattern(8 << 20))]),
    "cp437": lambda p: (write(p, [("X.txt", b"cp437")]), patch(p, lambda b: replace_name_byte(b, ord("X"), 0x80))),
    "utf8": lambda p: write(p, [("žluťoučký.txt", b"kun")]),
    # More entries than 16 bits count, so the end records are zip64 ones.
    "many": lambda p: write(p, [("f%06d" % i, (b"entry %d\n" % i, DEFLATED if i % 3 else STORED))
                                for i in range(70000)]),
    # Files of nested folders in a scrambled order, names that share prefixes and sort
    # around "/" and ".", and folder entries after the files inside them.
    "scrambled": lambda p: write(p, scrambled()),
    # A program in front: appended by zipfile, whose offsets count from the file's start...
    "self_extracting": lambda p: appended(p, b"#!/bin/sh\necho not a zip\n", [("a.txt", b"first"), ("b.txt", b"second")]),
    # ...and pasted in front of a finished archive, whose offsets are then all short.
    "prefixed": lambda p: prefixed(p, b"PREFIX" * 100, [("a.txt", b"first"), ("b.txt", (b"second " * 20, DEFLATED))]),
}


def scrambled():
    import random
    names = set()
    for i in range(3000):
        depth = i % 4
        folders = ["d%d" % (i * 7 % 5), "d%d-x" % (i % 3), "d%d.y" % (i % 2)][:depth]
        names.add("/".join(folders + ["f%d%s" % (i % 97, ["", ".txt", "-1", "0"][i % 4])]))
    # Files beside the top folders whose names sort before and after "d1/" as whole paths.
    names.update("d%d%s" % (k, suffix) for k in range(5) for suffix in ["-x", ".y", "0"])
    entries = [(name, (name.encode() * 2, DEFLATED if len(name) % 2 else STORED)) for name in sorted(names)]
    random.Random(5).shuffle(entries)
    folders = {name.rsplit("/", 1)[0] + "/" for name, _ in entries if "/" in name}
    return entries + [(folder, None) for folder in sorted(folders)]


def appended(path, prefix, entries):
    with open(path, "wb") as f:
        f.write(prefix)
    with zipfile.ZipFile(path, "a") as z:
        for name, data in entries:
            z.writestr(name, data)


def prefixed(path, prefix, entries):
    write(path, entries)
    with open(path, "rb") as f:
        blob = f.read()
    with open(path, "wb") as f:
        f.write(prefix + blob)


def symlink_by_attributes(path):
    info = zipfile.ZipInfo("link")
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(info, "target")
        z.writestr("target", b"the target")


def flip_stored_byte(blob, payload):
    at = bytes(blob).find(payload)
    blob[at] ^= 0x01


def main():
    folder = sys.argv[1]
    names = sys.argv[2:] or sorted(FIXTURES)
    os.makedirs(folder, exist_ok=True)
    for name in names:
        target = os.path.join(folder, name + ".zip")
        partial = target + ".part"
        FIXTURES[name](partial)
        os.replace(partial, target)


if __name__ == "__main__":
    main()
