-- Profile k510: the evaporator unit, known by the model number its identity gives (its family byte is the protocol's).
use("/families/tavrin/register-profile.lua").register({
  protocol = "jqq", name = "k510", family = "tavrin", match = { model = "510" },
  guide = "/families/tavrin/devices/virela_evap/agent.md", attach = "/scripts/lib/k510-attach",
})
