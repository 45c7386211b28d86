-- Profile dvr-36: the Modbus drive. Modbus cannot ask a unit what it is, so there is no
-- match: the profile is chosen by hand (probe/manual) after a bind.
use("/families/tavrin/register-profile.lua").register({
  protocol = "modbus", name = "dvr-36", family = "tavrin", guide = "/families/tavrin/devices/dvr-36/agent.md",
  attach = "/scripts/lib/dvr-36-attach",
})
