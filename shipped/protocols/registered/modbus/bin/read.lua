-- usage: <link> <slave> <address> [count] — read holding registers
--[[ help
read <link> <slave> <address> [count]

Reads holding registers of one unit on a link and prints each on a line of its
own: the address, the value in decimal and the value in hexadecimal.

    /protocols/registered/modbus/bin/read <link> 1 0x0010 4
                            four registers of unit 1, from 16 on

It knows nothing about the device, and that is its purpose: Modbus has no
identity, so the first step with a new controller is reading an address out of
its manual. A profile comes afterwards. Addresses (and the other numbers) may be
written in hexadecimal, 0x0010. A count is 1 to 125 and defaults to 1.
]]
local ansi = use("/scripts/lib/ansi")
local rtu = use("/protocols/registered/modbus/lib/rtu")

local usage = "usage: read <link> <slave> <address> [count]"

local function refuse(text)
  ansi.error(text)
  return 1
end

if #arg < 3 or #arg > 4 then return refuse(usage) end
local link, unit, address = rtu.target(arg[1], arg[2], arg[3])
if not link then return refuse(unit) end
local count = 1
if arg[4] ~= nil then
  count = rtu.number(arg[4])
  if count == nil then return refuse(arg[4] .. ": a count is a number of registers, 1 to 125") end
end

local values, why = rtu.read(link, unit, address, count)
if not values then return refuse(why) end
for i, v in ipairs(values) do
  print(string.format("%5d  %5d  0x%04x", address + i - 1, v, v))
end
return 0
