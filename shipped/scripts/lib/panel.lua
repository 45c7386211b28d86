-- A device's panel: the kind under /panels/registered/device with the highest
-- `priority` that suits the device (its `info` naming any: 1, or the device's protocol
-- or profile), made through the window's panel verb, its src/0 linked to the device.
-- The device is released when its last panel closes, unless
-- /settings/panels/release-on-close is 0.
local front = use("/scripts/lib/front")
local live = use("/scripts/lib/live")

local M = {}

M.kinds = "/panels/registered/device"

local trim = live.trim

local function suits(kind, device)
  local info = tostring(read(kind .. "/info") or "")
  if info:find("any: 1", 1, true) then return true end
  local protocol, profile = trim(read(device .. "/protocol")), trim(read(device .. "/profile"))
  return (protocol ~= "" and info:find("protocol: " .. protocol, 1, true) ~= nil)
    or (profile ~= "" and info:find("profile: " .. profile, 1, true) ~= nil)
end

-- The kinds that suit the device, best first; ties keep the listing order.
function M.choices(device)
  local found = {}
  for i, name in ipairs(ls(M.kinds) or {}) do
    local at = M.kinds .. "/" .. name
    if suits(at, device) then
      found[#found + 1] = { name = "device/" .. name, priority = tonumber(trim(read(at .. "/priority"))) or 0, order = i }
    end
  end
  table.sort(found, function(a, b)
    if a.priority ~= b.priority then return a.priority > b.priority end
    return a.order < b.order
  end)
  return found
end

-- The panels open on the device: <device>/panels/<n> links to them.
local function open_panels(device)
  local alive = {}
  for _, name in ipairs(ls(device .. "/panels") or {}) do
    local entry = device .. "/panels/" .. name
    local panel = link_target(entry)
    if panel and exists(panel) then alive[#alive + 1] = name else rm(entry) end
  end
  return alive
end

-- Opens the device's best panel; answers the panel's address.
function M.open(device, placement)
  local choices = M.choices(device)
  if #choices == 0 then return nil, device .. ": no panel kind suits this device" end
  local panel, why = front.panel(choices[1].name, device, placement)
  if not panel then return nil, why end
  if exists(panel .. "/src") and not exists(panel .. "/src/0") then symlink(device, panel .. "/src/0") end
  if not exists(device .. "/panels") then mkdir(device .. "/panels") end
  local n = #(ls(device .. "/panels") or {})
  while exists(device .. "/panels/" .. n) do n = n + 1 end
  symlink(panel, device .. "/panels/" .. n)
  return panel
end

-- Called when one of the device's panels has closed: the last one hands the device back.
function M.closed(device)
  if #open_panels(device) > 0 then return false end
  if trim(read("/settings/panels/release-on-close")) == "0" then return false end
  if not exists(device .. "/bin/release") then return false end
  return exec({ device .. "/bin/release" }, true) == 0
end

return M
