-- Profile k512: the BLDC-FOC drive, known by the family number its identity gives.
use("/families/tavrin/register-profile.lua").register({
  protocol = "jqq", name = "k512", family = "tavrin", match = { family = "512" },
  docs = read("/families/tavrin/devices/bldc_foc/agent.md"), attach = "/families/tavrin/devices/bldc_foc/attach",
})
