-- usage: <link> <slave> <address> <value>… — set holding registers
--[[ help
write <link> <slave> <address> <value>...

Writes holding registers of one unit on a link, from the address on: one value
with function 0x06, several (up to 123) with 0x10 — the count decides.

    /protocols/registered/modbus/bin/write <link> 1 0x0020 1500        one register
    /protocols/registered/modbus/bin/write <link> 1 0x0020 1500 200    two, in one request

The unit's echo is checked, so a controller that clamped a value says so at once
instead of being found out later. It writes what it is told and holds no
register map: a profile is what knows which values make sense. Numbers may be
written in hexadecimal; a register holds 0 to 65535.

It changes the unit, so it needs poweruser (`su poweruser`), as does every frame
that is not a read, written into a Modbus link by any road; `read` works at user.
]]
local ansi = use("/scripts/lib/ansi")
local rtu = use("/protocols/registered/modbus/lib/rtu")

local usage = "usage: write <link> <slave> <address> <value>..."

local function refuse(text)
  ansi.error(text)
  return 1
end

if #arg < 4 then return refuse(usage) end
local link, unit, address = rtu.target(arg[1], arg[2], arg[3])
if not link then return refuse(unit) end
local values = {}
for i = 4, #arg do
  local v = rtu.number(arg[i])
  if v == nil then return refuse(arg[i] .. ": a register value is a number, 0 to 65535") end
  values[#values + 1] = v
end

local ok, why = rtu.write(link, unit, address, values)
if not ok then return refuse(why) end
if #values == 1 then
  print(string.format("unit %d: %d written at %d", unit, values[1], address))
else
  print(string.format("unit %d: %d registers written from %d", unit, #values, address))
end
return 0
