-- The k510 evaporator unit as a JQQ peer on this machine: [port] [unit] [options].
return use("/families/tavrin/sim/jqq-device.lua").run({
  sim = "virela", name = "k510 Virela evap", serial = "EV510001", model = 510,
  uuid = "\x74\x76\x01\xfe\x00\x00\x00\x00\x00\x00\x00\x01",
}, arg)
