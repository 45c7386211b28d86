-- usage: <device> — a device's first attachment, or one retry of a failed one
--[[ help
/protocols/bin/attach <device>

Runs the device's protocol's bin/on-bind <device> as the device's own task role
"attach", and waits for it: the role's record is <device>/runs/attach. A device
whose attachment went well, or is still running, is left alone; one whose
attachment failed or was stopped is attached again, and so is one that has moved
to another link since it was attached (its instrument came back on a new link):
<device>/attached-on names the link the last attachment was made over. A protocol
without an on-bind has nothing more to do once the device exists: the device becomes
/dev/current when none is (its on-bind does that for a protocol that has one).
]]
local live = use("/scripts/lib/live")
local ansi = use("/scripts/lib/ansi")
local tree = use("/scripts/lib/tree")

local wait_seconds = 60

local function refuse(text)
  ansi.error(text)
  return 1
end

if #arg ~= 1 then return refuse("usage: /protocols/bin/attach <device>") end
local device = arg[1]:sub(1, 1) == "/" and tostring(node(arg[1])) or ("/dev/live/" .. arg[1])
if not exists(device .. "/bin/run") then return refuse(device .. ": no such device — ls /dev/live shows what is bound") end
local protocol = live.value(device .. "/protocol") or ""
local on_bind = live.registered .. "/" .. protocol .. "/bin/on-bind"
if protocol == "" or not exists(on_bind) then
  -- Nothing more to attach: the device is as ready as it gets, and may be the current one.
  local still = live.follow(device)
  if still then ansi.warn(still) end
  return 0
end
local on_bind_verb, skipped = live.trusted(on_bind)
if not on_bind_verb then return refuse(device .. ": not attached — " .. skipped) end

local record = device .. "/runs/attach"
local before = live.value(record .. "/state")
if before == "running" then
  print(device .. " is being attached — " .. record .. " shows how it ends")
  return 0
end
local link = link_target(device .. "/link") or ""
local attached_on = device .. "/attached-on"
if before == "done" and live.value(attached_on) == link then return 0 end

-- A failed run's record can be final while its thread is still finishing; the role then
-- starts nothing new, so the start is repeated until a new run holds the record.
local previous = live.value(record .. "/run-id")
local give_up = now() + 5
while true do
  -- The on-bind found above is the one the device's task runs.
  local started, why_not = run_role(device .. "/bin/run", "attach", on_bind_verb, device)
  if not started then return refuse(device .. ": the attachment did not start: " .. why_not) end
  if live.value(record .. "/run-id") ~= previous then break end
  if now() > give_up then return refuse(device .. ": the last attachment is still finishing — try again") end
  -- The wait takes the interrupt it reports, so it ends the script here or never.
  local _, why = sleep_until_change(record .. "/run-id", 0.05)
  if why == "interrupted" or why == "killed" then error(why, 0) end
end
-- Noted once the run holds the record: a run that fails is attached again all the same.
local noted, not_noted = put(attached_on, link)
if not noted then return refuse(device .. ": cannot note the link it is attached over: " .. tostring(not_noted)) end
local ended, why = tree.until_one_of(record .. "/state", { "done", "failed", "killed" }, wait_seconds)
if not ended then
  ansi.warn(device .. ": still attaching — " .. record .. " shows how it ends")
  return 0
end
if ended ~= "done" then
  return refuse(device .. ": the attachment " .. ended .. ": " .. (live.value(record .. "/error") or why or ""))
end
return 0
