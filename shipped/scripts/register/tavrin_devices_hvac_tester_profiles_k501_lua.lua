-- Profile k501: the HVAC component tester, known by the family number its identity gives.
use("/families/tavrin/register-profile.lua").register({
  protocol = "jqq", name = "k501", family = "tavrin", match = { family = "501" }, attach = "/scripts/lib/k501-attach",
})
