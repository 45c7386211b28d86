-- The DVR-12-36V drive's simulator, a Modbus RTU slave: `sim start dvr-36`.
local at, why = use("/scripts/lib/simulators").register({
  protocol = "modbus",
  name = "dvr-36",
  source = "/families/tavrin/devices/dvr-36/sim/dvr-36.lua",
})
if not at then error("dvr-36 simulator: " .. tostring(why), 0) end
return 0
