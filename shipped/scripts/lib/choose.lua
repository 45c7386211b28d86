-- Picking one entry of a list. How the list is drawn (a cursor menu, a
-- numbered menu or a dialog) is the front end's business.
local M = {}

local dim, reset = "\27[2m", "\27[0m"

-- The 1-based index of the chosen option, or nil (also for an empty list). headings,
-- when given, names sections by the option they stand above: { [5] = "Sensor" }.
function M.one(title, options, initial, headings)
  if type(options) ~= "table" or #options == 0 then return nil end
  local n = #options
  local first = math.tointeger(initial)
  if first == nil or first < 1 or first > n then first = 1 end
  local index, why = choose(title or "", options, first, nil, headings)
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

-- An entry of a list for pick that names the items after it, as a section of a block
-- does: drawn as a heading, never chosen.
local heading_mark = {}
function M.heading(text) return { [heading_mark] = tostring(text) } end

-- The chosen item and its index in items, or nil.
function M.pick(title, items, describe)
  if type(items) ~= "table" or #items == 0 then return nil end
  local labels, headings, index_of = {}, {}, {}
  local any = false
  for i, item in ipairs(items) do
    if type(item) == "table" and item[heading_mark] then
      headings[#labels + 1], any = item[heading_mark], true
    else
      labels[#labels + 1] = label(item, describe)
      index_of[#labels] = i
    end
  end
  if #labels == 0 then return nil end
  local index, why = M.one(title, labels, nil, any and headings or nil)
  if index == nil then return nil, why end
  return items[index_of[index]], index_of[index]
end

return M
