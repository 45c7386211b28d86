-- Fixed wire records from layout tables: a layout is { size = bytes, fields = {
-- { name = "serial", offset = 0, format = "text", size = 8 }, ... } } with formats
-- u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 (little-endian), text (NUL-padded, size
-- bytes) and bytes (size bytes as they are). The generated command modules carry
-- such tables; decode and encode keep a record's bytes and its named fields apart.
local M = {}

local formats = {
  u8 = { "<I1", 1 }, u16 = { "<I2", 2 }, u32 = { "<I4", 4 }, u64 = { "<I8", 8 },
  i8 = { "<i1", 1 }, i16 = { "<i2", 2 }, i32 = { "<i4", 4 }, i64 = { "<i8", 8 },
  f32 = { "<f", 4 }, f64 = { "<d", 8 },
}

local function width(field)
  if field.format == "text" or field.format == "bytes" then return field.size end
  local f = formats[field.format]
  return f and f[2]
end

-- Answers the layout, or nil and what is wrong with it.
function M.check(layout)
  if type(layout) ~= "table" or math.type(layout.size) ~= "integer" or type(layout.fields) ~= "table" then
    return nil, "a record layout is a table with a size and its fields"
  end
  for _, field in ipairs(layout.fields) do
    local w = width(field)
    if type(field.name) ~= "string" or math.type(field.offset) ~= "integer" or math.type(w) ~= "integer" then
      return nil, "field " .. tostring(field.name) .. ": give it a name, an offset and a known format"
    end
    if field.offset < 0 or w < 1 or field.offset + w > layout.size then
      return nil, "field " .. field.name .. " does not fit in a record of " .. layout.size .. " bytes"
    end
  end
  return layout
end

-- The named fields of bytes, which must be exactly the record's size.
function M.decode(layout, bytes)
  local ok, why = M.check(layout)
  if not ok then return nil, why end
  if type(bytes) ~= "string" or #bytes ~= layout.size then
    return nil, "a record of " .. layout.size .. " bytes was expected, not " .. (type(bytes) == "string" and #bytes or 0)
  end
  local out = {}
  for _, field in ipairs(layout.fields) do
    local at = field.offset + 1
    if field.format == "text" then
      local raw = bytes:sub(at, at + field.size - 1)
      out[field.name] = raw:match("^[^%z]*")
    elseif field.format == "bytes" then
      out[field.name] = bytes:sub(at, at + field.size - 1)
    else
      out[field.name] = string.unpack(formats[field.format][1], bytes, at)
    end
  end
  return out
end

-- The record's bytes from named fields; a field not given is zero. Answers nil and why
-- for a value that does not fit its field.
function M.encode(layout, values)
  local ok, why = M.check(layout)
  if not ok then return nil, why end
  values = values or {}
  local parts, at = {}, 0
  local fields = {}
  for _, field in ipairs(layout.fields) do fields[#fields + 1] = field end
  table.sort(fields, function(a, b) return a.offset < b.offset end)
  for _, field in ipairs(fields) do
    if field.offset < at then return nil, "field " .. field.name .. " overlaps the one before it" end
    parts[#parts + 1] = string.rep("\0", field.offset - at)
    local value = values[field.name]
    local piece
    if field.format == "text" or field.format == "bytes" then
      piece = tostring(value or "")
      if #piece > field.size then
        return nil, "field " .. field.name .. " holds " .. field.size .. " bytes, not " .. #piece
      end
      piece = piece .. string.rep("\0", field.size - #piece)
    else
      local packed, err = pcall(string.pack, formats[field.format][1], value or 0)
      if not packed then return nil, "field " .. field.name .. ": " .. tostring(value) .. " does not fit " .. field.format end
      piece = err
    end
    parts[#parts + 1] = piece
    at = field.offset + #piece
  end
  parts[#parts + 1] = string.rep("\0", layout.size - at)
  return table.concat(parts)
end

return M
