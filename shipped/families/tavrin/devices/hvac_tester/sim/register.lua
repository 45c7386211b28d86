-- Makes the hvac simulator known to `sim`.
local at, why = use("/scripts/lib/simulators").register({
  protocol = "jqq", name = "hvac", source = "/families/tavrin/devices/hvac_tester/sim/hvac.lua" })
if not at then error(why, 0) end
