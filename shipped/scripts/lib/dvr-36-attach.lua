-- usage: — attach the DVR-12-36V device profile
-- The Modbus drive on a device that modbus bin/bind published: its registers under
-- regs/, read once now and then by the device's poll role, and its verbs.
local word = arg[1]
if word == nil or #arg > 1 then error("usage: attach <device>", 0) end
local device = word:sub(1, 1) == "/" and word or ("/dev/live/" .. word)

local function must(ok, why)
  if not ok then error(device .. ": " .. tostring(why), 0) end
  return ok
end

must(use("/scripts/lib/dvr-36-profile"):publish(device .. "/regs"))
must(use("/scripts/lib/dvr-36-refresh").once(device))
must(use("/scripts/lib/dvr-36-verbs").install(device))
local status, said, report = exec({ device .. "/bin/run", "poll", "/scripts/lib/dvr-36-poll", device }, true, true)
if status ~= 0 then must(nil, (report and report.error) or said) end
must(put(device .. "/profile", "dvr-36"))
return 0
