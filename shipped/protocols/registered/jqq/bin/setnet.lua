-- usage: [<uid|serial> dhcp|static <ip> <mask> <gw> [save]] — what address a device takes
-- help: setnet [<uid|serial> dhcp|static <ip> <mask> <gw> [save]] — what address a device
-- takes. Tells a device over the JQQ discovery group which network address to take: dhcp,
-- or static with its address, mask and gateway; with save it keeps them in its flash. A
-- serial number is first resolved to the device's identifier by a discovery sweep (up to
-- three, as a datagram can be lost). The device confirms within two seconds. Needs
-- poweruser: the group is unauthenticated, so whoever runs this moves a device off the
-- network.

local discovery = use("/protocols/registered/jqq/lib/discovery")

local usage = "usage: setnet <uid|serial> dhcp|static <ip> <mask> <gw> [save]"

use("/protocols/registered/jqq/lib/command").needs_poweruser("setnet")

local who, mode = arg[1], arg[2]
if who == nil or (mode ~= "dhcp" and mode ~= "static") then error(usage, 0) end
local save = arg[#arg] == "save"
local count = #arg - (save and 1 or 0)
if (mode == "static" and count ~= 5) or (mode == "dhcp" and count ~= 2 and count ~= 5) then error(usage, 0) end
local values = { uid = who, dhcp = mode == "dhcp" and 1 or 0, save = save and 1 or 0, ip = 0, mask = 0, gw = 0 }
if count == 5 then
  for i, name in ipairs({ "ip", "mask", "gw" }) do
    values[name] = discovery.ip_number(arg[2 + i])
    if values[name] == nil then error("setnet: " .. tostring(arg[2 + i]) .. " is not an IPv4 address", 0) end
  end
end

local link, opened = discovery.link()
if not link then error(opened, 0) end
local function done(ok, text)
  if opened then discovery.close(link) end
  if not ok then error(text, 0) end
  print(text)
  return 0
end

-- A datagram can be lost: a device not heard is asked for again, three sweeps at most.
local uid
for _ = 1, 3 do
  local known = discovery.ask(link, "discover", {}, 1) or {}
  for _, a in ipairs(known) do
    if a.uid == who then uid = a.uid end
  end
  for _, a in ipairs(known) do
    if not uid and a.serial == who then uid = a.uid end
  end
  if uid then break end
end
if not uid then return done(false, "setnet: no device answered as " .. who .. " — discover-net lists them") end
values.uid = uid
local confirmed, why = discovery.ask(link, "set_net", values, 2, true)
if not confirmed then return done(false, why) end
if #confirmed == 0 then return done(false, "setnet: " .. uid .. " did not confirm the change") end
return done(true, uid .. ": " .. (mode == "dhcp" and "dhcp" or table.concat({ arg[3], arg[4], arg[5] }, " "))
  .. (save and ", saved" or ""))
