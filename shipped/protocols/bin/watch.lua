-- usage: — probe each link that comes up, for the life of the console
--[[ help
/protocols/bin/watch

The rule that turns a link coming up into a device being found. Every link under
/conn/live that reaches "connected" and can carry a device is probed once, with
/protocols/bin/probe run as the link's own "probe" task role, so that one cable's
sweep never holds up another. With /settings/probe/on-connect at 0 the link is
only remembered (scripts/lib/connection-history) and left alone, and the console
of the session that opened it (its opened-by) says "Connected without probe.";
the setting is read anew for every link.

Not probed: multicast and broadcast groups, listeners and the clients they
accept, and links opened from an endpoint whose data reads 1 (a device's
dedicated data port, which its device adopts).
]]
local live = use("/scripts/lib/live")
local history = use("/scripts/lib/connection-history")

local passive = { multicast = true, broadcast = true, listen = true }

-- A link that a device may be on: not a group, a listener or a data endpoint.
local function carries_device(link, about)
  if passive[about["link.kind"] or ""] then return false end
  local from = link_target(link .. "/from")
  if from and live.value(from .. "/data") == "1" then return false end
  return true
end

-- Told to the person who opened the link, on their console: this watcher's own output
-- is read by nobody. A link no session opened, or whose session has gone, is told here.
local function tell_opener(link, text)
  local who = live.value(link .. "/opened-by")
  if who and who ~= "" and who ~= session() and exists(who .. "/out") and write(who .. "/out", text .. "\n") then
    return
  end
  print(text)
end

local function came_up(link, about)
  if not carries_device(link, about) then return end
  if live.value("/settings/probe/on-connect") == "0" then
    history.remember(link)
    tell_opener(link, "Connected without probe.")
    return
  end
  local started, why = live.quietly({ link .. "/bin/run", "probe", "/protocols/bin/probe", link })
  if not started then log("devices", link .. ": the probe did not start: " .. why, "warning") end
end

-- Links are told apart by their node, so a name used again is a new cable.
local handled = {}
local w <close>, why = watcher(live.links, true)
if not w then error(why, 0) end
while true do
  local present = {}
  for _, name in ipairs(ls(live.links) or {}) do
    local link = live.links .. "/" .. name
    local about = meta(link) or {}
    if about.id then
      present[about.id] = true
      if not handled[about.id] and live.state(link) == "connected" then
        handled[about.id] = true
        came_up(link, about)
      end
    end
  end
  for id in pairs(handled) do
    if not present[id] then handled[id] = nil end
  end
  local event, reason = w:next(1)
  if event == nil and (reason == "interrupted" or reason == "killed") then return 0 end
  while w:pending() > 0 do w:try_next() end
end
