-- A device's panel: the kind under /panels/registered/device with the highest
-- `priority` that claims the device, made through the window's panel verb, its src/0
-- linked to the device, then handed to the device's own <device>/face/link (its
-- profile's panel step) to link the face's slots. A kind says what it claims in its
-- `for` record: "any: 1" any device, "family: N" a device whose info has "model: N" or
-- "family: N", "protocol: P" or "profile: P" a device of that protocol or profile;
-- "tool: 1" makes it a tool, which claims none. The device is released when its last
-- panel closes, unless /settings/panels/release-on-close is 0.
local front = use("/scripts/lib/front")
local live = use("/scripts/lib/live")

local M = {}

M.kinds = "/panels/registered/device"

local trim = live.trim

-- The key: value lines of a record, in order; a key may come more than once.
local function lines_of(text)
  local found = {}
  for line in tostring(text or ""):gmatch("[^\n]+") do
    local key, value = line:match("^%s*([%w_%-]+):%s*(.-)%s*$")
    if key then found[#found + 1] = { key = key, value = value } end
  end
  return found
end

-- Whether a kind's `for` record claims a device with these info lines, protocol and profile.
function M.claims(record, info, protocol, profile)
  local claims = lines_of(record)
  for _, c in ipairs(claims) do
    if c.key == "tool" and c.value == "1" then return false end
  end
  local facts = {}
  for _, f in ipairs(lines_of(info)) do
    if facts[f.key] == nil then facts[f.key] = f.value end
  end
  for _, c in ipairs(claims) do
    if c.value ~= "" then
      if c.key == "any" and c.value == "1" then return true end
      if c.key == "family" and (facts.model == c.value or facts.family == c.value) then return true end
      if c.key == "protocol" and protocol == c.value then return true end
      if c.key == "profile" and profile == c.value then return true end
    end
  end
  return false
end

local function suits(kind, device)
  return M.claims(read(kind .. "/for"), read(device .. "/info"), trim(read(device .. "/protocol")),
    trim(read(device .. "/profile")))
end

-- The kinds that suit the device, best first; ties keep the listing order.
function M.choices(device)
  local found = {}
  for i, name in ipairs(ls(M.kinds) or {}) do
    local at = M.kinds .. "/" .. name
    if suits(at, device) then
      found[#found + 1] = { name = "device/" .. name, priority = tonumber(trim(read(at .. "/priority"))) or 0, order = i }
    end
  end
  table.sort(found, function(a, b)
    if a.priority ~= b.priority then return a.priority > b.priority end
    return a.order < b.order
  end)
  return found
end

-- The panels open on the device: <device>/panels/<n> links to them.
local function open_panels(device)
  local alive = {}
  for _, name in ipairs(ls(device .. "/panels") or {}) do
    local entry = device .. "/panels/" .. name
    local panel = link_target(entry)
    if panel and exists(panel) then alive[#alive + 1] = name else rm(entry) end
  end
  return alive
end

-- Opens the device's best panel; answers the panel's address.
function M.open(device, placement)
  local choices = M.choices(device)
  if #choices == 0 then return nil, device .. ": no panel kind suits this device" end
  local panel, why = front.panel(choices[1].name, device, placement)
  if not panel then return nil, why end
  if exists(panel .. "/src") and not exists(panel .. "/src/0") then symlink(device, panel .. "/src/0") end
  if not exists(device .. "/panels") then mkdir(device .. "/panels") end
  local n = #(ls(device .. "/panels") or {})
  while exists(device .. "/panels/" .. n) do n = n + 1 end
  symlink(panel, device .. "/panels/" .. n)
  -- The profile's panel step links the face's slots to the device's verbs and values.
  if exists(device .. "/face/link") then
    -- A slot it could not link leaves its control unavailable; the face stays open.
    local status, said, report = exec({ device .. "/face/link", panel }, true)
    if status ~= 0 then
      local why = (report and report.error) or trim(said)
      log("panels", panel .. ": its slots were not all linked — " .. why, "warning")
      return panel, why
    end
  end
  return panel
end

-- Whether a face of the device is open: a live panel about it (or about a link to it) of a
-- kind that claims devices. A tool about it (its firmware face) is no face.
function M.face_open(device)
  local live = "/panels/live"
  for _, id in ipairs(ls(live) or {}) do
    local at = live .. "/" .. id
    local about = trim(read(at .. "/about") or "")
    if about == device or (about ~= "" and link_target(about) == device) then
      local kind = link_target(at .. "/definition") or ""
      if kind:sub(1, #M.kinds + 1) == M.kinds .. "/" then return true end
    end
  end
  return false
end

-- A device just bound, in the window: its face opens as a tab unless one is open already
-- or /settings/window/faces/on-connect is 0. Answers the panel's address, or nil and why
-- nothing opened; a face that does not open never fails the bind.
function M.attached(device)
  if not front.has_window() then return nil, "no window" end
  if trim(read("/settings/window/faces/on-connect") or "") == "0" then return nil, "faces on connect are off" end
  if M.face_open(device) then return nil, "a face of " .. device .. " is open" end
  local ok, panel, why = pcall(M.open, device, "--tab")
  if not ok then why, panel = panel, nil end
  if not panel then log("panels", device .. ": no face opened — " .. tostring(why), "warning") end
  return panel, why
end

-- Called when one of the device's panels has closed: the last one hands the device back.
function M.closed(device)
  if #open_panels(device) > 0 then return false end
  if trim(read("/settings/panels/release-on-close")) == "0" then return false end
  if not exists(device .. "/bin/release") then return false end
  return exec({ device .. "/bin/release" }, true) == 0
end

return M
