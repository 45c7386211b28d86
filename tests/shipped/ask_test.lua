package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")

local function block()
  local ns = F.new()
  ns.dir("/dev")
  ns.dir("/dev/b")
  ns.value("/dev/b/mode", "2", { caption = "Mode", ["schema.values"] = '1=auto 2=manual 3="stand by"' })
  ns.value("/dev/b/speed", "1200\n", { caption = "Speed", unit = "rpm", ["schema.min"] = "0", ["schema.max"] = "3000" })
  ns.value("/dev/b/gain", "5", { ["schema.min"] = "1" })
  ns.value("/dev/b/serial", "A1", { caption = "Serial", readonly = true })
  ns.value("/dev/b/theme", "dark", { caption = "Theme", ["settings.choices"] = "light dark  system" })
  return ns, ns.env.use("/scripts/lib/ask")
end

-- A menu for enums and choices, the current value preselected; the number
-- of an enum is written, the word of a choice.
local ns, ask = block()
ns.answers = { 3 }
H.eq(ask.field("/dev/b/mode"), true, "enum written")
H.eq(ns.nodes["/dev/b/mode"].value, "3", "the enum's number is written")
H.same(ns.chosen[1].options, { "auto", "manual", "stand by" }, "enum labels offered")
H.eq(ns.chosen[1].initial, 2, "current enum value preselected")
H.eq(ns.chosen[1].title, "Mode", "menu titled by the caption")

ns.answers = { 3 }
H.eq(ask.field("/dev/b/theme", "Colours"), true, "choice written")
H.eq(ns.nodes["/dev/b/theme"].value, "system", "the choice word is written")
H.same(ns.chosen[2].options, { "light", "dark", "system" }, "choices offered")
H.eq(ns.chosen[2].initial, 2, "current choice preselected")
H.eq(ns.chosen[2].title, "Colours", "a given caption wins")

ns.answers = { 3 }
H.eq(ask.field("/dev/b/theme"), false, "picking the current choice changes nothing")
ns.answers = {}
H.eq(ask.field("/dev/b/mode"), false, "a cancelled menu changes nothing")

-- A prompt otherwise: unit in brackets, the range when both ends are known.
ns, ask = block()
ns.answers = { "1500" }
H.eq(ask.field("/dev/b/speed"), true, "typed value written")
H.eq(ns.nodes["/dev/b/speed"].value, "1500", "the typed value")
H.eq(ns.asked[1].text, "Speed [rpm] (0..3000) [1200]: ", "prompt with unit, range and current value")
ns.answers = { "" }
H.eq(ask.field("/dev/b/gain"), false, "an empty answer keeps the value")
H.eq(ns.asked[2].text, "gain [5]: ", "no range with one end only; the name stands in for a caption")

local ok, why = ask.field("/dev/b/serial")
H.eq(ok, nil, "read-only refused")
H.eq(why, "/dev/b/serial is read-only", "read-only message")
ok, why = ask.field("/dev/b/none")
H.eq(why, "/dev/b/none: no such node", "missing node message")
ns.nodes["/dev/b/gain"].refuse = "out of range — 1 at least"
ns.answers = { "0" }
ok, why = ask.field("/dev/b/gain")
H.eq(ok, nil, "a refused write")
H.eq(why, "out of range — 1 at least", "the node's refusal comes back")

-- value: the console form, a question, and the ask-ui verb.
ns, ask = block()
ns.answers = { "" }
H.eq(ask.value("Port", "COM3", "Pick the serial port"), "COM3", "empty console answer takes the preset")
H.same(ns.out, { "Pick the serial port" }, "context on its own line")
H.eq(ns.asked[1].text, "Port [COM3]: ", "console prompt")
ns.answers = {}
H.eq(ask.value("Port"), nil, "end of input answers nil")

ns.can_ask = true
ns.answers = { "ttyUSB0" }
H.eq(ask.value("Port", "COM3", "Pick it"), "ttyUSB0", "a question's answer")
H.eq(ns.asked[3].text, "Pick it\nPort", "question text carries the context")
H.eq(ns.asked[3].initial, "COM3", "question preset")
H.eq(ns.asked[3].display, "plain", "plain when no dialogs are wanted")
ns.mode = "ui"
ask.value("Port")
H.eq(ns.asked[4].display, "dialog", "dialog when dialogs are wanted")

ns, ask = block()
ns.mode = "ui"
ns.dir("/mnt"); ns.dir("/mnt/mem")
local n = 40
ns.verb("/bin/next-id", function() n = n + 1; return 0, tostring(n) .. "\n" end)
local seen_into
ns.verb("/bin/ask-ui", function(words)
  seen_into = words[2]
  ns.env.write(words[2], "typed in a box")
  return 0
end)
H.eq(ask.has_dialogs(), false, "the verb alone is a terminal's: no window to ask in")
ns.value("/runtime/frontend", "qt")
H.eq(ask.has_dialogs(), true, "dialogs wanted and the verb exists")
H.eq(ask.value("Name", "pump"), "typed in a box", "answer through ask-ui")
H.eq(seen_into, "/mnt/mem/ask/41/answer", "scratch answer node")
H.eq(ns.execs[#ns.execs], "/bin/ask-ui /mnt/mem/ask/41/answer Name pump", "ask-ui words")
H.eq(ns.env.exists("/mnt/mem/ask/41"), false, "scratch directory removed")
ns.verbs["/bin/ask-ui"] = function() return 1 end
H.eq(ask.value("Name"), nil, "a cancelled box answers nil")
H.eq(ns.env.exists("/mnt/mem/ask/42"), false, "scratch removed after a cancel too")
ns.mode = "cli"
H.eq(ask.has_dialogs(), false, "no dialogs when the session asks on the console")

H.raises(function() ask.file("delete", "x") end, "file needs open, save or directory", "file operation")

H.done()
