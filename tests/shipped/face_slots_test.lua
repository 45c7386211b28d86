package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")

-- A namespace with links: a link is a value node that remembers its target.
local function with_links(ns)
  ns.env.symlink = function(target, at)
    if ns.nodes[at] then return nil, at .. ": exists" end
    ns.value(at, "")
    ns.nodes[at].target = tostring(target)
    return true
  end
  ns.env.link_target = function(at)
    local n = ns.nodes[tostring(at)]
    return n and n.target
  end
  return ns
end

-- An open panel of the kind with a stage per slot, as the face's sweep leaves it.
local function panel_of(ns, at, kind, slots)
  ns.dir(at)
  ns.value(at .. "/kind", kind .. "\n")
  for _, slot in ipairs(slots) do
    ns.dir(at .. "/" .. slot)
    ns.dir(at .. "/" .. slot .. "/ctrl")
  end
end

local device = "/dev/live/4"
local function device_with(ns, entries)
  ns.dir("/dev")
  ns.dir("/dev/live")
  ns.dir(device)
  for _, d in ipairs({ "bin", "cmds", "ctrl" }) do ns.dir(device .. "/" .. d) end
  for _, e in ipairs(entries) do ns.verb(device .. "/" .. e, function() return 0 end) end
end

-- Where a named verb is found: the device's bin, its commands, a stand-in, else bin.
local ns = with_links(F.new())
device_with(ns, { "bin/upgrade", "cmds/get_status", "cmds/reboot", "bin/refresh", "cmds/set-io" })
local slots = ns.env.use("/scripts/lib/face-slots")
local verbs = {
  { "upgrade", device .. "/bin/upgrade", "a verb of the device" },
  { "set-io", device .. "/cmds/set-io", "one of its commands" },
  { "refresh", device .. "/bin/refresh", "its own verb before the stand-in" },
  { "restart", device .. "/cmds/reboot", "the command that does the job" },
  { "clear-faults", device .. "/bin/clear-faults", "none yet: where one would stand" },
  { "/bin/panel", "/bin/panel", "an absolute verb as it stands" },
}
for _, c in ipairs(verbs) do H.eq(slots.verb(device, c[1]), c[2], c[3]) end

-- The words of a command line, as the console splits them.
local quoting = {
  { "/dev/live/4", "/dev/live/4" },
  { "/dev/my drive", '"/dev/my drive"' },
  { "", '""' },
  { 'a"b', '"a\\"b"' },
  { "a\\b", '"a\\\\b"' },
  { "it's", '"it\'s"' },
}
for _, c in ipairs(quoting) do H.eq(slots.quote_word(c[1]), c[2], "quoted " .. c[1]) end

-- The evaporator's face: verbs first, then values, its ctrl values, the sniff switch made.
ns = with_links(F.new())
device_with(ns, { "bin/upgrade", "cmds/get_status", "cmds/reboot" })
slots = ns.env.use("/scripts/lib/face-slots")
local face = slots.faces.k510
local names = {}
for _, e in ipairs(face.slots) do names[#names + 1] = e.slot end
panel_of(ns, "/panels/live/evap", "device/virela-evap", names)
H.eq(slots.link(device, "/panels/live/evap", face), true, "every slot linked")
local function target(at) return ns.env.link_target(at) end
H.eq(target("/panels/live/evap/flag-sniff/src/0"), device .. "/bin/sniff", "the sniff verb first")
H.eq(target("/panels/live/evap/flag-sniff/src/1"), device .. "/ctrl/sniff", "then its switch")
H.eq(ns.env.read(device .. "/ctrl/sniff"), "0", "the switch starts off")
H.eq(ns.env.read("/panels/live/evap/flag-sniff/ctrl/on"), "on", "on word")
H.eq(ns.env.read("/panels/live/evap/flag-sniff/ctrl/off"), "off", "off word")
H.eq(target("/panels/live/evap/button-status/src/0"), device .. "/cmds/get_status", "Status reads the status")
H.eq(target("/panels/live/evap/graph-state/src/4"), device .. "/status/MotFault", "the fifth lane")
H.eq(target("/panels/live/evap/graph-state/src/5"), nil, "no sixth lane")
H.eq(ns.env.read("/panels/live/evap/graph-trend/ctrl/right"), "VentPerf", "the fan demand on the right axis")
H.eq(ns.env.read("/panels/live/evap/button-firmware/ctrl/args"), "gui", "upgrade in its window")
H.eq(target("/panels/live/evap/table-heat-status/src/0"), device .. "/heat-status", "the heater's block")

-- Linked again (a verb published since): a link that points elsewhere is replaced, the
-- rest kept, the switch's value left as it is.
ns.verb(device .. "/bin/sniff", function() return 0 end)
ns.env.write(device .. "/ctrl/sniff", "1")
ns.env.rm("/panels/live/evap/button-status/src/0")
ns.env.symlink("/elsewhere", "/panels/live/evap/button-status/src/0")
H.eq(slots.link(device, "/panels/live/evap", face), true, "linked again")
H.eq(target("/panels/live/evap/button-status/src/0"), device .. "/cmds/get_status", "the stray link replaced")
H.eq(ns.env.read(device .. "/ctrl/sniff"), "1", "the switch kept")

-- The tester's drive forms: the channel fixed, the defaults given.
ns = with_links(F.new())
device_with(ns, {})
slots = ns.env.use("/scripts/lib/face-slots")
face = slots.faces.k501
names = {}
for _, e in ipairs(face.slots) do names[#names + 1] = e.slot end
panel_of(ns, "/panels/live/hvac", "device/hvac-tester", names)
H.eq(slots.link(device, "/panels/live/hvac", face), true, "the tester's slots linked")
H.eq(ns.env.read("/panels/live/hvac/form-motor-c/ctrl/fixed/channel"), "motc", "the motor's channel")
H.eq(ns.env.read("/panels/live/hvac/form-io-comp-pwr/ctrl/fixed/channel"), "comp_pwr", "the output's channel")
H.eq(ns.env.read("/panels/live/hvac/form-io-comp-pwr/ctrl/defaults/mode"), "off", "mode off by default")
H.eq(ns.env.read("/panels/live/hvac/form-io-comp-pwr/ctrl/defaults/duty"), "1000", "full duty by default")
H.eq(target("/panels/live/hvac/form-vent/src/0"), device .. "/bin/set-vent", "the blower's verb")

-- The drive's parameters button opens its window for this device, the address one word;
-- a drive without a parameter block gets no such link.
for _, c in ipairs({ { "/dev/live/4", "bldc-foc-params /dev/live/4 --window" },
  { "/dev/my drive", 'bldc-foc-params "/dev/my drive" --window' } }) do
  ns = with_links(F.new())
  ns.dir("/dev")
  ns.dir("/dev/live")
  ns.dir(c[1])
  ns.dir(c[1] .. "/params")
  slots = ns.env.use("/scripts/lib/face-slots")
  face = slots.faces.k512
  names = {}
  for _, e in ipairs(face.slots(c[1])) do names[#names + 1] = e.slot end
  panel_of(ns, "/panels/live/drive", "device/bldc-foc", names)
  H.eq(slots.link(c[1], "/panels/live/drive", face), true, "the drive's slots linked for " .. c[1])
  H.eq(target("/panels/live/drive/button-parameters/src/0"), "/bin/panel", "the panel verb")
  H.eq(ns.env.read("/panels/live/drive/button-parameters/ctrl/args"), c[2], "its words for " .. c[1])
  H.eq(target("/panels/live/drive/button-motor-stop/src/1"), c[1] .. "/status/focState", "Stop follows the state")
  H.eq(ns.env.read("/panels/live/drive/button-motor-stop/ctrl/when"), "calib align running braking direct starting",
    "Stop while the drive turns")
  H.eq(ns.env.read(c[1] .. "/ctrl/trace-skip"), "0", "the trace decimation starts disabled")
end
ns = with_links(F.new())
device_with(ns, {})
slots = ns.env.use("/scripts/lib/face-slots")
for _, e in ipairs(slots.faces.k512.slots(device)) do
  H.eq(e.slot ~= "button-parameters", true, "no parameters button without a parameter block")
end

-- Another kind of panel (the generic frame) is left alone; a slot the face lacks is said.
ns = with_links(F.new())
device_with(ns, {})
slots = ns.env.use("/scripts/lib/face-slots")
panel_of(ns, "/panels/live/generic", "device/device", { "button-status" })
H.eq(slots.link(device, "/panels/live/generic", slots.faces.k501), true, "nothing to do on the generic frame")
H.eq(ns.env.exists("/panels/live/generic/button-status/src"), false, "nothing made there")
panel_of(ns, "/panels/live/partial", "device/hvac-tester", { "button-status" })
local ok, why = slots.link(device, "/panels/live/partial", slots.faces.k501)
H.eq(ok, nil, "a face without the slots")
H.eq(why:find("/panels/live/partial/form-vent: the face has no such slot", 1, true) ~= nil, true, "names the slot")
H.eq(target("/panels/live/partial/button-status/src/0"), device .. "/bin/refresh", "what is there is still linked")

-- The device's face/link, once; a model without slots is refused.
ns = with_links(F.new())
device_with(ns, {})
slots = ns.env.use("/scripts/lib/face-slots")
H.eq(slots.install(device, "k510"), true, "installed")
H.eq(ns.env.read(device .. "/face/panel"), "device/virela-evap", "the kind")
H.eq(ns.env.read(device .. "/face/link"), 'return use("/scripts/lib/face-slots").run("/dev/live/4", "k510", arg)',
  "the step runs the library for the device")
H.eq(slots.install(device, "k510"), true, "installed twice")
H.same({ slots.install(device, "k999") }, { nil, "k999: no face slots for this model" }, "an unknown model")

H.done()
