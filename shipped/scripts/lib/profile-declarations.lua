-- Profile declarations: what a profile says about an instrument, checked before anything
-- is made, and its variants merged over the base. Nothing here knows a protocol.
--
-- A declaration is a table:
--   name, protocol, family      words
--   match                       { key = value, ... } lines the device's info must hold
--   blocks                      { { name, descriptor, poll = seconds, edits = "plain" | "queued",
--                                   reply = command } ... }; reply names the device command (under
--                                   <device>/cmds) whose answer is the block's record when its
--                                   descriptor has no command that reads it; unread = text says
--                                   what fills a block read only on request ("run cmds/…")
--   actions                     { { name, script, usage, needs } ... }  verbs under <device>/bin;
--                                   needs = "poweruser" for one that changes the instrument
--   views                       { block names } that get view-<block> and edit-<block>
--   face                        { panel = kind, controls = { { name, at, caption } ... } }
--   files                       true (the kind "mfs") or a storage kind for <device>/fs, or nil
--   variants                    { { when = { key = value }, ...overrides } ... }
local M = {}

local word_pattern = "^[A-Za-z0-9_%-]+$"

local function word(value) return type(value) == "string" and value:find(word_pattern) ~= nil end

local function list(value) return value == nil or type(value) == "table" end

-- A copy of the declaration with its defaults, or nil and what is wrong with it.
function M.check(declared)
  if type(declared) ~= "table" then return nil, "a profile is declared as a table" end
  for _, key in ipairs({ "name", "protocol", "family" }) do
    if not word(declared[key]) then return nil, "profile " .. key .. ": use one word of letters, digits, '-' or '_'" end
  end
  for _, key in ipairs({ "blocks", "actions", "views", "variants" }) do
    if not list(declared[key]) then return nil, "profile " .. tostring(declared.name) .. ": " .. key .. " is a list" end
  end
  local out = M.merge({}, declared)
  out.blocks, out.actions, out.views, out.variants = out.blocks or {}, out.actions or {}, out.views or {}, out.variants or {}
  local seen = {}
  for i, b in ipairs(out.blocks) do
    if not word(b.name) or type(b.descriptor) ~= "string" or b.descriptor == "" then
      return nil, "profile " .. out.name .. ": block " .. i .. " needs a name word and a descriptor"
    end
    if seen[b.name] then return nil, "profile " .. out.name .. ": block " .. b.name .. " is declared twice" end
    seen[b.name] = true
    if b.poll ~= nil and (type(b.poll) ~= "number" or b.poll <= 0) then
      return nil, "profile " .. out.name .. ": block " .. b.name .. " polls every positive number of seconds"
    end
    if b.edits ~= nil and b.edits ~= "plain" and b.edits ~= "queued" then
      return nil, "profile " .. out.name .. ": block " .. b.name .. " edits are plain or queued"
    end
    if b.reply ~= nil and not word(b.reply) then
      return nil, "profile " .. out.name .. ": block " .. b.name .. " reply names one command"
    end
    if b.unread ~= nil and (type(b.unread) ~= "string" or b.unread == "") then
      return nil, "profile " .. out.name .. ": block " .. b.name .. " unread says in words what fills it"
    end
  end
  for i, a in ipairs(out.actions) do
    if not word(a.name) or type(a.script) ~= "string" then
      return nil, "profile " .. out.name .. ": action " .. i .. " needs a name word and a script"
    end
    if a.needs ~= nil and a.needs ~= "poweruser" and a.needs ~= "root" then
      return nil, "profile " .. out.name .. ": action " .. a.name .. " needs poweruser or root, or nothing"
    end
  end
  for _, v in ipairs(out.views) do
    if not seen[v] then return nil, "profile " .. out.name .. ": view " .. tostring(v) .. " names no block" end
  end
  if out.files ~= nil and out.files ~= true and not word(out.files) then
    return nil, "profile " .. out.name .. ": files is true or names a storage kind"
  end
  return out
end

-- A deep copy of over laid on base; lists are replaced, not merged.
function M.merge(base, over)
  local out = {}
  for k, v in pairs(base or {}) do out[k] = v end
  for k, v in pairs(over or {}) do
    if type(v) == "table" and type(out[k]) == "table" and #v == 0 and next(v) ~= nil then
      out[k] = M.merge(out[k], v)
    elseif type(v) == "table" then
      out[k] = M.merge({}, v)
    else
      out[k] = v
    end
  end
  return out
end

-- The key: value lines of a device's info record.
function M.info(text)
  local facts = {}
  for key, value in tostring(text or ""):gmatch("([%w_%-]+):%s*([^\n]*)") do facts[key] = value:gsub("%s+$", "") end
  return facts
end

local function holds(facts, want)
  for k, v in pairs(want or {}) do
    if facts[k] ~= tostring(v) then return false end
  end
  return true
end

function M.matches(declared, facts) return holds(facts, declared.match) end

-- The declaration for a device with these facts: every variant that holds, in order,
-- laid over the base.
function M.resolve(declared, facts)
  local out = M.merge({}, declared)
  out.variants = nil
  for _, variant in ipairs(declared.variants or {}) do
    if holds(facts, variant.when) then
      local over = M.merge({}, variant)
      over.when = nil
      out = M.merge(out, over)
    end
  end
  return out
end

return M
