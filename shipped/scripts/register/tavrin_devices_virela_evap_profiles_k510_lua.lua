-- Profile k510: the evaporator unit, known by the family number its identity gives.
use("/families/tavrin/register-profile.lua").register({
  protocol = "jqq", name = "k510", family = "tavrin", match = { family = "510" }, attach = "/scripts/lib/k510-attach",
})
