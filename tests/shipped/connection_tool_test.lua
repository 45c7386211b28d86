package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")
local E = "\27"

local script = "/families/tavrin/tools/connection/bin/connect"

-- The verb ships without an extension, as the family's scripts do.
local function run(ns, ...)
  local chunk = assert(loadfile(H.source_dir .. "/shipped" .. script, "t", ns.env))
  ns.env.arg = { [0] = script, ... }
  return chunk()
end
local modbus = "/protocols/registered/modbus/profiles/dvr-36"

-- Two protocols: modbus can bind an address and has one whole profile and two that are
-- not (no family, no attach verb); jqq cannot bind, so its whole profile is no candidate.
local function tree(manual, address)
  local ns = F.new()
  ns.env.link_target = function(at) local n = ns.nodes[tostring(at)]; return n and n.target end
  for _, d in ipairs({ "/protocols", "/protocols/registered", "/protocols/registered/modbus",
    "/protocols/registered/modbus/bin", "/protocols/registered/modbus/profiles", modbus, modbus .. "/bin",
    "/protocols/registered/modbus/profiles/no-family", "/protocols/registered/modbus/profiles/no-family/bin",
    "/protocols/registered/modbus/profiles/no-attach", "/protocols/registered/jqq", "/protocols/registered/jqq/bin",
    "/protocols/registered/jqq/profiles", "/protocols/registered/jqq/profiles/k512",
    "/protocols/registered/jqq/profiles/k512/bin", "/settings", "/settings/probe" }) do
    ns.dir(d)
  end
  ns.verb("/protocols/registered/modbus/bin/bind", function() return 0 end)
  ns.value(modbus .. "/family", "tavrin\n")
  ns.verb(modbus .. "/bin/attach", function() return 0 end)
  ns.verb("/protocols/registered/modbus/profiles/no-family/bin/attach", function() return 0 end)
  ns.value("/protocols/registered/modbus/profiles/no-attach/family", "tavrin")
  ns.value("/protocols/registered/jqq/profiles/k512/family", "tavrin")
  ns.verb("/protocols/registered/jqq/profiles/k512/bin/attach", function() return 0 end)
  ns.value("/settings/probe/manual", manual or "automatic")
  ns.value("/settings/probe/manual-address", address or "1")
  return ns
end

-- Automatic chosen: only the mode is written.
local ns = tree(modbus, "9")
ns.answers = { 1 }
H.eq(run(ns, "cli"), 0, "automatic chosen")
H.eq(ns.chosen[1].title, "How should a new connection be identified?", "the question")
H.same(ns.chosen[1].options, { "Automatic — ask every protocol what is on the cable", "tavrin: dvr-36 (modbus)" },
  "automatic, then the one candidate")
H.eq(ns.chosen[1].initial, 2, "the stored profile preselected")
H.eq(ns.env.read("/settings/probe/manual"), "automatic", "the mode")
H.eq(ns.env.read("/settings/probe/manual-address"), "9", "the address untouched")
H.same(ns.out, { "Automatic. Every protocol with a probe is asked when a cable comes up." }, "the report")

-- A profile at 17: the address offered is the stored one; both written, the address first.
ns = tree("automatic", "5")
local order = {}
local write = ns.env.write
ns.env.write = function(at, value)
  order[#order + 1] = at .. "=" .. value
  return write(at, value)
end
ns.answers = { 2, "17" }
H.eq(run(ns, "cli"), 0, "a profile chosen")
H.eq(ns.chosen[1].initial, 1, "automatic preselected")
H.eq(ns.asked[1].text, "Unit address on the bus [5]: ", "the stored address offered")
H.same(order, { "/settings/probe/manual-address=17", "/settings/probe/manual=" .. modbus }, "address, then profile")
H.same(ns.out, { modbus .. " at address 17 — tavrin: dvr-36 (modbus).", "",
  "  back to automatic   run this again and pick the first row", "",
  "Open the port as usual — `connect`, or /transports/serial/bin/open <endpoint> 115200." }, "the report")

-- 300 is no unit address: said in red, nothing written.
ns = tree("automatic", "5")
ns.answers = { 2, "300" }
H.eq(run(ns, "cli"), 1, "300 refused")
H.same(ns.out, { E .. "[91m300: not a unit address — 1 to 247" .. E .. "[0m" }, "why")
H.eq(ns.env.read("/settings/probe/manual"), "automatic", "the mode kept")
H.eq(ns.env.read("/settings/probe/manual-address"), "5", "the address kept")

-- Other refused answers, and an empty one that takes the offered address.
local answers = {
  { "0", 1, "5" }, { "248", 1, "5" }, { "-3", 1, "5" }, { "1.5", 1, "5" }, { "x", 1, "5" }, { "", 0, "5" },
  { " 247 ", 0, "247" }, { "1", 0, "1" },
}
for _, c in ipairs(answers) do
  ns = tree("automatic", "5")
  ns.answers = { 2, c[1] }
  H.eq(run(ns, "cli"), c[2], "answer '" .. c[1] .. "'")
  H.eq(ns.env.read("/settings/probe/manual-address"), c[3], "address after '" .. c[1] .. "'")
end

-- Escape at the question changes nothing; a bare stored name is that profile.
ns = tree("dvr-36", "5")
ns.answers = {}
H.eq(run(ns, "cli"), 1, "escape")
H.eq(ns.chosen[1].initial, 2, "the bare name preselects its profile")
H.eq(ns.env.read("/settings/probe/manual"), "dvr-36", "nothing written")

-- A profile no longer registered preselects automatic.
ns = tree("/protocols/registered/modbus/profiles/gone", "5")
ns.answers = {}
run(ns, "cli")
H.eq(ns.chosen[1].initial, 1, "a stored profile that is gone preselects automatic")

-- No candidate at all: said, nothing asked.
ns = tree("automatic", "5")
ns.env.rm("/protocols/registered/modbus/bin/bind")
H.eq(run(ns, "cli"), 0, "nothing to choose")
H.eq(#ns.chosen, 0, "no question")
H.same(ns.out, { "No family in this build declares an instrument that has to be named, so every cable is "
  .. "identified by asking. Nothing to choose." }, "the note")

-- The window's form hands it to the chooser's dialog.
ns = tree("automatic", "5")
ns.value("/runtime", "")
ns.verb("/bin/panel", function() return 0 end)
H.eq(run(ns, "gui"), 0, "the dialog's status")
H.same(ns.execs, { "/bin/panel connection --dialog" }, "the chooser in a dialog")
H.same(ns.out, { "Automatic. Every protocol with a probe is asked when a cable comes up." },
  "OK in the chooser says what the next cable is identified by")

-- The chooser stored a profile at 17: its OK says so; Cancel says nothing.
ns = tree("automatic", "5")
ns.value("/runtime", "")
ns.verb("/bin/panel", function()
  ns.env.write("/settings/probe/manual-address", "17")
  ns.env.write("/settings/probe/manual", modbus)
  return 0
end)
H.eq(run(ns, "gui"), 0, "the dialog accepted")
H.same(ns.out, { modbus .. " at address 17 — tavrin: dvr-36 (modbus)." }, "what it bound")
ns = tree("automatic", "5")
ns.value("/runtime", "")
ns.verb("/bin/panel", function() return 1 end)
H.eq(run(ns, "gui"), 1, "the dialog cancelled")
H.same(ns.out, {}, "a cancel says nothing")

H.done()
