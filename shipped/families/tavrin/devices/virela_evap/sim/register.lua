-- Makes the virela simulator known to `sim`.
local at, why = use("/scripts/lib/simulators").register({
  protocol = "jqq", name = "virela", source = "/families/tavrin/devices/virela_evap/sim/virela.lua" })
if not at then error(why, 0) end
