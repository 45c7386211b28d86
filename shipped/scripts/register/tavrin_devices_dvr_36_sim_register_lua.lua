-- The DVR-12-36V drive's simulator, a Modbus RTU slave: `sim start dvr-36`.
local at, why = use("/scripts/lib/simulators").register({
  protocol = "modbus",
  name = "dvr-36",
  source = "/families/tavrin/devices/dvr-36/sim/dvr-36.lua",
  -- Modbus has no identity to probe: the drive's profile is named before the cable.
  connect_first = "a Modbus drive is bound by hand: `write /settings/probe/manual dvr-36` first, "
    .. "and `write /settings/probe/manual automatic` when done",
})
if not at then error("dvr-36 simulator: " .. tostring(why), 0) end
return 0
