-- usage: once(device) — read every register of the drive into the device's regs/
-- The drive's registers are the block regs/ (record dvr-36/regs): read with function 3
-- and written with 16, the numbers its descriptor gives as get and set.
local block = use("/scripts/lib/block")

local M = {}

-- The link and unit the device was bound with.
function M.target(device)
  local link, why = link_target(device .. "/link")
  if not link then return nil, device .. ": it has no link — " .. tostring(why) end
  local unit = math.tointeger(tonumber(tostring(read(device .. "/address") or "")))
  if not unit then return nil, device .. ": it has no unit address" end
  return link, unit
end

-- How the block's commands reach the drive, for the block library and the workers.
function M.transact(device)
  local map = use("/scripts/lib/dvr-36-profile")
  return function(number, payload, seconds)
    local link, unit = M.target(device)
    if not link then return nil, unit end
    local opts = { budget = seconds }
    -- An exception is the drive's refusal: its code and what the code means go on.
    local function failed(why, category, code)
      if category ~= "exception" then return nil, why end
      return nil, why, code, use("/protocols/registered/modbus/lib/rtu").exceptions[code]
    end
    if number == 3 then
      local record, why, category, code = map:fetch(link, unit, opts)
      if not record then return failed(why, category, code) end
      return record
    end
    if number == 16 then
      local stored, why, category, code = map:store(link, unit, payload, opts)
      if not stored then return failed(why, category, code) end
      return ""
    end
    return nil, "the drive has no command " .. tostring(number)
  end
end

function M.once(device)
  local record, why = block.fetch(device .. "/regs", M.transact(device))
  if not record then return nil, device .. ": " .. tostring(why) end
  return true
end

return M
