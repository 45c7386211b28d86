-- Starts the MCP service configured under /settings/mcp, once per application start, and
-- reports how that went under /startup/mcp. A running service never restarts on a change
-- of its settings: they apply at the next start.

local status = "/startup/mcp/"

local function set(name, text)
  local done, why = write(status .. name, text)
  if not done then error(why, 0) end
end

local function setting(name)
  local text, why = read("/settings/mcp/" .. name)
  if text == nil then error(why, 0) end
  return text
end

local function switch(name, refusal)
  local text = setting(name)
  if text ~= "0" and text ~= "1" then error(refusal, 0) end
  return text == "1"
end

local function start()
  if not switch("enabled", "MCP enabled must be 0 or 1") then
    set("state", "disabled")
    return
  end
  set("state", "starting")
  local control = switch("control", "MCP control must be 0 or 1")
  local words = {
    "/services/registered/mcp/bin/create", "configured",
    "--port=" .. setting("port"),
    "--token-file=" .. setting("token-file"),
    "--privilege=" .. setting("privilege"),
    -- The level a person at root chose, which the start-up's own session does not cap.
    "--from-settings",
  }
  if control then words[#words + 1] = "--control" end
  local code, output = exec(words, true)
  if code ~= 0 then
    local text = (output or ""):gsub("%s+$", "")
    if text == "" then text = "MCP startup failed; check /log/tasks and token-file/port settings" end
    error(text, 0)
  end
  local endpoint, why = read("/services/live/configured/endpoint")
  if endpoint == nil then error(why, 0) end
  set("endpoint", endpoint)
  set("state", "running")
end

set("state", "starting")
set("error", "")
local started, why = pcall(start)
if not started then
  why = tostring(why)
  set("error", why)
  set("state", "failed")
  log("mcp", why, "error")
  error(why, 0)
end
return 0
