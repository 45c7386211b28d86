-- usage: once(device) — read every register of the drive into the device's regs/
local M = {}

-- The link and unit the device was bound with.
function M.target(device)
  local link, why = link_target(device .. "/link")
  if not link then return nil, device .. ": it has no link — " .. tostring(why) end
  local unit = math.tointeger(tonumber(tostring(read(device .. "/address") or "")))
  if not unit then return nil, device .. ": it has no unit address" end
  return link, unit
end

function M.once(device)
  local link, unit = M.target(device)
  if not link then return nil, unit end
  local raw, why = use("/scripts/lib/dvr-36-profile"):refresh(device .. "/regs", link, unit)
  if not raw then return nil, device .. ": " .. tostring(why) end
  return true
end

return M
