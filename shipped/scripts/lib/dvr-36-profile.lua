-- usage: — the DVR-12-36V drive's register map
-- The drive's holding registers as one map: what it is told (command, set-point,
-- acceleration, current limit) and what it reports.
local registers = use("/protocols/registered/modbus/lib/registers")

return assert(registers.map({
  { name = "command", register = 0x0000, caption = "Command", values = { [0] = "stop", [1] = "run", [2] = "reset" } },
  { name = "set-point", register = 0x0001, caption = "Speed set-point", unit = "rpm", min = 0, max = 4000 },
  { name = "acceleration", register = 0x0002, caption = "Acceleration", unit = "rpm/s", min = 1, max = 10000 },
  { name = "current-limit", register = 0x0003, caption = "Current limit", unit = "A", scale = 0.01, format = ".2f",
    min = 0, max = 30 },
  { name = "state", register = 0x0010, caption = "State", readonly = true,
    values = { [0] = "stopped", [1] = "running", [2] = "fault" } },
  { name = "speed", register = 0x0011, caption = "Speed", unit = "rpm", readonly = true },
  { name = "bus-voltage", register = 0x0012, caption = "Bus voltage", unit = "V", scale = 0.1, format = ".1f",
    readonly = true },
  { name = "current", register = 0x0013, caption = "Motor current", unit = "A", scale = 0.01, format = ".2f",
    readonly = true },
  { name = "temperature", register = 0x0014, caption = "Temperature", unit = "°C", zero = 40, readonly = true },
  { name = "fault", register = 0x0015, caption = "Fault code", readonly = true },
  { name = "model", register = 0x0020, caption = "Model", readonly = true },
  { name = "firmware", register = 0x0021, caption = "Firmware", format = "04x", readonly = true },
}))
