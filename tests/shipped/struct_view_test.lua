package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")

local function pump()
  local ns = F.new()
  ns.dir("/dev")
  ns.dir("/dev/pump", { caption = "Pump", ["schema.raw"] = "raw" })
  ns.value("/dev/pump/state", "1", { caption = "State", ["schema.values"] = '0=idle 1=running 2="over temp"' })
  ns.value("/dev/pump/speed", "1200\n", { caption = "Speed", unit = "rpm" })
  ns.value("/dev/pump/alarms", "17", { caption = "Alarms", ["schema.bits"] = "0=ready 4=fault", readonly = true })
  ns.value("/dev/pump/raw", "\1\2")
  ns.value("/dev/pump/_private", "x")
  ns.dir("/dev/pump/bin")
  ns.value("/dev/pump/bin/edit", "")
  ns.dir("/dev/pump/limits", { caption = "Limits" })
  ns.value("/dev/pump/limits/max", "on", { caption = "Max" })
  ns.dir("/dev/pump/limits/deep")
  ns.value("/dev/pump/limits/deep/x", "fault")
  return ns, ns.env.use("/scripts/lib/struct-view")
end

local ns, sv = pump()
local found, groups = sv.contents("/dev/pump")
local names = {}
for i, f in ipairs(found) do names[i] = f.name end
H.same(names, { "alarms", "speed", "state" }, "fields skip private names, bin and the raw child")
H.eq(#groups, 1, "one group")
H.eq(groups[1].name, "limits", "the group")

local list = sv.flatten("/dev/pump")
local flat = {}
for i, f in ipairs(list) do flat[i] = f.name .. "@" .. tostring(f.heading) end
H.same(flat, { "alarms@nil", "speed@nil", "state@nil", "max@Limits", "x@Limits / deep" }, "nested groups as sections")

-- A section whose fields the record keeps apart is drawn as one, where it first appears.
local apart = sv.by_section({ { name = "kp", section = "PID" }, { name = "poles", section = "Motor" },
  { name = "plain" }, { name = "ramp", section = "PID" }, { name = "rs", section = "Motor" } })
local order = {}
for i, f in ipairs(apart) do order[i] = f.name end
H.same(order, { "kp", "ramp", "poles", "rs", "plain" }, "each section's fields together, in first-seen order")

local E = "\27"
local lines = sv.lines("/dev/pump")
H.same(lines, {
  "  ┌─ Pump — /dev/pump ───────────────────┐",
  "  │ " .. E .. "[2mAlarms" .. E .. "[0m  " .. E .. "[93mready, fault" .. E .. "[0m                 │",
  "  │ Speed   " .. E .. "[97m1200" .. E .. "[0m " .. E .. "[2mrpm" .. E .. "[0m                     │",
  "  │ State   " .. E .. "[93mrunning" .. E .. "[0m                      │",
  "  │ " .. E .. "[1m" .. E .. "[94mLimits" .. E .. "[0m                               │",
  "  │ Max     " .. E .. "[92mon" .. E .. "[0m                           │",
  "  │ " .. E .. "[1m" .. E .. "[94mLimits / deep" .. E .. "[0m                        │",
  "  │ x       " .. E .. "[91mfault" .. E .. "[0m                        │",
  "  └──────────────────────────────────────┘",
}, "the drawn table")

-- Colours by meaning; yellow only for enum words that mean nothing special.
local colours = {
  { "ok", false, "92" }, { "Enabled", false, "92" }, { "locked", true, "92" },
  { "off", false, "2" }, { "idle", true, "2" }, { "none", false, "2" },
  { "failed", false, "91" }, { "over", true, "91" },
  { "running", true, "93" }, { "12.5", false, "97" }, { "-3", false, "97" }, { "1e3", false, "97" },
  { "pump one", false, "96" }, { "12abc", false, "96" },
}
for _, c in ipairs(colours) do H.eq(sv.colour(c[1], c[2]), E .. "[" .. c[3] .. "m", "colour of " .. c[1]) end
H.eq(sv.value_text({ value = "" }), E .. "[2m—" .. E .. "[0m", "an empty value")
H.eq(sv.value_text({ value = "5", ["schema.values"] = "1=one" }), E .. "[93m5" .. E .. "[0m", "an undeclared enum value")
H.eq(sv.value_text({ value = "6", ["schema.kind"] = "bits" }), E .. "[93munknown bits 0x0006" .. E .. "[0m", "a bit set without labels")
H.eq(sv.value_text({ value = "7", ["schema.kind"] = "enum" }), E .. "[93m7" .. E .. "[0m", "an enum without a list")
H.eq(sv.value_text({ value = "7", ["schema.kind"] = "u8", unit = "V" }), E .. "[97m7" .. E .. "[0m " .. E .. "[2mV" .. E .. "[0m", "a number with its unit")

-- Each node once, and no deeper than 64 levels.
ns.nodes["/dev/pump/limits/deep"].id = ns.nodes["/dev/pump/limits"].id
H.eq(#sv.flatten("/dev/pump"), 4, "a directory reached twice is walked once")

local function nested(levels)
  local n = F.new()
  local at = "/top"
  n.dir(at)
  for i = 2, levels do at = at .. "/d"; n.dir(at) end
  n.value(at .. "/leaf", "1")
  return n.env.use("/scripts/lib/struct-view")
end
H.eq(#nested(64).flatten("/top"), 1, "64 levels are drawn")
local got, why = nested(65).flatten("/top")
H.eq(got, nil, "65 levels fail")
H.eq(why, "field directory nesting exceeds 64", "nesting message")

H.done()
