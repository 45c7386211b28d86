#!/usr/bin/env python3
"""Every command, command address and page a help page or a usage line names exists.

Every page ends its last line, opens with its synopsis once, and names other pages by
their address (/doc/<name>) or by `help <name>`, never by a file name.

Runs the program twice with Lua on its input: once to dump every page under /doc and
every usage line on the search path, once to ask which of the addresses they name are
missing. Words in backticks that are not commands (fields, Lua functions, options) and
names that arrive with later parts of the program are listed below.
"""
import re
import subprocess
import sys
import tempfile

# Backticked words that are not command names.
NOT_COMMANDS = {
    "arg", "ask", "auto", "choose", "done", "error", "file", "id", "in", "out", "pos", "rows", "state",
    "status", "time", "torn", "truncate", "print",  # fields, results and Lua functions the pages name
    "unload",  # "there is no `unload`"
    "info", "upgrade", "fw-inspect", "spect-start",  # a bound device's own nodes and verbs
}
# Commands and addresses that later parts of the program bring.
LATER = set()  # commands and addresses later parts bring
# Addresses pages give as destinations to make, not as existing commands.
DESTINATIONS = {"/scripts/bin/connect"}

WORD = re.compile(r"^[a-z][a-z0-9-]*$")
ADDRESS = re.compile(r"(?<![\w./~<>-])(/[A-Za-z][\w.@:+-]*(?:/[\w.@:+-]+)*)")


def run(exe, lua):
    with tempfile.TemporaryDirectory() as home:
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home}
        done = subprocess.run([exe], input=lua, capture_output=True, text=True, env=env, timeout=60)
        return done.stdout


DUMP = r'''
for _, name in ipairs(ls("/doc")) do
  if kind("/doc/" .. name) == "value" then
    local text = read("/doc/" .. name)
    io.write("\n@@page " .. name .. "\n" .. text .. "\n")
    if text:sub(-1) ~= "\n" then io.write("@@unended " .. name .. "\n") end
  end
end
for _, dir in ipairs({"/bin", "/scripts/bin"}) do
  for _, name in ipairs(ls(dir)) do
    local m = meta(dir .. "/" .. name)
    io.write("\n@@usage " .. name .. "\n" .. (m["verb.usage"] or m.caption or m.usage or "") .. "\n@@command " .. name .. "\n")
  end
end
-- A protocol's own commands (on-bind, probe …) are named by their word too.
for _, protocol in ipairs(ls("/protocols/registered")) do
  local bin = "/protocols/registered/" .. protocol .. "/bin"
  if kind(bin) == "directory" then
    for _, name in ipairs(ls(bin)) do io.write("@@command " .. name .. "\n") end
  end
end
'''


def main():
    exe = sys.argv[1]
    texts, commands, current, unended = {}, set(), None, []
    for line in run(exe, DUMP).split("\n"):
        if line.startswith("@@unended "):
            unended.append(line[len("@@unended "):])
            current = None
        elif line.startswith("@@command "):
            commands.add(line[len("@@command "):])
            current = None
        elif line.startswith("@@page ") or line.startswith("@@usage "):
            current = line[2:]
            texts[current] = []
        elif current:
            texts[current].append(line)
    if len(commands) < 30 or not any(k.startswith("page ") for k in texts):
        print(f"the program gave too little to check: {len(commands)} commands, {len(texts)} texts")
        return 1

    wrong, addresses = [f"page {name}: its last line has no line break" for name in unended], {}
    pages = {where[len("page "):] for where in texts if where.startswith("page ")}
    for where, lines in texts.items():
        text = "\n".join(lines)
        if where.startswith("page "):
            opening = [line for line in lines[:4] if line.strip()]
            if len(opening) > 1 and opening[0] == opening[1]:
                wrong.append(f"{where}: opens with its synopsis twice")
            for named in re.findall(r"(?<![\w/])doc/[\w.-]+", text):
                wrong.append(f"{where}: names {named}, a file — say /doc/<name> or `help <name>`")
            for named in re.findall(r"`help ([a-z][\w-]*)`", text):
                if named not in pages and named not in commands and named not in NOT_COMMANDS:
                    wrong.append(f"{where}: `help {named}` finds no page")
        for span in re.findall(r"`([^`\n]+)`", text):
            first = span.split()[0]
            if WORD.match(first) and first not in commands and first not in NOT_COMMANDS | LATER:
                wrong.append(f"{where}: `{span}` names no command")
        for address in ADDRESS.findall(text):
            address = address.rstrip(".,:;")
            segments = address.split("/")
            # Commands live in bin folders; instances under live/ come and go.
            if ("bin" in segments[:-1] and "live" not in segments) or segments[1] == "doc":
                if address not in LATER | DESTINATIONS:
                    addresses.setdefault(address, set()).add(where)
    probe = "".join(f'if not exists("{a}") then print("@@missing {a}") end\n' for a in sorted(addresses))
    for line in run(exe, probe).split("\n"):
        if line.startswith("@@missing "):
            address = line[len("@@missing "):]
            for where in sorted(addresses[address]):
                wrong.append(f"{where}: {address} does not exist")
    for line in wrong:
        print(line)
    print(f"checked {len(texts)} pages and usage lines: {len(wrong)} wrong")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
