-- Picking one entry of a list. How the list is drawn (a cursor menu, a
-- numbered menu or a dialog) is the front end's business.
local M = {}

local dim, reset = "\27[2m", "\27[0m"

-- The 1-based index of the chosen option, or nil (also for an empty list).
function M.one(title, options, initial)
  if type(options) ~= "table" or #options == 0 then return nil end
  local n = #options
  local first = math.tointeger(initial)
  if first == nil or first < 1 or first > n then first = 1 end
  local index, why = choose(title or "", options, first)
  if index == nil then return nil, why end
  return index
end

-- Label of one item: describe gives one text, or a main text and a detail.
local function label(item, describe)
  if describe == nil then return tostring(item) end
  local main, detail = describe(item)
  main = tostring(main)
  if detail == nil or detail == "" then return main end
  return main .. "  " .. dim .. tostring(detail) .. reset
end
M.label = label

-- The chosen item and its index, or nil.
function M.pick(title, items, describe)
  if type(items) ~= "table" or #items == 0 then return nil end
  local labels = {}
  for i, item in ipairs(items) do labels[i] = label(item, describe) end
  local index, why = M.one(title, labels)
  if index == nil then return nil, why end
  return items[index], index
end

return M
