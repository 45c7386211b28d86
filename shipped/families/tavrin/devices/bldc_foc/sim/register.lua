-- Makes the bldc-foc simulator known to `sim`.
local at, why = use("/scripts/lib/simulators").register({
  protocol = "jqq", name = "bldc-foc", source = "/families/tavrin/devices/bldc_foc/sim/bldc-foc.lua" })
if not at then error(why, 0) end
