-- A device's dedicated data connection, prepared the same way every time: a network
-- link to the device's data port, its route for the device's address and the device's
-- view of it (<device>/jqq/data), its own pump; only then does the device adopt the
-- link under the role data. A failure closes the new link and leaves whatever the
-- device already owned as it was. route() is the frame pipes' set-up on-bind uses too.
local M = {}

local function fail(text) return nil, text end

local function ensure_dir(at)
  if exists(at) then return true end
  return mkdir(at)
end

-- The route pipes of an address on a link: <link>/jqq/<address>/{in,heard,out}.
function M.route(link, address)
  -- Made by the compiled half: its out pipe lets a command that changes the
  -- instrument through only at poweruser.
  local _, _, ran = exec({ "/protocols/registered/jqq/bin/route", link, tostring(address) }, true)
  if not ran or not ran.address then return fail(ran and ran.error or ("cannot make the route of " .. link)) end
  return ran.address
end

-- Waits at most seconds for the link to be connected; false when it is not by then.
function M.connected(link, seconds)
  local deadline = now() + seconds
  while true do
    local state = read(link .. "/state")
    state = state and tostring(state)
    if state == "connected" then return true end
    if state == nil or state == "failed" or state == "disconnected" then return false end
    local left = deadline - now()
    if left <= 0 then return false end
    local _, why = sleep_until_change(link .. "/state", math.min(left, 0.25))
    if why == "interrupted" or why == "killed" then error(why, 0) end
  end
end

-- The device's data link, opened to host and port when it owns none that is up.
function M.prepare(device, host, port)
  local owned = device .. "/owned-links/data"
  if exists(owned) then
    local at = link_target(owned)
    if at and read(at .. "/state") == "connected" then return at end
  end
  local address = tostring(read(device .. "/address") or "0")
  local _, _, ran = exec({ "/transports/net/bin/open", tostring(host), tostring(port) }, true)
  if not ran or not ran.address then return fail(ran and ran.error or "the data link did not open") end
  local link = ran.address
  local function undo(text)
    exec({ link .. "/bin/close" }, true)
    return fail(text)
  end
  if not M.connected(link, 5) then return undo(link .. ": the link is " .. tostring(read(link .. "/state"))) end
  local route, why = M.route(link, address)
  if not route then return undo(why) end
  -- The pump finds the route through a device on the link that says its address.
  local gid = device:match("([^/]+)$")
  local ok, failed = ensure_dir(link .. "/dev")
  if ok and not exists(link .. "/dev/" .. gid) then ok, failed = symlink(device, link .. "/dev/" .. gid) end
  if not ok then return undo("cannot show the device on " .. link .. ": " .. tostring(failed)) end
  local status, err = exec({ "/protocols/registered/jqq/bin/pump", link }, true)
  if status ~= 0 then return undo(err or ("no pump on " .. link)) end
  ok, failed = ensure_dir(device .. "/jqq")
  if ok and exists(device .. "/jqq/data") then ok, failed = rm(device .. "/jqq/data") end
  if ok then ok, failed = symlink(route, device .. "/jqq/data") end
  if not ok then return undo("cannot link the data pipes: " .. tostring(failed)) end
  local adopted, refused = exec({ device .. "/bin/adopt", link, "--role=data" }, true)
  if adopted ~= 0 then return undo(refused or ("the device did not adopt " .. link)) end
  return link
end

return M
