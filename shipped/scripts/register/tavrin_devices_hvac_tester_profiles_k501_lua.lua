-- Profile k501: the HVAC component tester, known by the model number its identity gives (its family byte is the protocol's).
use("/families/tavrin/register-profile.lua").register({
  protocol = "jqq", name = "k501", family = "tavrin", match = { model = "501" },
  guide = "/families/tavrin/devices/hvac_tester/agent.md", attach = "/scripts/lib/k501-attach",
})
