-- The k512 BLDC-FOC drive as a JQQ peer on this machine: [port] [unit] [options].
return use("/families/tavrin/sim/jqq-device.lua").run({
  sim = "bldc-foc", name = "k512 BLDC-FOC", serial = "FC512001", model = 512,
  uuid = "\x74\x76\x02\x00\x00\x00\x00\x00\x00\x00\x00\x01",
}, arg)
