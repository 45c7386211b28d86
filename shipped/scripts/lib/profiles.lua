-- Profile registration and lookup below /protocols/registered/<protocol>/profiles.
-- A profile is a directory <name> holding `family`, an optional `match` (key: value
-- lines the device's info must hold), an optional `docs/agent`, an optional `guide` (the
-- address of the model's page, which a device of the profile names as its documentation)
-- and the verb `bin/attach`, a link to the profile's attach script.
local declarations = use("/scripts/lib/profile-declarations")

local M = {}

M.registered = "/protocols/registered"

local function word(value) return type(value) == "string" and value:find("^[A-Za-z0-9_%-]+$") ~= nil end

function M.home(protocol) return M.registered .. "/" .. protocol .. "/profiles" end

local function ensure(at)
  if exists(at) then return true end
  return mkdir(at)
end

-- registration = { protocol, name, family, match = { key = value }, docs = text, guide = address, attach = script }
function M.register(r)
  if type(r) ~= "table" or not word(r.protocol) or not word(r.name) or not word(r.family) then
    return nil, "a profile registration needs protocol, name and family words"
  end
  if type(r.attach) ~= "string" or not exists(r.attach) then
    return nil, "profile " .. r.name .. ": its attach script " .. tostring(r.attach) .. " does not exist"
  end
  local at = M.home(r.protocol) .. "/" .. r.name
  for _, dir in ipairs({ M.registered .. "/" .. r.protocol, M.home(r.protocol), at, at .. "/bin" }) do
    local ok, why = ensure(dir)
    if not ok then return nil, why end
  end
  put(at .. "/family", r.family)
  if r.match then
    local keys = {}
    for k in pairs(r.match) do keys[#keys + 1] = k end
    table.sort(keys)
    local lines = {}
    for _, k in ipairs(keys) do lines[#lines + 1] = k .. ": " .. tostring(r.match[k]) end
    put(at .. "/match", table.concat(lines, "\n") .. "\n")
  end
  if r.docs then
    local ok, why = ensure(at .. "/docs")
    if not ok then return nil, why end
    put(at .. "/docs/agent", r.docs)
  end
  if r.guide then
    if type(r.guide) ~= "string" or not exists(r.guide) then
      return nil, "profile " .. r.name .. ": its guide " .. tostring(r.guide) .. " does not exist"
    end
    put(at .. "/guide", r.guide)
  end
  if not exists(at .. "/bin/attach") then
    local ok, why = symlink(r.attach, at .. "/bin/attach")
    if not ok then return nil, why end
  end
  return at
end

-- The registered profiles of a protocol, in listing order.
function M.list(protocol)
  local found = {}
  for _, name in ipairs(ls(M.home(protocol)) or {}) do found[#found + 1] = M.home(protocol) .. "/" .. name end
  return found
end

-- The first profile of the device's protocol whose match its info holds; a profile
-- without a match is chosen by hand only.
function M.for_device(device)
  local protocol = tostring(read(device .. "/protocol") or ""):gsub("%s+$", "")
  local facts = declarations.info(read(device .. "/info"))
  for _, at in ipairs(M.list(protocol)) do
    local match = read(at .. "/match")
    if match and declarations.matches({ match = declarations.info(match) }, facts) then return at end
  end
  return nil
end

return M
