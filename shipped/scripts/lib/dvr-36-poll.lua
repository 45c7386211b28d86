-- usage: <device> [seconds | edits] — read the drive's registers every second unless told, or send its edits
-- Run as the device's poll and edits roles, so they end with the device. A read the
-- drive misses or refuses is counted under <device>/profile-io/poll and the next one
-- tried; an edit of regs/ goes out and is confirmed by a fresh read.
local runtime = use("/scripts/lib/profile-runtime")
local refresh = use("/scripts/lib/dvr-36-refresh")

local device = arg[1]
if device == nil or device == "" then error("usage: dvr-36-poll <device> [seconds | edits]", 0) end
local at = device .. "/regs"
if arg[2] == "edits" then return runtime.edits(device, "edits", at, refresh.transact(device)) end
local period = tonumber(arg[2] or "1")
if period == nil or period <= 0 or period > 3600 then error("a poll period is a number of seconds, above 0", 0) end
return runtime.poll(device, "poll", at, period, refresh.transact(device))
