-- Binding a device from a script: the link a slot names, the protocols that may be
-- asked about it, and the gid of what answered at an address on a cable, found
-- through the cable's own /conn/live/<n>/dev/ entries.
local M = {}

M.registered = "/protocols/registered"
M.links = "/conn/live"

local function trim(s)
  return (tostring(s or ""):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end
M.trim = trim

-- A value's text without its trailing blanks, or nil when it cannot be read.
function M.value(at)
  local text = read(at)
  if text == nil then return nil end
  return trim(text)
end

-- A link's address from a slot word: a name under /conn/live, or its full address.
function M.link(slot)
  slot = tostring(slot)
  if slot:sub(1, 1) == "/" then return tostring(node(slot)) end
  return M.links .. "/" .. slot
end

-- Runs a verb without showing what it prints: true, or nil and why it failed. What it
-- printed last says more than its status; then its recorded error, then the status.
function M.quietly(words)
  local status, said, ran = exec(words, true)
  if status == 0 then return true end
  local why = trim((tostring(said or ""):gsub("\27%[[%d;]*m", ""))):match("([^\n]*)$")
  if why == "" then why = ran and ran.error or "" end
  if why == "" then why = tostring(words[1]) .. " answered status " .. tostring(status) end
  return nil, why
end

function M.state(link) return M.value(link .. "/state") end

-- "0" in a protocol's enabled takes it out; absent or anything else leaves it in.
function M.enabled(protocol) return M.value(M.registered .. "/" .. protocol .. "/enabled") ~= "0" end

-- A verb found in a catalog or named by a setting runs only when the program or this
-- session's level (or one above) made it and every link on the way to it; one a lower level
-- made is skipped, and logged once per level. The verb, held, when it may run: exec runs
-- that very node, whatever its address leads to by then.
function M.trusted(at)
  local held, why, first = trusted(at)
  if held then return held end
  if first then log("devices", why, "warning") end
  return false, why
end

-- The protocols that have bin/<verb> this session may run (M.trusted), in listing order:
-- the enabled ones as { name, verb } (verb held, as M.trusted gives it) and the names of
-- the disabled ones.
function M.with_verb(verb)
  local asked, disabled = {}, {}
  for _, name in ipairs(ls(M.registered) or {}) do
    local at = M.registered .. "/" .. name .. "/bin/" .. verb
    local held = exists(at) and M.trusted(at)
    if held then
      if M.enabled(name) then
        asked[#asked + 1] = { name = name, verb = held }
      else
        disabled[#disabled + 1] = name
      end
    end
  end
  return asked, disabled
end

-- The devices bound on the link, in its dev/ listing order.
function M.devices(link)
  local found = {}
  for _, gid in ipairs(ls(link .. "/dev") or {}) do
    local device = link_target(link .. "/dev/" .. gid)
    if device and device:match("^/dev/live/[^/]+$") and exists(device) then found[#found + 1] = device end
  end
  return found
end

-- The gid of what answered at this address on this cable, or nil. An empty address
-- is a device bound without one.
function M.gid(link, address)
  address = address == nil and "" or trim(address)
  for _, device in ipairs(M.devices(link)) do
    if (M.value(device .. "/address") or "") == address then return device:match("([^/]+)$") end
  end
  return nil
end

function M.device(link, address)
  local gid = M.gid(link, address)
  return gid and ("/dev/live/" .. gid)
end

-- A device as a person knows it: its caption, which its instrument may have sent and is
-- shown escaped, and its address.
function M.named(device)
  local caption = (meta(device) or {}).caption
  if caption and caption ~= "" and caption ~= device then return printable(caption) .. " (" .. device .. ")" end
  return device
end

-- The device bare words mean, or nil.
function M.current()
  local target = link_target("/dev/current")
  if target and exists(target) then return target end
  return nil
end

-- A device just bound becomes the current one when none is. When another one is, the
-- answer is the line that tells the person so, with the line that makes this one current.
function M.follow(device)
  exec({ "/dev/bin/current", "--if-none", device }, true)
  -- In the window the device's face opens by itself (the face policy says when).
  use("/scripts/lib/panel").attached(device)
  local current = M.current()
  if current == nil or current == device then return nil end
  return string.format("%s connected; the current device is still %s — /dev/bin/current %s makes it current",
    M.named(device), M.named(current), device:match("([^/]+)$"))
end

return M
