-- A profile's verbs on its device: each declared action as <device>/bin/<name>, and for
-- each viewed block the verbs view-<block> and edit-<block> over the shared struct
-- viewer and editor.
local M = {}

local function quoted(text) return string.format("%q", tostring(text)) end

-- A verb's body that runs the words and ends with their status; what cannot run at all
-- (a script that is not a command) fails the verb with the reason.
local function running(words)
  return "local status, why = exec({ " .. table.concat(words, ", ") .. ", table.unpack(arg) })\n" ..
    "if status == nil then error(why, 0) end\nreturn status"
end

-- needs names the level the verb's work needs, checked where its command goes out;
-- help shows it.
local function verb(at, source, usage, needs)
  if exists(at) then return true end
  local ok, why = mkverb(at, source, usage)
  if ok and needs then ok, why = meta(at, { ["verb.needs"] = needs }) end
  return ok, why
end

function M.install(device, profile)
  for _, a in ipairs(profile.actions) do
    -- The action's script gets the device first, then the words the verb was given.
    local source = running({ quoted(a.script), quoted(device) })
    local ok, why = verb(device .. "/bin/" .. a.name, source, a.usage or ("— " .. a.name), a.needs)
    if not ok then return nil, a.name .. ": " .. tostring(why) end
  end
  for _, name in ipairs(profile.views) do
    local at = device .. "/" .. name
    for _, pair in ipairs({ { "view", "/scripts/bin/view-struct", "[cont] — show " .. name },
      { "edit", "/scripts/bin/edit-struct", "— edit " .. name } }) do
      local source = running({ quoted(pair[2]), quoted(at) })
      local ok, why = verb(device .. "/bin/" .. pair[1] .. "-" .. name, source, pair[3])
      if not ok then return nil, pair[1] .. "-" .. name .. ": " .. tostring(why) end
    end
  end
  return true
end

return M
