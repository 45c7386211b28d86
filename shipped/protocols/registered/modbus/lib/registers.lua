-- Register maps: a profile declares its fields, one unsigned 16-bit holding
-- register each, and the map publishes them as nodes, reads them in one request
-- and checks a value before it is written.
--
-- A field: name, register (address), caption, unit, hint, section, format (as for
-- string.format without the "%", such as ".1f"), scale and zero (the shown value
-- is (raw - zero) * scale; 1 and 0 when left out), min and max (shown units),
-- values (raw number -> label, for an enumeration), readonly.
local M = {}

local rtu = use("/protocols/registered/modbus/lib/rtu")

local Map = {}
Map.__index = Map

local function one_component(word)
  return type(word) == "string" and word ~= "" and word ~= "." and word ~= ".." and not word:find("/", 1, true)
end

local function check_field(f)
  if type(f) ~= "table" then return nil, "a field is a table with a name and a register" end
  if not one_component(f.name) then return nil, "a field's name is one path component, not " .. tostring(f.name) end
  local where = "field " .. f.name
  if math.type(f.register) ~= "integer" or f.register < 0 or f.register > 0xffff then
    return nil, where .. ": a register address is 0 to 65535"
  end
  if f.scale ~= nil and (type(f.scale) ~= "number" or f.scale == 0) then
    return nil, where .. ": scale is a number other than 0"
  end
  if f.zero ~= nil and type(f.zero) ~= "number" then return nil, where .. ": zero is a raw register count" end
  for _, bound in ipairs({ "min", "max" }) do
    if f[bound] ~= nil and type(f[bound]) ~= "number" then return nil, where .. ": " .. bound .. " is a number" end
  end
  if f.min and f.max and f.min > f.max then return nil, where .. ": min is above max" end
  if f.values ~= nil then
    if type(f.values) ~= "table" then return nil, where .. ": values maps raw numbers to labels" end
    for raw, label in pairs(f.values) do
      if math.type(raw) ~= "integer" or raw < 0 or raw > 0xffff or type(label) ~= "string" then
        return nil, where .. ": values maps raw numbers (0 to 65535) to labels"
      end
    end
  end
  return true
end

-- Builds a map from the fields; every field must fit one read, so the span from
-- the lowest register to the highest is at most 125 registers.
function M.map(fields)
  if type(fields) ~= "table" or #fields == 0 then return nil, "a register map needs at least one field" end
  local map = setmetatable({ fields = {}, by_name = {} }, Map)
  local first, last
  for i, f in ipairs(fields) do
    local ok, why = check_field(f)
    if not ok then return nil, why end
    if map.by_name[f.name] then return nil, "field " .. f.name .. " is declared twice" end
    local field = {}
    for k, v in pairs(f) do field[k] = v end
    field.scale, field.zero = f.scale or 1, f.zero or 0
    map.fields[i], map.by_name[f.name] = field, field
    first = math.min(first or f.register, f.register)
    last = math.max(last or f.register, f.register)
  end
  if last - first + 1 > rtu.max_read then
    return nil, string.format("registers %d to %d are %d, more than one read of %d", first, last, last - first + 1,
      rtu.max_read)
  end
  map.first, map.count = first, last - first + 1
  return map
end

local function shown(field, raw) return (raw - field.zero) * field.scale end

-- The text of a raw register: its label, or the shown value in the field's format.
function M.text(field, raw)
  if field.values and field.values[raw] then return field.values[raw] end
  local value = shown(field, raw)
  if field.format then return string.format("%" .. field.format, value) end
  if math.type(value) == "float" and value == math.floor(value) and math.abs(value) < 2 ^ 53 then
    return string.format("%d", value)
  end
  return tostring(value)
end

-- The raw register for a written text: a label or a number in shown units, inside
-- the field's limits and what 16 bits hold. Answers the raw value, or nil and why.
function Map:encode(name, text)
  local field = self.by_name[name]
  if not field then return nil, tostring(name) .. ": no such field in this map" end
  if field.readonly then return nil, name .. ": the device reports it, it cannot be written" end
  text = tostring(text):gsub("^%s+", ""):gsub("%s+$", "")
  if field.values then
    for raw, label in pairs(field.values) do
      if label == text then return raw end
    end
  end
  local value = as_number(text)
  if value == nil then
    if field.values then
      local labels = {}
      for _, label in pairs(field.values) do labels[#labels + 1] = label end
      table.sort(labels)
      return nil, name .. ": say one of " .. table.concat(labels, ", ")
    end
    return nil, name .. ": " .. text .. " is not a number"
  end
  local unit = field.unit and (" " .. field.unit) or ""
  if field.min and value < field.min then return nil, string.format("%s: %s is below %g%s", name, text, field.min, unit) end
  if field.max and value > field.max then return nil, string.format("%s: %s is above %g%s", name, text, field.max, unit) end
  local raw = math.floor(value / field.scale + field.zero + 0.5)
  if raw < 0 or raw > 0xffff then return nil, name .. ": " .. text .. " does not fit a 16-bit register" end
  return raw
end

-- Makes a value node for every field under at (made when missing), with its
-- presentation data.
function Map:publish(at, owner)
  local made, err = use("/scripts/lib/tree").mkdirp(at)
  if not made then return nil, err end
  for _, field in ipairs(self.fields) do
    local ok, why = publish(at .. "/" .. field.name, "", {
      caption = field.caption,
      unit = field.unit,
      hint = field.hint,
      section = field.section,
      format = field.format,
      -- Marked, not made read-only: a read-only node would refuse the refresh too.
      reported = field.readonly and "1" or nil,
      register = string.format("0x%04x", field.register),
    }, owner)
    if not ok then return nil, why end
  end
  return true
end

-- One read of the whole span; answers name -> raw register.
function Map:read(link, unit, opts)
  local values, why, category, code = rtu.read(link, unit, self.first, self.count, opts)
  if not values then return nil, why, category, code end
  local raw = {}
  for _, field in ipairs(self.fields) do raw[field.name] = values[field.register - self.first + 1] end
  return raw
end

-- Reads the unit and writes every field's text into its node under at.
function Map:refresh(at, link, unit, opts)
  local raw, why, category, code = self:read(link, unit, opts)
  if not raw then return nil, why, category, code end
  for _, field in ipairs(self.fields) do
    local ok, err = put(at .. "/" .. field.name, M.text(field, raw[field.name]))
    if not ok then return nil, err, "link" end
  end
  return raw
end

-- The map as a device block's record: every register of the span as an unsigned 16-bit
-- number, low byte first, register first + i at bytes 2i and 2i + 1. A block whose
-- descriptor lays its fields out so is read with function 3 and written with 16.
function Map:record(raw)
  local parts = {}
  for i = 1, self.count do parts[i] = 0 end
  for _, field in ipairs(self.fields) do parts[field.register - self.first + 1] = raw[field.name] or 0 end
  return string.pack("<" .. string.rep("I2", self.count), table.unpack(parts))
end

-- name -> raw register of a record, or nil and why.
function Map:registers(record)
  if type(record) ~= "string" or #record ~= 2 * self.count then
    return nil, string.format("a record of this map has %d bytes, not %d", 2 * self.count, #tostring(record))
  end
  local raw = {}
  for _, field in ipairs(self.fields) do
    raw[field.name] = string.unpack("<I2", record, 2 * (field.register - self.first) + 1)
  end
  return raw
end

-- One read of the unit as a record.
function Map:fetch(link, unit, opts)
  local raw, why, category, code = self:read(link, unit, opts)
  if not raw then return nil, why, category, code end
  return self:record(raw)
end

-- Sends what a record changes: the unit is read first, and every writable register
-- that differs goes out, a register alone with 0x06 and a run of neighbours with 0x10.
-- What the unit reports is never written back to it.
function Map:store(link, unit, record, opts)
  local wanted, bad = self:registers(record)
  if not wanted then return nil, bad, "argument" end
  local current, why, category, code = self:read(link, unit, opts)
  if not current then return nil, why, category, code end
  local changed = {}
  for _, field in ipairs(self.fields) do
    if not field.readonly and wanted[field.name] ~= current[field.name] then
      changed[#changed + 1] = { register = field.register, value = wanted[field.name] }
    end
  end
  table.sort(changed, function(a, b) return a.register < b.register end)
  local i = 1
  while i <= #changed do
    local first, values = changed[i].register, { changed[i].value }
    while changed[i + 1] and changed[i + 1].register == first + #values and #values < rtu.max_write do
      i = i + 1
      values[#values + 1] = changed[i].value
    end
    local ok, err, kind, number = rtu.write(link, unit, first, values, opts)
    if not ok then return nil, err, kind, number end
    i = i + 1
  end
  return true
end

-- Checks the text against the field and writes it with 0x06.
function Map:write(link, unit, name, text, opts)
  local raw, why = self:encode(name, text)
  if raw == nil then return nil, why, "argument" end
  return rtu.write(link, unit, self.by_name[name].register, { raw }, opts)
end

return M
