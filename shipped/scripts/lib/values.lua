-- Value descriptions that do not need a device: enum lists in the
-- schema.values form ("0=off 1=on 2=\"in progress\"") and bit sets.
local M = {}

local blank = "[ \t\r\n\v\f]"

local function is_integer_text(s)
  return s:match("^%-?%d+$") ~= nil
end

local function to_integer(s)
  if not is_integer_text(s) then return nil end
  return math.tointeger(tonumber(s))
end

-- Parses a declaration into an array of {value = integer, label = text}.
-- A malformed declaration gives nil and a message naming the bad entry.
function M.enum_entries(text)
  if type(text) == "table" then return text end
  if text == nil then return {} end
  text = tostring(text)
  local entries, pos, n = {}, 1, #text
  while true do
    pos = text:find("[^ \t\r\n\v\f]", pos)
    if not pos then break end
    local number_end = text:find("[= \t\r\n\v\f]", pos) or n + 1
    local number = text:sub(pos, number_end - 1)
    local value = to_integer(number)
    if not value then
      return nil, "'" .. number .. "' is not a number=label entry — write it as 3=label or just 3"
    end
    local label
    if text:sub(number_end, number_end) == "=" then
      local p = number_end + 1
      if text:sub(p, p) == '"' then
        local parts = {}
        p = p + 1
        while true do
          if p > n then
            return nil, "the label of " .. number .. " has no closing quote"
          end
          local c = text:sub(p, p)
          if c == "\\" and p < n then
            parts[#parts + 1] = text:sub(p + 1, p + 1)
            p = p + 2
          elseif c == '"' then
            p = p + 1
            break
          else
            parts[#parts + 1] = c
            p = p + 1
          end
        end
        if p <= n and not text:sub(p, p):match(blank) then
          return nil, "the quoted label of " .. number .. " must be followed by a blank"
        end
        label = table.concat(parts)
        pos = p
      else
        local label_end = text:find(blank, p) or n + 1
        label = text:sub(p, label_end - 1)
        pos = label_end
      end
    else
      label = number
      pos = number_end
    end
    entries[#entries + 1] = { value = value, label = label }
  end
  return entries
end

-- The label as a declaration writes it: quoted when a blank, a quote or a
-- backslash (or nothing at all) would otherwise break the list apart.
function M.quote_label(label)
  label = tostring(label)
  if label ~= "" and not label:find('[ "\\\t\n\v\f\r]') then return label end
  return '"' .. label:gsub('[\\"]', "\\%0") .. '"'
end

local function entries_of(decl)
  local entries = M.enum_entries(decl)
  return entries or {}
end

-- The label declared for a value (a number or its text), or nil.
function M.enum_label(decl, value)
  local v = value
  if type(v) == "string" then v = to_integer((v:gsub("^" .. blank .. "+", ""):gsub(blank .. "+$", ""))) end
  if math.type(v) ~= "integer" then v = math.tointeger(v) end
  if v == nil then return nil end
  for _, e in ipairs(entries_of(decl)) do
    if e.value == v then return e.label end
  end
  return nil
end

-- The value declared for a label, or nil. A declared number stands for itself.
function M.enum_value(decl, label)
  label = tostring(label)
  local entries = entries_of(decl)
  for _, e in ipairs(entries) do
    if e.label == label then return e.value end
  end
  local v = to_integer(label)
  if v then
    for _, e in ipairs(entries) do
      if e.value == v then return v end
    end
  end
  return nil
end

function M.enum_labels(decl)
  local labels = {}
  for i, e in ipairs(entries_of(decl)) do labels[i] = e.label end
  return labels
end

-- An unsigned 64-bit mask from a decimal text, or nil; Lua integers hold the
-- upper half as negative numbers, which is the same bit pattern.
local function parse_mask(text)
  local digits = text:match("^" .. blank .. "*(%d+)" .. blank .. "*$")
  if not digits then return nil end
  digits = digits:gsub("^0+(%d)", "%1")
  local max = "18446744073709551615"
  if #digits > #max or (#digits == #max and digits > max) then return nil end
  local mask = 0
  for i = 1, #digits do
    mask = mask * 10 + (digits:byte(i) - 48) -- wraps modulo 2^64, as wanted
  end
  return mask
end

local function bit_labels(labels)
  local by_bit = {}
  if type(labels) == "string" or labels == nil then
    for _, e in ipairs(entries_of(labels)) do by_bit[e.value] = e.label end
  elseif type(labels) == "table" then
    for k, v in pairs(labels) do
      if type(v) == "table" then
        if math.type(v.value) == "integer" then by_bit[v.value] = tostring(v.label) end
      elseif math.type(k) == "integer" then
        by_bit[k] = tostring(v)
      end
    end
  end
  return by_bit
end

-- Names the set bits of a mask in bit order; bits without a label are shown
-- together as one more entry with the rest of the mask in hexadecimal.
function M.flags_text(mask, labels, unknown_label)
  local m
  if math.type(mask) == "integer" then
    m = mask
  elseif math.type(mask) == "float" and math.tointeger(mask) then
    m = math.tointeger(mask)
  else
    m = parse_mask(tostring(mask))
    if not m then return tostring(mask) end
  end
  local by_bit = bit_labels(labels)
  local names, rest = {}, 0
  for bit = 0, 63 do
    local b = 1 << bit
    if m & b ~= 0 then
      local label = by_bit[bit]
      if label then names[#names + 1] = label else rest = rest | b end
    end
  end
  if rest ~= 0 then
    names[#names + 1] = (unknown_label or "unknown bits") .. " " .. string.format("0x%04x", rest)
  end
  return table.concat(names, ", ")
end

return M
