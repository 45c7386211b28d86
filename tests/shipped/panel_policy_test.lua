package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")

-- Which kinds' `for` records claim a device: info records as the identity writes them
-- (the instrument number as model:, the protocol's byte as family:).
local drive = "serial: FC512001\nname: k512 BLDC-FOC\nmodel: 512\nfamily: 1\n"
local cases = {
  { "any: 1", drive, "jqq", "k512", true, "any device" },
  { "family: 512", drive, "jqq", "k512", true, "the model number" },
  { "family: 1", drive, "jqq", "k512", true, "the protocol's family byte" },
  { "family: 51", drive, "jqq", "k512", false, "a prefix of the number is another family" },
  { "family: 5120", drive, "jqq", "k512", false, "a longer number is another family" },
  { "family: 501", drive, "jqq", "k512", false, "another instrument" },
  { "family: 512", "name: k512\n", "jqq", "k512", false, "an info without the number" },
  { "family: 512", "", "", "", false, "no info at all" },
  { "tool: 1", drive, "jqq", "k512", false, "a tool claims nothing" },
  { "tool: 1\nany: 1", drive, "jqq", "k512", false, "a tool claims nothing even with any" },
  { "tool: 0\nfamily: 512", drive, "jqq", "k512", true, "tool: 0 is no tool" },
  { "any: 0", drive, "jqq", "k512", false, "any: 0 claims nothing" },
  { "protocol: jqq", drive, "jqq", "k512", true, "the device's protocol" },
  { "protocol: modbus", drive, "jqq", "k512", false, "another protocol" },
  { "profile: k512", drive, "jqq", "k512", true, "the device's profile" },
  { "profile: k51", drive, "jqq", "k512", false, "a prefix of the profile" },
  { "family: 501\nfamily: 512", drive, "jqq", "k512", true, "any line of the record may claim" },
  { "  family:   512  \r", drive, "jqq", "k512", true, "blanks and a carriage return around the value" },
  { "", drive, "jqq", "k512", false, "an empty record" },
  { "model: 512", drive, "jqq", "k512", false, "model: is not a claim" },
  { "family: 512", "model: 512\r\n", "jqq", "k512", true, "an info line ending in CR LF" },
}
for _, c in ipairs(cases) do
  local ns = F.new()
  local panel = ns.env.use("/scripts/lib/panel")
  H.eq(panel.claims(c[1], c[2], c[3], c[4]), c[5], c[6])
end

-- The order of the choices: the highest priority first, ties in listing order (name
-- order here), kinds that do not claim the device left out.
local ns = F.new()
local device = "/dev/live/3"
ns.dir(device)
ns.value(device .. "/info", drive)
ns.value(device .. "/protocol", "jqq\n")
ns.value(device .. "/profile", "k512\n")
local kinds = "/panels/registered/device"
ns.dir("/panels")
ns.dir("/panels/registered")
ns.dir(kinds)
local registered = {
  { "a-generic", "any: 1", "0" },
  { "b-drive", "family: 512", "10" },
  { "c-ui", "any: 1", "-100" },
  { "d-also-drive", "family: 512\n", "10\n" },
  { "e-hvac", "family: 501", "10" },
  { "f-by-protocol", "protocol: jqq", "5" },
  { "g-no-priority", "any: 1", nil },
  { "h-old-info-only", nil, "50" },
}
for _, k in ipairs(registered) do
  local at = kinds .. "/" .. k[1]
  ns.dir(at)
  -- The description stands in `info`; only `for` is read.
  ns.value(at .. "/info", "any: 1")
  if k[2] then ns.value(at .. "/for", k[2]) end
  if k[3] then ns.value(at .. "/priority", k[3]) end
end
local panel = ns.env.use("/scripts/lib/panel")
local names = {}
for _, c in ipairs(panel.choices(device)) do names[#names + 1] = c.name end
H.same(names, { "device/b-drive", "device/d-also-drive", "device/f-by-protocol", "device/a-generic",
  "device/g-no-priority", "device/c-ui" }, "priority first, ties in listing order")

-- No kind claims a device of another family but the ones for any device.
ns.value(device .. "/info", "model: 777\nfamily: 9\n")
names = {}
for _, c in ipairs(panel.choices(device)) do names[#names + 1] = c.name end
H.same(names, { "device/f-by-protocol", "device/a-generic", "device/g-no-priority", "device/c-ui" },
  "another family keeps only the general kinds")

-- Whether a face of the device is open: a live panel about it (or about a link to it) of a
-- kind of the device catalog; a tool about it is none.
do
  local ns = F.new()
  ns.env.link_target = function(at) local n = ns.nodes[tostring(at)]; return n and n.target end
  local link = function(at, target) ns.nodes[at] = { kind = "link", target = target } end
  for _, d in ipairs({ "/dev", "/dev/live", "/dev/live/3", "/dev/live/4", "/panels", "/panels/live",
    "/panels/live/firmware", "/panels/live/bldc-foc" }) do
    ns.dir(d)
  end
  ns.value("/panels/live/firmware/about", "/dev/live/3\n")
  link("/panels/live/firmware/definition", "/panels/registered/tool/firmware")
  local panel = ns.env.use("/scripts/lib/panel")
  H.eq(panel.face_open("/dev/live/3"), false, "a tool about the device is no face")
  ns.value("/panels/live/bldc-foc/about", "/dev/current")
  link("/dev/current", "/dev/live/3")
  link("/panels/live/bldc-foc/definition", "/panels/registered/device/bldc-foc")
  H.eq(panel.face_open("/dev/live/3"), true, "a face about the link to the device")
  H.eq(panel.face_open("/dev/live/4"), false, "another device has none")

  -- Outside the window, with the setting at 0 or a face open nothing opens.
  H.eq(panel.attached("/dev/live/4"), nil, "no window")
  ns.dir("/runtime")
  ns.value("/runtime/frontend", "qt\n")
  ns.verb("/bin/panel", function() return 0, "/panels/live/x" end)
  ns.dir("/settings")
  ns.dir("/settings/window")
  ns.dir("/settings/window/faces")
  ns.value("/settings/window/faces/on-connect", "0")
  local none, why = panel.attached("/dev/live/4")
  H.eq(none, nil, "the setting at 0")
  H.eq(why, "faces on connect are off", "why")
  ns.env.write("/settings/window/faces/on-connect", "1")
  local _, open = panel.attached("/dev/live/3")
  H.eq(open, "a face of /dev/live/3 is open", "a face open already")
end

H.done()
