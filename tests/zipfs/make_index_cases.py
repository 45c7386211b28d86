#!/usr/bin/env python3
"""Builds the archives whose index the open reads from the central directory and by
walking the headers, so the two can be compared: make_index_cases.py <folder> writes
<folder>/<name>.zip for every case. Real tools (Python's zipfile, Info-ZIP zip) and their
archives edited by hand where a tool would never write what is tested."""

import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

STORED = zipfile.ZIP_STORED
DEFLATED = zipfile.ZIP_DEFLATED


def info(name, date_time=(2021, 6, 15, 10, 20, 30), system=3, attributes=0o100644 << 16, extra=b"",
         flags=0, method=STORED):
    i = zipfile.ZipInfo(name, date_time)
    i.create_system = system
    i.external_attr = attributes
    i.extra = extra
    i.flag_bits |= flags
    i.compress_type = method
    return i


def write(path, entries):
    """entries: (ZipInfo, bytes)."""
    with zipfile.ZipFile(path, "w") as z:
        for i, data in entries:
            z.writestr(i, data)


def field(kind, data):
    return struct.pack("<HH", kind, len(data)) + data


def unicode_path(stored_name, utf8_name, crc=None):
    crc = zlib.crc32(stored_name) if crc is None else crc
    return field(0x7075, b"\x01" + struct.pack("<I", crc) + utf8_name.encode())


# The central directory of an archive: its records' byte ranges and the end records.
def directory(blob):
    end = blob.rfind(b"PK\x05\x06")
    count, size, start = struct.unpack_from("<HII", blob, end + 10)
    records, at = [], start
    for _ in range(count):
        n, e, c = struct.unpack_from("<HHH", blob, at + 28)
        records.append(bytes(blob[at:at + 46 + n + e + c]))
        at += 46 + n + e + c
    return start, end, records


def rewrite_directory(path, change):
    """Writes the central directory again with change(records) in its place."""
    with open(path, "rb") as f:
        blob = bytearray(f.read())
    start, end, records = directory(blob)
    records = change(records)
    tail = bytearray(blob[end:])
    body = b"".join(records)
    struct.pack_into("<HHII", tail, 8, len(records), len(records), len(body), start)
    with open(path, "wb") as f:
        f.write(bytes(blob[:start]) + body + bytes(tail))


def patch(path, fn):
    with open(path, "rb") as f:
        blob = bytearray(f.read())
    fn(blob)
    with open(path, "wb") as f:
        f.write(blob)


def set_central(record, offset, fmt, value):
    record = bytearray(record)
    struct.pack_into(fmt, record, offset, value)
    return bytes(record)


def names_in(path):
    return [i.filename for i in zipfile.ZipFile(path).infolist()]


def info_zip(path, args, files, inputs=None):
    """Info-ZIP zip in a scratch folder of files ({name: bytes, ('link', target) or None for a folder})."""
    with tempfile.TemporaryDirectory() as work:
        for name, data in files.items():
            target = os.path.join(work, name)
            if data is None:
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(data, tuple):
                os.symlink(data[1], target)
            else:
                with open(target, "wb") as f:
                    f.write(data)
                os.utime(target, (1600000000, 1600000000))
        if os.path.exists(path):
            os.remove(path)
        env = dict(os.environ, LC_ALL="C.UTF-8")
        subprocess.run(["zip", "-q", *args, os.path.abspath(path), *(inputs or files.keys())], cwd=work, check=True,
                       env=env)


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so it writes data descriptors."""

    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, b):
        self.sink.write(b)
        return len(b)


def descriptors(path):
    with open(path, "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", DEFLATED) as z:
            for name, data in [("one.txt", b"first " * 30), ("dir/two.txt", b"second"), ("empty", b"")]:
                with z.open(name, "w") as w:
                    w.write(data)


def forced_zip64(path):
    with zipfile.ZipFile(path, "w", DEFLATED) as z:
        for name, data in [("big.bin", bytes(range(256)) * 40), ("small.txt", b"small")]:
            with z.open(name, "w", force_zip64=True) as w:
                w.write(data)


def times(path):
    """DOS times a tool may write, sane and not: past the hour's end, invalid days and months."""
    stamps = [(1980, 1, 1, 0, 0, 0), (2021, 3, 28, 1, 59, 58), (2021, 3, 28, 2, 30, 0), (2021, 3, 28, 3, 0, 0),
              (2021, 10, 31, 2, 30, 0), (2021, 10, 31, 3, 30, 0), (2021, 7, 1, 12, 63, 62), (2021, 7, 1, 23, 59, 62),
              (2021, 0, 0, 10, 0, 0), (2021, 13, 31, 10, 0, 0), (2021, 2, 31, 31, 0, 0), (2107, 12, 31, 23, 59, 58),
              (2021, 6, 15, 10, 20, 30), (2021, 6, 15, 10, 21, 30)]
    entries = [(info("t%02d" % k, stamp), b"x") for k, stamp in enumerate(stamps)]
    # The extended timestamp and the old Unix field override the DOS time; a time field
    # without its mtime bit, or cut short, does not.
    entries += [
        (info("ut", extra=field(0x5455, b"\x01" + struct.pack("<I", 1234567890))), b"u"),
        (info("ut_high", extra=field(0x5455, b"\x01" + struct.pack("<I", 0xF0000000))), b"u"),
        (info("ut_no_mtime", extra=field(0x5455, b"\x02" + struct.pack("<I", 1234567890))), b"u"),
        (info("ut_short", extra=field(0x5455, b"\x01\x01\x02")), b"u"),
        (info("ux", extra=field(0x5855, struct.pack("<II", 1000000000, 1100000000))), b"u"),
        (info("ux_short", extra=field(0x5855, struct.pack("<I", 1000000000))), b"u"),
        (info("ut_then_ux", extra=field(0x5455, b"\x01" + struct.pack("<I", 5)) +
              field(0x5855, struct.pack("<II", 1, 7))), b"u"),
        (info("unknown_extra", extra=field(0xcafe, b"whatever") + field(0x000a, bytes(32))), b"u"),
        (info("trailing_zeros", extra=field(0x5455, b"\x01" + struct.pack("<I", 77)) + b"\0\0"), b"u"),
    ]
    write(path, entries)


def kinds(path):
    """What the library makes of systems, modes and DOS attributes."""
    write(path, [
        (info("unix_file", attributes=0o100644 << 16), b"f"),
        (info("unix_dir_no_slash", attributes=0o040755 << 16), b""),
        (info("unix_mode_zero", attributes=0), b"z"),
        (info("unix_dir_zero/", attributes=0), b""),
        (info("unix_fifo", attributes=0o010644 << 16), b"p"),
        (info("unix_char_device", attributes=0o020644 << 16), b""),
        (info("unix_socket", attributes=0o140644 << 16), b""),
        (info("unix_odd_type", attributes=0o070644 << 16), b""),
        (info("unix_file_slash/", attributes=0o100644 << 16), b""),
        (info("dos_file", system=0, attributes=0x20), b"d"),
        (info("dos_dir_attribute", system=0, attributes=0x10), b""),
        (info("dos_read_only", system=0, attributes=0x01), b"r"),
        (info("dos_dir/", system=0, attributes=0), b""),
        (info("ntfs_file", system=11, attributes=0o040755 << 16), b"n"),
        (info("mac_dir/", system=19, attributes=0o100644 << 16), b""),
        (info("vfat_file", system=14, attributes=0x10), b"v"),
        (info("inside/deep/file", attributes=0o100644 << 16), b"deep"),
        (info("inside/", attributes=0o040755 << 16), b""),
        (info("link_to_file", attributes=0o120777 << 16), b"unix_file"),
        (info("link_with_slash/", attributes=0o120777 << 16), b""),
        (info("method_bzip2", method=zipfile.ZIP_BZIP2), b"bz" * 20),
        (info("method_lzma", method=zipfile.ZIP_LZMA), b"lz" * 20),
    ])

    # zipfile gives a mode to entries without one; a bare mode of 0 is made by hand.
    def no_mode(records):
        return [set_central(r, 38, "<I", 0) if r[46:].startswith((b"unix_mode_zero", b"unix_dir_zero/")) else r
                for r in records]
    rewrite_directory(path, no_mode)


def names(path):
    """Names as tools store them: UTF-8 flagged, raw UTF-8 or code page 437 without the
    flag, the Info-ZIP Unicode path, unsafe ones."""
    write(path, [
        (info("plain.txt"), b"a"),
        (info("flagged-žluťoučký.txt"), b"b"),  # zipfile sets the UTF-8 flag
        (info("cp437-\x80\x81.txt".encode("latin-1").decode("cp437")), b"c"),
        (info("unicode-crc-ok", extra=unicode_path(b"unicode-crc-ok", "přes-pole.txt")), b"d"),
        (info("unicode-crc-bad", extra=unicode_path(b"something else", "ignored.txt")), b"e"),
        (info("unicode-dir/", extra=unicode_path(b"unicode-dir/", "složka")), b""),
        (info("d/../up"), b"f"),
        (info("ok/./dot"), b"g"),
        (info("tab\there"), b"h"),
        (info("Ç/É.txt"), b"i"),
    ])


def raw_names(path):
    """Names of bytes without the UTF-8 flag: valid UTF-8, code page 437, and CESU-8."""
    placeholders = {"AAAAAA.txt": "žluť.txt".encode(), "BBB.txt": b"\x80\x9a\xe1.txt",
                    "CCCCCC.txt": b"\xed\xa0\x80\xed\xb0\x80.txt"}
    write(path, [(info(name), name.encode()) for name in placeholders])

    def swap(blob):
        data = bytes(blob)
        for placeholder, name in placeholders.items():
            data = data.replace(placeholder.encode(), name)
        blob[:] = data
    patch(path, swap)


def flagged_invalid(path):
    """A name flagged UTF-8 whose bytes are not."""
    write(path, [(info("good.txt"), b"g"), (info("badX.txt"), b"b")])

    def spoil(blob):
        blob[:] = bytes(blob).replace(b"badX", b"bad\xff")
        for at in (bytes(blob).find(b"PK\x03\x04", 30), bytes(blob).rfind(b"PK\x01\x02")):
            flags_at = at + (6 if blob[at + 2] == 3 else 8)
            struct.pack_into("<H", blob, flags_at, struct.unpack_from("<H", blob, flags_at)[0] | 0x800)
    patch(path, spoil)


def reordered(path):
    """The directory lists the entries in another order than their headers lie in."""
    write(path, [(info("n%d" % k), b"entry %d" % k) for k in range(6)] + [(info("sub/"), b""),
                                                                          (info("sub/x"), b"x")])
    rewrite_directory(path, lambda r: [r[k] for k in (3, 0, 5, 7, 1, 6, 4, 2)])


def repeated_offset(path):
    """Two records naming one local header, told apart by their mode: the library keeps
    the first it meets."""
    write(path, [(info("a"), b"a"), (info("b"), b"b"), (info("c"), b"c")])

    def twice(records):
        as_folder = set_central(records[0], 38, "<I", 0o040755 << 16)
        return [records[1], as_folder, records[0], records[2]]
    rewrite_directory(path, twice)


def count_off(path, delta):
    write(path, [(info("a"), b"a"), (info("b"), b"b")])

    def recount(blob):
        end = bytes(blob).rfind(b"PK\x05\x06")
        count = struct.unpack_from("<H", blob, end + 10)[0] + delta
        struct.pack_into("<HH", blob, end + 8, count, count)
    patch(path, recount)


def truncated_directory(path):
    write(path, [(info("a"), b"a"), (info("b"), b"b")])

    def shorten(blob):
        end = bytes(blob).rfind(b"PK\x05\x06")
        size = struct.unpack_from("<I", blob, end + 12)[0]
        struct.pack_into("<I", blob, end + 12, size - 10)
    patch(path, shorten)


def mismatched_local(path):
    """Local headers that say otherwise than the directory: another name, another time."""
    write(path, [(info("same"), b"s"), (info("localname"), b"l")])

    def rename(blob):
        at = bytes(blob).find(b"localname")
        blob[at:at + 9] = b"LOCALNAME"
    patch(path, rename)


def encrypted_later(path):
    write(path, [(info("a"), b"a"), (info("b", flags=0x1), b"b"), (info("a"), b"again")])


def dos_attributes_with_slash(path):
    write(path, [(info("x", system=0, attributes=0x10), b""), (info("x/y"), b"y")])


def unicode_edges(path):
    write(path, [
        (info("two-fields", extra=unicode_path(b"two-fields", "one") + unicode_path(b"one", "two")), b"t"),
        (info("empty-path", extra=unicode_path(b"empty-path", "")), b"e"),
        (info("attributes-extra", extra=field(0x6c78, b"\x04" + struct.pack("<I", 0o040755 << 16))), b"a"),
    ])


def backslash(path):
    write(path, [(info("win\\path.txt", system=0, attributes=0x20), b"w"), (info("unix\\name", system=3), b"u")])


def info_zip_tree(path):
    info_zip(path, ["-r", "-y"], {"top/": None, "top/a.txt": b"alpha " * 100, "top/sub/b.bin": bytes(range(256)),
                                  "top/žluť.txt": b"utf8 name", "top/link": ("link", "a.txt"),
                                  "top/empty/": None, "top/sub/c": b""}, inputs=["top"])


def info_zip_zip64(path):
    info_zip(path, ["-fz"], {"data.bin": bytes(range(256)) * 300, "small.txt": b"small"})


def info_zip_stream(path):
    with open(path, "wb") as out:
        subprocess.run(["zip", "-q", "-", "-"], input=b"streamed " * 50, stdout=out, check=True)


CASES = {
    "times": times,
    "kinds": kinds,
    "names": names,
    "raw_names": raw_names,
    "flagged_invalid": flagged_invalid,
    "descriptors": descriptors,
    "forced_zip64": forced_zip64,
    "reordered": reordered,
    "repeated_offset": repeated_offset,
    "count_high": lambda p: count_off(p, 1),
    "count_low": lambda p: count_off(p, -1),
    "truncated_directory": truncated_directory,
    "mismatched_local": mismatched_local,
    "encrypted_later": encrypted_later,
    "dos_attributes_with_slash": dos_attributes_with_slash,
    "unicode_edges": unicode_edges,
    "backslash": backslash,
    "info_zip_tree": info_zip_tree,
    "info_zip_zip64": info_zip_zip64,
    "info_zip_stream": info_zip_stream,
}


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name in sys.argv[2:] or sorted(CASES):
        target = os.path.join(folder, name + ".zip")
        partial = target + ".part"
        CASES[name](partial)
        os.replace(partial, target)


if __name__ == "__main__":
    main()
