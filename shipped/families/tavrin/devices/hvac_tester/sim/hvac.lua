-- The k501 HVAC tester as a JQQ peer on this machine: [port] [unit] [options].
return use("/families/tavrin/sim/jqq-device.lua").run({
  sim = "hvac", name = "k501 HVAC tester", serial = "HV501001", model = 501,
  uuid = "\x74\x76\x01\xf5\x00\x00\x00\x00\x00\x00\x00\x01",
}, arg)
