-- usage: — attach the k501 device profile
-- The HVAC tester on a bound device: its status block, read every second, with a view,
-- and its commands.
local status = use("/scripts/lib/profile").attach(arg, {
  name = "k501", protocol = "jqq", family = "tavrin", match = { model = "501" },
  blocks = { { name = "status", descriptor = "k501/status", poll = 1 } },
  views = { "status" },
  -- The face's forms and buttons: the tester's own commands, each confirmed.
  actions = {
    { name = "set-io", script = "/families/tavrin/devices/hvac_tester/bin/set-io",
      usage = "<channel> <off | on | pwm> <duty ‰> — drive one output", needs = "poweruser" },
    { name = "set-motor", script = "/families/tavrin/devices/hvac_tester/bin/set-motor",
      usage = "<motor> <off | on | pwm> <duty ‰> — drive one flap motor", needs = "poweruser" },
    { name = "set-vent", script = "/families/tavrin/devices/hvac_tester/bin/set-vent",
      usage = "<volts> — the blower's 0-10 V output", needs = "poweruser" },
    { name = "clear-faults", script = "/families/tavrin/devices/hvac_tester/bin/clear-faults",
      usage = "— clear the latched faults", needs = "poweruser" },
  },
  files = true,
})
-- The model's own commands as cmds/, beside the protocol's.
if status == 0 then
  local device = arg[1]:sub(1, 1) == "/" and arg[1] or ("/dev/live/" .. arg[1])
  assert(use("/protocols/registered/jqq/lib/k501").attach(device, device .. "/jqq/frame"))
  -- The forms' fields: what each output verb takes, in its order.
  assert(use("/families/tavrin/devices/hvac_tester/outputs").arguments(device))
  -- The panel step: the face's slots are linked to this device when its face opens.
  assert(use("/scripts/lib/face-slots").install(device, "k501"))
end
return status
