-- usage: <device> [seconds] — read the drive's registers again and again, every second unless told
-- Run as the device's poll role, so it ends with the device; a failed read is logged
-- and the next one tried, since a drive that misses one request usually answers the next.
local refresh = use("/scripts/lib/dvr-36-refresh")

local device = arg[1]
if device == nil or device == "" then error("usage: dvr-36-poll <device> [seconds]", 0) end
local period = tonumber(arg[2] or "1")
if period == nil or period <= 0 or period > 3600 then error("a poll period is a number of seconds, above 0", 0) end

local failing = false
while true do
  local ok, why = refresh.once(device)
  if not ok and not failing then log("profile", tostring(why), "warning") end
  failing = not ok
  sleep_until_change(device .. "/link", period)
end
