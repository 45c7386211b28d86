-- usage: [--ids] — which USB endpoints are JQQ devices
--[[ help
filter-usb [--ids] — which USB endpoints are JQQ devices
filter-usb <endpoint>

Lists the endpoints under /transports/usb/bus that this protocol recognises by their
vendor and product id (the USB identities of lib/jqq); --ids prints the bare names,
one per line. With an endpoint it prints nothing and exits 0 when the endpoint is a
JQQ device and 1 otherwise, which is how /protocols/bin/filter-usb asks.
]]
local jqq = use("/protocols/registered/jqq/lib/jqq")
local bus = "/transports/usb/bus"

local function recognised(endpoint)
  local conn = read(endpoint .. "/conn")
  if conn == nil then return false end
  local vid, pid = tostring(conn):match("^USB[UF]/[^/]*/(%x+)/(%x+)$")
  if not vid then return false end
  vid, pid = tonumber(vid, 16), tonumber(pid, 16)
  for _, id in ipairs(jqq.usb) do
    if id.vid == vid and id.pid == pid then return true end
  end
  return false
end

local word = arg[1]
if #arg > 1 then error("usage: filter-usb [--ids] | <endpoint>", 0) end
if word ~= nil and word ~= "--ids" then
  return recognised(word:sub(1, 1) == "/" and word or (bus .. "/" .. word)) and 0 or 1
end
for _, name in ipairs(ls(bus) or {}) do
  local at = bus .. "/" .. name
  if recognised(at) then print(word == "--ids" and name or (name .. "  " .. tostring(read(at .. "/conn")))) end
end
return 0
