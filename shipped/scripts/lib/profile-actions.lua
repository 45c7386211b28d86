-- A profile's verbs on its device: each declared action as <device>/bin/<name>, and for
-- each viewed block the verbs view-<block> and edit-<block> over the shared struct
-- viewer and editor.
local M = {}

local function quoted(text) return string.format("%q", tostring(text)) end

local function verb(at, source, usage)
  if exists(at) then return true end
  return mkverb(at, source, usage)
end

function M.install(device, profile)
  for _, a in ipairs(profile.actions) do
    -- The action's script gets the device first, then the words the verb was given.
    local source = "return exec({ " .. quoted(a.script) .. ", " .. quoted(device) .. ", table.unpack(arg) })"
    local ok, why = verb(device .. "/bin/" .. a.name, source, a.usage or ("— " .. a.name))
    if not ok then return nil, a.name .. ": " .. tostring(why) end
  end
  for _, name in ipairs(profile.views) do
    local at = device .. "/" .. name
    for _, pair in ipairs({ { "view", "/scripts/bin/view-struct", "[cont] — show " .. name },
      { "edit", "/scripts/bin/edit-struct", "— edit " .. name } }) do
      local source = "return exec({ " .. quoted(pair[2]) .. ", " .. quoted(at) .. ", table.unpack(arg) })"
      local ok, why = verb(device .. "/bin/" .. pair[1] .. "-" .. name, source, pair[3])
      if not ok then return nil, pair[1] .. "-" .. name .. ": " .. tostring(why) end
    end
  end
  return true
end

return M
