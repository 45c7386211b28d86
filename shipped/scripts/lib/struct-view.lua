-- Drawing a directory of fields, and editing one. Everything is read from
-- the nodes' metadata, so it works alike for a device block and /settings.
local ansi = assert(use("/scripts/lib/ansi"))
local values = assert(use("/scripts/lib/values"))

local M = {}

M.max_nesting = 64

-- The words of a command on one directory: the directory (nil when not given) and the
-- flags given, each word of `flags` naming the flag it sets; or nil, nil and the refusal
-- of a second directory, `what` saying what there is one of.
function M.words(words, flags, what, usage)
  local at, given = nil, {}
  for i = 1, #words do
    local w = words[i]
    if flags[w] then
      given[flags[w]] = true
    elseif at == nil then
      at = w
    else
      return nil, nil, ansi.red .. w .. ": one " .. what .. " at a time — " .. usage .. ansi.reset
    end
  end
  return at, given
end

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

local function absolute(at)
  return tostring(node(tostring(at)))
end

-- The fields (values) and the subdirectories of a directory, leaving out
-- private names, the bin directory and the raw record child.
function M.contents(at)
  at = absolute(at)
  local m = meta(at) or {}
  local raw = m["schema.raw"]
  local list, why = fields(at)
  if not list then return nil, why end
  local found, groups = {}, {}
  for _, f in ipairs(list) do
    local name = f.name
    if name:sub(1, 1) == "_" or name == raw or (name == "bin" and f.kind == "directory") then
      -- not something a person edits
    elseif f.kind == "value" then
      found[#found + 1] = f
    elseif f.kind == "directory" then
      groups[#groups + 1] = f
    end
  end
  return found, groups
end

-- The fields in sections: each section's fields together, the sections in the order they
-- first appear, the fields of one in their own order. A record that keeps a section's
-- fields apart (a field added at its end) still reads as one section.
function M.by_section(list)
  local order, members = {}, {}
  for _, f in ipairs(list) do
    local section = f.section or ""
    if members[section] == nil then
      members[section] = {}
      order[#order + 1] = section
    end
    table.insert(members[section], f)
  end
  local out = {}
  for _, section in ipairs(order) do
    for _, f in ipairs(members[section]) do out[#out + 1] = f end
  end
  return out
end

function M.caption(f)
  if f.caption and f.caption ~= "" then return f.caption end
  return f.name
end

-- Every field below at, nested groups gathered as sections: each field gets
-- a heading naming the group it came from. Each node is visited once, so a
-- tree that reaches a directory twice still ends.
function M.flatten(at)
  at = absolute(at)
  local out, seen = {}, {}
  local top = meta(at)
  if top and top.id then seen[top.id] = true end
  local function walk(dir, heading, depth)
    if depth > M.max_nesting then error("field directory nesting exceeds 64", 0) end
    local found, groups = M.contents(dir)
    if not found then error(groups, 0) end
    for _, f in ipairs(M.by_section(found)) do
      if not (f.id and seen[f.id]) then
        if f.id then seen[f.id] = true end
        f.heading = heading or f.section
        out[#out + 1] = f
      end
    end
    for _, g in ipairs(groups) do
      if not (g.id and seen[g.id]) then
        if g.id then seen[g.id] = true end
        local title = M.caption(g)
        walk(g.at, heading and (heading .. " / " .. title) or title, depth + 1)
      end
    end
  end
  local ok, why = pcall(walk, at, nil, 1)
  if not ok then return nil, why end
  return out
end

local greens = { ok = true, yes = true, on = true, enabled = true, locked = true }
local dims = { no = true, off = true, disabled = true, none = true, idle = true }
local reds = { error = true, fault = true, fail = true, failed = true, over = true }

local function is_number(text)
  return text:find("^[-+]?%d+%.?%d*[eE]?[-+]?%d*$") ~= nil or text:find("^[-+]?%.%d+$") ~= nil
    or text:find("^0[xX]%x+$") ~= nil
end

-- The colour a value is shown in, from what its text means.
function M.colour(text, is_enum)
  local word = text:lower()
  if greens[word] then return ansi.green end
  if dims[word] then return ansi.dim end
  if reds[word] then return ansi.red end
  if is_enum then return ansi.yellow end
  if is_number(text) then return ansi.white end
  return ansi.cyan
end

-- The value of one field as shown: labels for enums, bit names for bit sets,
-- coloured by meaning, the unit dimmed after it.
function M.value_text(f)
  if f.value == nil then return ansi.dim .. "?" .. ansi.reset end
  local v = trim(f.value)
  local shown, is_enum = v, false
  local kind = f["schema.kind"]
  if f["schema.bits"] ~= nil or kind == "bits" then
    shown, is_enum = values.flags_text(v, f["schema.bits"] or ""), true
  elseif f["schema.values"] ~= nil then
    shown, is_enum = values.enum_label(f["schema.values"], v) or v, true
  elseif f["settings.choices"] ~= nil or kind == "enum" then
    is_enum = true
  end
  local text
  if shown == "" then
    text = ansi.dim .. "—" .. ansi.reset
  else
    text = M.colour(shown, is_enum) .. shown .. ansi.reset
  end
  if f.unit and f.unit ~= "" then text = text .. " " .. ansi.dim .. f.unit .. ansi.reset end
  return text
end

-- The lines of a boxed table of fields (all of them below at when list is
-- not given) and the line that says its values are not live (nil while they
-- are), or nil and the reason.
function M.lines(at, list)
  at = absolute(at)
  if list == nil then
    local why
    list, why = M.flatten(at)
    if not list then return nil, why end
  end
  local m = meta(at) or {}
  local title = (m.caption and m.caption ~= "") and (m.caption .. " — " .. at) or at
  local column = 0
  for _, f in ipairs(list) do column = math.max(column, ansi.width(M.caption(f))) end
  local rows, last = {}, nil
  -- A block whose instrument cannot be heard says so first, and its values are dimmed:
  -- they are the last ones read, not the instrument's as it is now.
  local stale = m["dev.not-live"]
  if stale == "" then stale = nil end
  -- What fills a block read only on request, beside each value not read yet.
  local device, name = at:match("^(.*)/([^/]+)$")
  local unread = device and device ~= "" and (meta(device) or {})["dev.unread." .. name] or nil
  if unread == "" then unread = nil end
  for _, f in ipairs(list) do
    local heading = f.heading
    if heading ~= nil and heading ~= "" and heading ~= last then
      rows[#rows + 1] = ansi.bold .. ansi.blue .. heading .. ansi.reset
      last = heading
    end
    local caption = ansi.pad(M.caption(f), column)
    if f.readonly then caption = ansi.dim .. caption .. ansi.reset end
    local value = M.value_text(f)
    if unread and f.value == nil then value = value .. ansi.dim .. " — " .. unread .. ansi.reset end
    if stale then value = ansi.dim .. ansi.bare(value) .. ansi.reset end
    rows[#rows + 1] = caption .. "  " .. value
  end
  local width = ansi.frame_width(title, rows)
  -- Above the table, whole: the reason is as long as the link's own words.
  local warning = stale and (ansi.yellow .. stale .. ansi.reset) or nil
  local out = { warning }
  out[#out + 1] = ansi.frame_top(title, width)
  for _, r in ipairs(rows) do out[#out + 1] = ansi.frame_row(r, width) end
  out[#out + 1] = ansi.frame_bottom(width)
  return out, warning
end

-- Prints the table; answers the number of lines printed.
function M.draw(at, list)
  local lines, why = M.lines(at, list)
  if not lines then return nil, why end
  for _, l in ipairs(lines) do print(l) end
  return #lines
end

-- Asks for a new value of one field (an element of contents or flatten).
function M.edit(f)
  local ask = assert(use("/scripts/lib/ask"))
  return ask.field(f.at, M.caption(f))
end

return M
