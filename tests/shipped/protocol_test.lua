package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")

local function setup()
  local ns = F.new()
  ns.dir("/conn"); ns.dir("/conn/0")
  ns.value("/conn/0/out", ""); ns.value("/conn/0/in", "")
  ns.verb("/protocols/registered/modbus/bin/channel", function() return 0, "/protocols/live/4\n" end)
  local guard = { closed = false }
  function guard:close() self.closed = true end
  ns.guard = guard
  ns.env.instance_lock = function(at, seconds)
    ns.locked = { at = at, seconds = seconds }
    if ns.lock_result then return table.unpack(ns.lock_result) end
    return guard
  end
  ns.env.reader = function(at, seek) ns.read_from = { at = at, seek = seek }; return "a reader" end
  return ns, ns.env.use("/scripts/lib/protocol")
end

local ns, protocol = setup()
local guard, r, out_id = protocol.acquire("modbus", "/conn/0/out", "/conn/0/in", ns.env.now() + 2)
H.eq(guard, ns.guard, "the guard")
H.eq(r, "a reader", "the reader")
H.eq(out_id, ns.nodes["/conn/0/out"].id, "the output's identity")
H.eq(ns.execs[1], "/protocols/registered/modbus/bin/channel /conn/0/out /conn/0/in", "channel verb with both pipes")
H.eq(ns.locked.at, "/protocols/live/4", "the instance is locked")
H.eq(ns.locked.seconds > 1.9 and ns.locked.seconds <= 2, true, "within what is left of the deadline")
H.eq(ns.read_from.at .. " " .. ns.read_from.seek, "/conn/0/in new", "reader from new records")

local refusals = {
  { "output missing", function(n) n.env.rm("/conn/0/out") end, "the protocol output is unavailable" },
  { "input missing", function(n) n.env.rm("/conn/0/in") end, "the protocol input is unavailable" },
  { "channel fails quietly", function(n) n.verbs["/protocols/registered/modbus/bin/channel"] = function() return 1, "" end end,
    "the protocol instance could not be created" },
  { "no channel verb", function(n) n.env.rm("/protocols/registered/modbus/bin/channel"); n.verbs["/protocols/registered/modbus/bin/channel"] = nil end,
    "/protocols/registered/modbus/bin/channel: no such node" },
  { "lock timeout", function(n) n.lock_result = { nil, "timeout waiting for the instance" } end,
    "timeout waiting for the protocol instance" },
  { "instance closed", function(n) n.lock_result = { nil, "the instance is closed" } end, "the instance is closed" },
}
for _, c in ipairs(refusals) do
  ns, protocol = setup()
  c[2](ns)
  local g, why = protocol.acquire("modbus", "/conn/0/out", "/conn/0/in", ns.env.now() + 2)
  H.eq(g, nil, c[1])
  H.eq(why, c[3], c[1] .. " message")
end

-- A pipe replaced while the lock was taken: the guard is given back.
ns, protocol = setup()
local lock = ns.env.instance_lock
ns.env.instance_lock = function(...)
  ns.env.rm("/conn/0/in")
  ns.value("/conn/0/in", "")
  return lock(...)
end
local g, why = protocol.acquire("modbus", "/conn/0/out", "/conn/0/in", ns.env.now() + 2)
H.eq(why, "the input or output was replaced while acquiring the protocol instance", "replaced pipe")
H.eq(ns.guard.closed, true, "guard released")

ns, protocol = setup()
g, why = protocol.acquire("modbus", "/conn/0/out", "/conn/0/in", ns.env.now() - 1)
H.eq(why, "timeout waiting for the protocol instance", "deadline already passed")
g, why = protocol.acquire("../x", "/conn/0/out", "/conn/0/in")
H.eq(why, "a protocol kind is one name, such as modbus", "a kind that is not one name")

-- Simulators: a verb of the protocol, a /sim kind, then ready.
ns = F.new()
local sims = ns.env.use("/scripts/lib/simulators")
ns.dir("/scripts"); ns.value("/scripts/drive-sim", "-- the simulator")
ns.dir("/sim"); ns.dir("/sim/registered")
ns.verb("/bin/script-factory", function(words)
  ns.dir("/sim/registered/" .. words[3])
  return 0, "/sim/registered/" .. words[3] .. "\n"
end)
H.eq(sims.register({ protocol = "modbus", name = "drive", source = "/scripts/drive-sim" }), "/sim/registered/modbus-drive", "registered")
local verb = ns.nodes["/protocols/registered/modbus/sims/drive"]
H.eq(verb and verb.value, "-- the simulator", "verb body is the source text")
H.eq(verb and verb.usage, "[port] [unit] — simulate drive", "verb usage")
H.eq(ns.execs[1], "/bin/script-factory /sim modbus-drive /protocols/registered/modbus/sims/drive", "kind made through script-factory")
H.eq(ns.env.read("/sim/registered/modbus-drive/simulator"), "drive", "simulator value")
H.eq(ns.env.read("/sim/registered/modbus-drive/protocol"), "modbus", "protocol value")
local bad = { { protocol = "a/b", name = "x" }, { protocol = "p", name = ".." }, { protocol = "p", name = "" } }
for i, entry in ipairs(bad) do
  entry.source = "/scripts/drive-sim"
  local ok, msg = sims.register(entry)
  H.eq(msg, "a simulator's protocol and name are single path components", "bad entry " .. i)
end

ns.dir("/sim/live"); ns.dir("/sim/live/1")
ns.dir("/conn"); ns.dir("/conn/7"); ns.value("/conn/7/state", "opening")
local waits = 0
ns.on_wait = function(at)
  waits = waits + 1
  if waits == 2 then ns.env.write("/conn/7/state", "connected") end
  return waits == 2 and { "written", "connected", "", {} } or nil
end
H.eq(sims.ready("/sim/live/1", nil, { "/conn/7" }), true, "ready once the listener is connected")
H.eq(ns.env.read("/sim/live/1/ready"), "1", "ready published")
ns.env.write("/conn/7/state", "opening")
ns.verb("/conn/7/bin/close", function() return 0 end)
ns.on_wait = nil
local ok, msg = sims.ready("/sim/live/1", nil, { "/conn/7" })
H.eq(msg, "simulator listener did not open", "listener never connected")
H.eq(ns.execs[#ns.execs], "/conn/7/bin/close", "listeners closed on failure")

H.done()
