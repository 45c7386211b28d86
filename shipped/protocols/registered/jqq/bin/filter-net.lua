-- usage: [<endpoint> | --ids] — recognise JQQ network discovery endpoints
--[[ help
filter-net [<endpoint> | --ids] — recognise JQQ network discovery endpoints

With an endpoint (a name under /transports/net/bus, or its address) it prints nothing
and exits 0 when the endpoint's protocol node names this protocol (what discover-net
publishes), 1 otherwise. Without arguments it lists the recognised endpoints with
their address and port; --ids prints the bare names, one per line.
]]
local bus = "/transports/net/bus"

local function recognised(endpoint)
  local protocol = read(endpoint .. "/protocol")
  return protocol ~= nil and tostring(protocol) == "jqq"
end

local word = arg[1]
if #arg > 1 then error("usage: filter-net [<endpoint> | --ids]", 0) end
if word ~= nil and word ~= "--ids" then
  return recognised(word:sub(1, 1) == "/" and word or (bus .. "/" .. word)) and 0 or 1
end
for _, name in ipairs(ls(bus) or {}) do
  local at = bus .. "/" .. name
  if recognised(at) then
    print(word == "--ids" and name
      or string.format("%s  %s:%s", name, tostring(read(at .. "/ip") or "?"), tostring(read(at .. "/port") or "?")))
  end
end
return 0
