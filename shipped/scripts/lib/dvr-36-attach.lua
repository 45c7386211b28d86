-- usage: — attach the DVR-12-36V device profile
-- The Modbus drive on a device that modbus bin/bind published: its registers as the
-- block regs/, read once now and then by the device's poll role, edits of it sent by
-- the edits role, and its verbs.
local word = arg[1]
if word == nil or #arg > 1 then error("usage: attach <device>", 0) end
local device = word:sub(1, 1) == "/" and word or ("/dev/live/" .. word)

local function must(ok, why)
  if not ok then error(device .. ": " .. tostring(why), 0) end
  return ok
end

local regs = device .. "/regs"
if not exists(regs) then
  must(use("/scripts/lib/block").publish(regs, "dvr-36/regs", { commits = regs .. ".edits", queued = true }))
end
must(use("/scripts/lib/dvr-36-refresh").once(device))
-- Modbus has no identity request: the drive's model and firmware registers are its identity.
local function trimmed(text) return (tostring(text or ""):gsub("%s+$", "")) end
local info = trimmed(read(device .. "/info"))
for _, key in ipairs({ "model", "firmware" }) do
  local value = trimmed(read(regs .. "/" .. key))
  if value ~= "" and not info:find("\n" .. key .. ":", 1, true) and not info:find("^" .. key .. ":") then
    info = info .. "\n" .. key .. ": " .. value
  end
end
must(write(device .. "/info", info .. "\n"))
must(use("/scripts/lib/dvr-36-verbs").install(device))
for _, role in ipairs({ { "poll" }, { "edits", "edits" } }) do
  local status, said, report = exec({ device .. "/bin/run", role[1], "/scripts/lib/dvr-36-poll", device, role[2] },
    true, true)
  if status ~= 0 then must(nil, (report and report.error) or said) end
end
must(put(device .. "/profile", "dvr-36"))
return 0
