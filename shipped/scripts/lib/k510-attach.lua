-- usage: — attach the k510 device profile
-- The evaporator unit on a bound device: its status and the heater status it keeps, read
-- every second, and its parameters, whose edits go out as queued tickets.
local status = use("/scripts/lib/profile").attach(arg, {
  name = "k510", protocol = "jqq", family = "tavrin", match = { model = "510" },
  blocks = {
    { name = "status", descriptor = "k510/status", poll = 1 },
    { name = "heat-status", descriptor = "k510/heat-status", poll = 1 },
    { name = "params", descriptor = "k510/params", poll = 10, edits = "queued" },
  },
  views = { "status", "heat-status", "params" },
  -- The face's CAN sniff switch: the unit's own command; the frames go to <device>/can.
  actions = {
    { name = "sniff", script = "/families/tavrin/devices/virela_evap/bin/sniff",
      usage = "<on | off> — the unit's CAN sniffer, its frames as lines of can",
      needs = "poweruser" },
  },
  files = true,
})
-- The model's own commands as cmds/, beside the protocol's.
if status == 0 then
  local device = arg[1]:sub(1, 1) == "/" and arg[1] or ("/dev/live/" .. arg[1])
  assert(use("/protocols/registered/jqq/lib/k510").attach(device, device .. "/jqq/frame"))
  -- The stream the face's CAN log shows, a line a frame while the sniffer is on.
  assert(use("/families/tavrin/devices/virela_evap/sniffer").stream(device))
  -- The panel step: the face's slots are linked to this device when its face opens.
  assert(use("/scripts/lib/face-slots").install(device, "k510"))
end
return status
