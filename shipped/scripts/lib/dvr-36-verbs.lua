-- usage: install(device) — start, stop, reset-fault and set-speed on the device
-- Each verb writes one register and reads the drive back, so regs/ shows what the
-- drive made of it.
local M = {}

local verbs = {
  start = { "— run the motor", "command", "run" },
  stop = { "— stop the motor", "command", "stop" },
  ["reset-fault"] = { "— clear the drive's fault", "command", "reset" },
  ["set-speed"] = { "<rpm> — the speed set-point, 0 to 4000", "set-point" },
}

function M.run(device, verb, words)
  local entry = verbs[verb]
  local value = entry[3] or words[1]
  if value == nil or #words > (entry[3] and 0 or 1) then error("usage: " .. verb .. " " .. entry[1]:match("^(.-)%s*—"), 0) end
  local refresh = use("/scripts/lib/dvr-36-refresh")
  local link, unit = refresh.target(device)
  if not link then error(unit, 0) end
  local ok, why = use("/scripts/lib/dvr-36-profile"):write(link, unit, entry[2], value)
  if not ok then error(tostring(why), 0) end
  ok, why = refresh.once(device)
  if not ok then error(why, 0) end
  -- What went to the drive, and what the fresh read shows of it.
  local function shown(name) return (tostring(read(device .. "/regs/" .. name) or ""):gsub("%s+$", "")) end
  if entry[2] == "command" then
    print(device .. ": command " .. value .. " written, the drive is " .. shown("state"))
  else
    print(device .. ": " .. entry[2] .. " " .. value .. " written, the drive holds " .. shown(entry[2]))
  end
  return 0
end

function M.install(device)
  for verb, entry in pairs(verbs) do
    local at = device .. "/bin/" .. verb
    if not exists(at) then
      local body = string.format("return use(%q).run(%q, %q, { table.unpack(arg) })", "/scripts/lib/dvr-36-verbs",
        device, verb)
      local ok, why = mkverb(at, body, entry[1])
      -- Each writes a register, which the link's Modbus gate lets through at poweruser.
      if ok then ok, why = meta(at, { ["verb.needs"] = "poweruser" }) end
      if not ok then return nil, why end
    end
  end
  return true
end

return M
