#!/usr/bin/env python3
"""Every example command line a help page under /doc shows runs as shown.

Starts the program with a simulator and a link to it, so that /dev/current and a link
exist, reads every page under /doc (the agents' manuals under /doc/mcp excepted), takes
each indented example line whose first word is a command, puts the session's own link
and device in for <link>, <device> and <gid>, and runs it as a command line in the
same session. An example fails when its command is unknown, when the line falls into
Lua, or when it names link or device 0, which no run ever gives (ids come from a
counter). What an example does to its arguments is its own business: a cp of a file
the simulator does not have may fail, so long as cp ran.
"""
import re
import socket
import subprocess
import sys
import tempfile

# Commands and addresses that arrive with the window, named by pages already.
LATER = set()
# Examples that follow until Ctrl+C, as their page says.
ENDLESS = {"logs -f"}

WORD = re.compile(r"^[a-z][a-z0-9-]*$")
ADDRESS = re.compile(r"^/[\w.@:+-]+(?:/[\w.@:+-]+)*/bin/[\w.-]+$")
NEVER_GIVEN = re.compile(r"/(?:live|dev)/0(?:[/\s]|$)|/tasks/live/0-")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(exe, lua, home, timeout):
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home}
    done = subprocess.run([exe], input=lua, capture_output=True, text=True, env=env, timeout=timeout)
    return done.stdout


DUMP = r'''
function walk(at) for _, name in ipairs(ls(at) or {}) do local p = at .. "/" .. name; if p ~= "/doc/mcp" then if kind(p) == "value" then io.write("\n@@page " .. p .. "\n" .. tostring(read(p)) .. "\n") elseif kind(p) == "directory" then walk(p) end end end end
walk("/doc")
for _, dir in ipairs({"/bin", "/scripts/bin"}) do for _, name in ipairs(ls(dir)) do io.write("@@command " .. name .. "\n") end end
for _, p in ipairs(ls("/protocols/registered")) do for _, name in ipairs(ls("/protocols/registered/" .. p .. "/bin") or {}) do io.write("@@verb " .. name .. "\n") end end
'''


def examples(dump):
    pages, commands, verbs, current = {}, set(), set(), None
    for line in dump.split("\n"):
        if line.startswith("@@page "):
            current = line[len("@@page "):]
            pages[current] = []
        elif line.startswith("@@command "):
            commands.add(line[len("@@command "):])
            current = None
        elif line.startswith("@@verb "):
            verbs.add(line[len("@@verb "):])
            current = None
        elif current:
            pages[current].append(line)
    found = []
    for page, lines in pages.items():
        for line in lines:
            m = re.match(r"^ {2,}(\S.*)$", line)
            if not m:
                continue
            # Two spaces or more end the command and start what the page says of it.
            example = re.split(r"\s{2,}|\s…", m.group(1).strip())[0]
            first = example.split()[0]
            # A protocol's verb named bare is what people type too, so it is tried as well.
            if not (ADDRESS.match(first) or (WORD.match(first) and (first in commands or first in verbs))):
                continue
            found.append((page, example))
    return pages, commands, found


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        pages, commands, found = examples(run(exe, DUMP, home, 60))
    if len(pages) < 40 or len(commands) < 30 or len(found) < 30:
        print(f"the program gave too little to check: {len(pages)} pages, {len(commands)} commands, "
              f"{len(found)} examples")
        return 1

    wrong, runnable = [], []
    # Prose shows addresses a person can type too: none that no run gives.
    for page, lines in pages.items():
        for line in lines:
            if NEVER_GIVEN.search(line) and not re.match(r"^ {2,}\S", line):
                wrong.append(f"{page}: `{line.strip()}` names a link, device or task no run gives — show /dev/current")
    for page, example in found:
        first = example.split()[0]
        synopsis = (pages[page] or [""])[0]
        # A protocol's verb is off the search path: shown bare on its own page, the same
        # word runs a built-in or nothing.
        if page == "/doc/" + first and synopsis.startswith("/protocols/"):
            wrong.append(f"{page}: `{example}` does not reach {synopsis.split()[0]} — show its address")
            continue
        if NEVER_GIVEN.search(example):
            wrong.append(f"{page}: `{example}` names a link, device or task no run gives — show /dev/current or <link>")
            continue
        if example in ENDLESS:
            continue
        runnable.append((page, example))

    port = free_port()
    lines = [
        f'cmd("sim start hvac --name=walk {port} 5", true)',
        f'cmd("connect net 127.0.0.1 {port}", true)',
        'tree = use("/scripts/lib/tree")',
        'link = ls("/conn/live")[1] and ("/conn/live/" .. ls("/conn/live")[1]) or "/conn/live/none"',
        'tree.until_at_least(link .. "/dev", 1, true)',
        'for i = 1, 100 do if exists("/dev/current") then break end sleep_until_change(link .. "/state", 0.1) end',
        'gid = tostring(node("/dev/current")):match("([^/]+)$") or "none"',
        'print("@@session " .. link .. " " .. tostring(exists("/dev/current")))',
    ]
    for n, (page, example) in enumerate(runnable):
        lines.append(f'print("@@run {n}")')
        lines.append(
            "line = ([==[" + example + "]==]):gsub('<link>', link):gsub('<device>', '/dev/current'):gsub('<gid>', gid); "
            "if line:find('<[%w-]+>') or line:find('%[') then print('@@skipped') else "
            "local ok, a, b = pcall(cmd, line, true); print('@@said ' .. tostring(a) .. ' ' .. tostring(b)) end")
    lines.append('print("@@end")')
    lines.append('cmd("sim stop walk", true)')
    with tempfile.TemporaryDirectory() as home:
        try:
            out = run(exe, "\n".join(lines) + "\n", home, 240)
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            wrong.append("the walk did not end within 240 s")

    session = re.search(r"^@@session (\S+) (\S+)$", out, re.M)
    if not session or session.group(2) != "true":
        print("the simulator session did not come up (no /dev/current):\n" + out[:2000])
        return 1
    blocks = re.split(r"^@@run (\d+)$", out, flags=re.M)
    said = {int(blocks[i]): blocks[i + 1] for i in range(1, len(blocks) - 1, 2)}
    ran = 0
    for n, (page, example) in enumerate(runnable):
        text = said.get(n)
        if text is None:
            wrong.append(f"{page}: `{example}` never ran (an earlier example held the console)")
            continue
        if "@@skipped" in text:
            continue
        ran += 1
        first = example.split()[0]
        # A typed line's Lua error names its line ("line 1: "), at the start of a line or of its colour.
        failed = r"Unknown command|no such command|stdin:\d+:|(?:^|\x1b\[[0-9;]*m)line \d+: |attempt to "
        if first not in LATER and re.search(failed, text, re.M):
            wrong.append(f"{page}: `{example}` does not run as shown: " + text.strip().split("\n")[-1][:200])
    if "@@end" not in out:
        wrong.append("the walk stopped before its last example")
    for line in wrong:
        print(line)
    print(f"ran {ran} of {len(found)} examples from {len(pages)} pages: {len(wrong)} wrong")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
