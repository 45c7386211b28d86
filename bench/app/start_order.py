#!/usr/bin/env python3
"""Writes app/start.order: the functions of the program's own libraries that a start runs.

The link puts them together at the front of each library's text (app/CMakeLists.txt), so a
start maps the few pages that hold them and not most of the library. The list comes from
callgrind, which sees every function that runs: once for the window's start on an X server
of the script's own (Xvfb), until the program has been all but idle for two seconds, and once for
the terminal front end reading `help` from a pipe. Run it after a change that moves much of
the start (a new component, a new step before the first paint); a stale list only costs
part of the gain.

    bench/app/start_order.py [--build build] [--output app/start.order]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

LIBRARIES = ("libtavrin_program.so", "libtavrin_widgets.so", "libtavrin_graphs.so")
IDLE_SECONDS = 2.0
# The share of a core under which the window counts as idle.
IDLE_SHARE = 0.05
BOUND_SECONDS = 180.0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def start_xvfb():
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        got = os.read(read, 16)
        if not got:
            break
        number += got
    os.close(read)
    if not number.endswith(b"\n"):
        server.kill()
        sys.exit("start_order: Xvfb did not start within 20 s")
    return server, ":" + number.decode().strip()


def callgrind(program, out_dir, env, stdin=None):
    words = ["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no", "--compress-pos=no",
             f"--callgrind-out-file={out_dir}/callgrind.%p", program]
    process = subprocess.Popen(words, env=env, stdin=subprocess.PIPE if stdin is not None else None,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if stdin is not None:
        process.communicate(stdin, timeout=BOUND_SECONDS)
        return
    # The window runs until it is stopped: once it has used next to no CPU for a while (its
    # timers still tick) it has shown and settled. The profile is written as callgrind ends on
    # the signal.
    hertz = os.sysconf("SC_CLK_TCK")
    deadline = time.monotonic() + BOUND_SECONDS
    samples = []
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = time.monotonic()
        samples.append((now, cpu_ticks(process.pid)))
        # From the last sample at least IDLE_SECONDS old to now.
        while len(samples) > 1 and now - samples[1][0] >= IDLE_SECONDS:
            samples.pop(0)
        spent = (samples[-1][1] - samples[0][1]) / hertz
        if now - samples[0][0] >= IDLE_SECONDS and spent < IDLE_SECONDS * IDLE_SHARE:
            break
    else:
        process.kill()
        sys.exit("start_order: the window did not settle within %d s" % BOUND_SECONDS)
    process.terminate()
    process.wait(timeout=60)


def functions(out_dir):
    names = set()
    for file_name in os.listdir(out_dir):
        if not file_name.startswith("callgrind."):
            continue
        ours = False
        with open(os.path.join(out_dir, file_name), errors="replace") as profile:
            for line in profile:
                if line.startswith("ob="):
                    ours = line.rstrip().endswith(LIBRARIES)
                elif ours and line.startswith("fn="):
                    name = line[3:].strip()
                    # A function callgrind saw without a symbol (a PLT stub) has only its address.
                    if not name.startswith("0x"):
                        names.add(name)
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--output", default=os.path.join(root, "app", "start.order"))
    args = parser.parse_args()
    program = os.path.join(args.build, "app", "tavrin-console")
    for tool in ("valgrind", "Xvfb"):
        if shutil.which(tool) is None:
            sys.exit(f"start_order: {tool} is not installed")
    with tempfile.TemporaryDirectory(prefix="tavrin-start-order-") as place:
        out_dir = os.path.join(place, "profiles")
        os.makedirs(out_dir)
        env = {key: value for key, value in os.environ.items() if not key.startswith(("LD_", "QT_"))}
        env.update(HOME=place, XDG_CONFIG_HOME=os.path.join(place, "config"))
        server, display = start_xvfb()
        try:
            callgrind(program, out_dir, dict(env, DISPLAY=display, QT_QPA_PLATFORM="xcb"))
            # Once more, now that the first start has written its settings.
            callgrind(program, out_dir, dict(env, DISPLAY=display, QT_QPA_PLATFORM="xcb"))
        finally:
            server.terminate()
            server.wait()
        callgrind(program, out_dir, env, stdin=b"help\n")
        names = sorted(functions(out_dir))
    if not names:
        sys.exit("start_order: callgrind saw none of the program's functions")
    with open(args.output, "w") as order:
        order.write("# The functions of the program's libraries that a start runs, placed together by the link.\n")
        order.write("# Written by bench/app/start_order.py; run it again rather than edit this.\n")
        for name in names:
            order.write(name + "\n")
    print(f"{len(names)} functions in {args.output}")


if __name__ == "__main__":
    main()
