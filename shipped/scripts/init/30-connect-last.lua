-- The one reconnection of the remembered device at start-up, in the background; its
-- progress is /startup/connect (state, error, link). It always ends with status 0.
local history = use("/scripts/lib/connection-history")
local tree = use("/scripts/lib/tree")
local live = use("/scripts/lib/live")

local status = "/startup/connect"

local trim = live.trim

local function set(name, text) put(status .. "/" .. name, text) end

set("state", "starting")
set("error", "")
set("link", "")

local function attempt()
  local enabled = trim(read("/settings/connect/auto-last"))
  if enabled ~= "0" and enabled ~= "1" then return nil, "connect/auto-last must be 0 or 1" end
  if enabled ~= "1" then return "disabled" end
  local conn = trim(read(history.connection))
  if conn == "" then return "no-history" end
  if exists("/startup/frontend-ready") then
    set("state", "waiting-frontend")
    if not tree.until_value("/startup/frontend-ready", "1", 30) then return nil, "Frontend did not become ready." end
  end
  for _, name in ipairs(ls("/conn/live") or {}) do
    local state = trim(read("/conn/live/" .. name .. "/state"))
    if state == "connected" or state == "connecting" then return "skipped" end
  end
  set("state", "connecting")
  -- A USB device opens only after this process has listed the bus itself.
  if conn:match("^USB[UFS]/") then
    local listed, why = live.quietly({ "/transports/bin/discover", "usb" })
    if not listed then return nil, "USB listing failed: " .. why end
  end
  local link, why = history.open_last()
  if not link then return nil, why end
  set("link", link)
  log("connect", "Reopened the last device link: " .. link, "info")
  return "connected"
end

local ok, ended, why = pcall(attempt)
if not ok then ended, why = nil, tostring(ended) end
if ended then
  set("state", ended)
else
  set("error", why)
  set("state", "failed")
  log("connect", "Automatic connection failed: " .. why, "warning")
end
return 0
