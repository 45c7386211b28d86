-- Profile k512: the BLDC-FOC drive, known by the model number its identity gives (its family byte is the protocol's).
use("/families/tavrin/register-profile.lua").register({
  protocol = "jqq", name = "k512", family = "tavrin", match = { model = "512" },
  guide = "/families/tavrin/devices/bldc_foc/agent.md", attach = "/families/tavrin/devices/bldc_foc/attach",
})
