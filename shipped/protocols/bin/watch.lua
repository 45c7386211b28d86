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
  -- The probe found here is the one the link's task runs, and only through the link's own
  -- run verb: an entry under /conn/live that a user pointed elsewhere starts nothing.
  local probe, skipped = live.trusted("/protocols/bin/probe")
  local started, why = false, skipped
  if probe then started, why = run_role(link .. "/bin/run", "probe", probe, link) end
  if not started then log("devices", link .. ": the probe did not start: " .. why, "warning") end
end

-- Links are told apart by their node, so a name used again is a new cable.
local handled = {}
-- The node id each link name was last seen with.
local named = {}

-- Looks at one link by its name: probes it once when it is connected, forgets it when gone.
local function look(name)
  local link = live.links .. "/" .. name
  local about = meta(link) or {}
  local was = named[name]
  if was and was ~= about.id then
    handled[was] = nil
    named[name] = nil
  end
  if not about.id then return end
  named[name] = about.id
  if not handled[about.id] and live.state(link) == "connected" then
    handled[about.id] = true
    came_up(link, about)
  end
end

local function look_at_all()
  local present = {}
  for _, name in ipairs(ls(live.links) or {}) do
    present[name] = true
    look(name)
  end
  for name in pairs(named) do
    if not present[name] then look(name) end
  end
end

-- Only a link coming or going and its state wake this rule: what a link's pumps and
-- protocols keep below it does not.
local w <close>, why = watcher(live.links, { paths = { "", "*", "*/state" }, events = { "created", "deleted", "written" }, values = false })
if not w then error(why, 0) end
local lost = 0
look_at_all()
while true do
  local event, name, where = w:next(1)
  if event == nil and (name == "interrupted" or name == "killed") then return 0 end
  local changed = {}
  while event do
    local at = (where and where ~= "") and where:match("^[^/]+") or name
    if at and at ~= "" then changed[at] = true end
    if w:pending() == 0 then break end
    event, name, where = w:try_next()
  end
  -- A queue that overflowed lost which links changed: every link is looked at again.
  if w:dropped() ~= lost then
    lost = w:dropped()
    look_at_all()
  else
    for at in pairs(changed) do look(at) end
  end
end
