#!/usr/bin/env python3
"""A zip workspace saved by the program, judged by Python's zipfile.

The program runs as people run it, with its lines on a pipe: it opens an archive that
zipfile made (deflated entries with times of their own), changes what a case changes and
saves. A compression the person set since the archive was opened or last saved is the
method of every entry; with the setting left alone, an entry taken over unchanged keeps
its method and time.
"""
import os
import subprocess
import sys
import tempfile
import zipfile

ENTRIES = {"one.txt": ("hello " * 200, (2020, 1, 2, 3, 4, 6)), "dir/two.txt": ("world " * 200, (2021, 5, 6, 7, 8, 10))}
NAMES = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflated"}


def make(path, method):
    with zipfile.ZipFile(path, "w") as z:
        for name, (text, when) in ENTRIES.items():
            z.writestr(zipfile.ZipInfo(name, when), text, method)


def run(exe, home, lines):
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home}
    done = subprocess.run([exe], input="\n".join(lines) + "\n", capture_output=True, text=True, env=env, timeout=60)
    return done.stdout + done.stderr


def files(path):
    with zipfile.ZipFile(path) as z:
        if z.testzip() is not None:
            raise AssertionError(f"{path}: an entry fails its CRC")
        return {i.filename: (i.compress_type, i.date_time, z.read(i).decode()) for i in z.infolist() if not i.is_dir()}


# what, the method zipfile writes, the lines after the open, then per entry: its method after
# the save and whether it keeps its time.
CASES = [
    ("store set: every entry stored", zipfile.ZIP_DEFLATED,
     ["write /mnt/zip/w/settings/compression store"], zipfile.ZIP_STORED, True),
    ("deflate set on a stored archive: every entry deflated", zipfile.ZIP_STORED,
     ["write /mnt/zip/w/settings/compression deflate"], zipfile.ZIP_DEFLATED, True),
    ("set and set back: still a choice for the whole archive", zipfile.ZIP_DEFLATED,
     ["write /mnt/zip/w/settings/compression store", "write /mnt/zip/w/settings/compression deflate",
      "write /mnt/zip/w/settings/compression store"], zipfile.ZIP_STORED, True),
    ("setting untouched: unchanged entries keep their method and time", zipfile.ZIP_DEFLATED,
     ["write /mnt/zip/w/modified/new.txt fresh"], zipfile.ZIP_DEFLATED, True),
]


def main():
    exe = sys.argv[1]
    failures = []
    for what, made, lines, method, keeps_time in CASES:
        with tempfile.TemporaryDirectory() as work:
            archive = os.path.join(work, "a.zip")
            make(archive, made)
            said = run(exe, work, [f"zip open /mnt/os{archive} /mnt/zip/w", *lines, "/mnt/zip/w/bin/save"])
            if "ZIP saved" not in said:
                failures.append(f"{what}: the save did not say it saved:\n{said}")
                continue
            got = files(archive)
            for name, (text, when) in ENTRIES.items():
                if name not in got:
                    failures.append(f"{what}: {name} is gone")
                    continue
                kind, stamp, content = got[name]
                if kind != method:
                    failures.append(f"{what}: {name} is {NAMES.get(kind, kind)}, not {NAMES[method]}")
                if keeps_time and stamp != when:
                    failures.append(f"{what}: {name} has the time {stamp}, not {when}")
                if content != text:
                    failures.append(f"{what}: {name} reads otherwise")
    # A save of a set compression ends the choice: after it, the next save keeps the methods.
    with tempfile.TemporaryDirectory() as work:
        archive = os.path.join(work, "a.zip")
        make(archive, zipfile.ZIP_DEFLATED)
        said = run(exe, work, [f"zip open /mnt/os{archive} /mnt/zip/w", "write /mnt/zip/w/settings/compression store",
                               "/mnt/zip/w/bin/save", "write /mnt/zip/w/modified/new.txt fresh", "/mnt/zip/w/bin/save",
                               "cat /mnt/zip/w/state"])
        got = files(archive)
        if said.count("ZIP saved") != 2:
            failures.append(f"saved twice: the console said:\n{said}")
        elif {kind for kind, _, _ in got.values()} != {zipfile.ZIP_STORED}:
            failures.append(f"saved twice: the entries are {sorted(NAMES.get(k, k) for k, _, _ in got.values())}")
    # mkzip --store says it for the whole archive; without it an entry keeps its method.
    for flag, method in (("--store", zipfile.ZIP_STORED), ("", zipfile.ZIP_DEFLATED)):
        with tempfile.TemporaryDirectory() as work:
            archive, copy = os.path.join(work, "a.zip"), os.path.join(work, "b.zip")
            make(archive, zipfile.ZIP_DEFLATED)
            said = run(exe, work, [f"zip open /mnt/os{archive} /mnt/zip/w",
                                   f"mkzip /mnt/zip/w/modified /mnt/os{copy} {flag}".rstrip()])
            if not os.path.exists(copy):
                failures.append(f"mkzip {flag}: no archive made:\n{said}")
                continue
            kinds = {kind for kind, _, _ in files(copy).values()}
            if kinds != {method}:
                failures.append(f"mkzip {flag}: the entries are {sorted(NAMES.get(k, k) for k in kinds)}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES) + 3 - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
