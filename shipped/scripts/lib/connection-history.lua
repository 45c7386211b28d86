-- Remembering the last successful primary device link, for the window, the console
-- and agents alike, and opening it again. The pair of settings is written so that an
-- interruption between writes never leaves a usable pair that does not belong
-- together: the connection is emptied first and written last.
local comm = use("/scripts/lib/comm")
local tree = use("/scripts/lib/tree")
local live = use("/scripts/lib/live")

local M = {}

M.connection = "/settings/connect/last-connection"
M.endpoint = "/settings/connect/last-endpoint"
M.timeout = "/settings/connect/timeout"

local trim = live.trim

-- Remembers a connected link with a connection string; answers true, or nil and why.
function M.remember(link)
  link = tostring(link)
  local state = trim(read(link .. "/state"))
  if state ~= "connected" then return nil, link .. " is " .. (state ~= "" and state or "gone") .. ", not connected" end
  local conn = trim(read(link .. "/conn"))
  if conn == "" then return nil, link .. ": no connection string to remember" end
  local endpoint = link_target(link .. "/from") or ""
  if trim(read(M.connection)) == conn and trim(read(M.endpoint)) == endpoint then return true end
  for _, step in ipairs({ { M.connection, "" }, { M.endpoint, endpoint }, { M.connection, conn } }) do
    local ok, why = write(step[1], step[2])
    if not ok then return nil, why end
  end
  return true
end

-- connect/timeout as the reconnection reads it: 10 for anything unusable.
function M.seconds()
  local n = tonumber(trim(read(M.timeout)))
  if n == nil or n ~= n or n <= 0 or n == math.huge then return 10 end
  return n
end

-- Opens the remembered connection and waits for it; answers the link's address, or nil
-- and the reason (the link is closed then). progress(phase) hears "connecting".
function M.open_last(progress)
  local conn = trim(read(M.connection))
  if conn == "" then return nil, "no connection is remembered" end
  -- A setting anyone may write must never make a later start listen or hear the network.
  local tag = conn:sub(1, 5)
  if tag == "LSTN/" or tag == "BCST/" or tag == "MCST/" then
    return nil, "a remembered connection must be a link to an instrument"
  end
  local seconds = M.seconds()
  if progress then progress("connecting") end
  local link, refused = comm.open_conn(conn)
  if not link then return nil, refused end
  if not tostring(link):match("^/conn/live/[^/]+$") then return nil, "Open did not return a link address." end
  local reached = tree.until_one_of(link .. "/state", { "connected", "failed", "disconnected" }, seconds)
  if reached == "connected" then return link end
  local why = trim(read(link .. "/error"))
  if why == "" then why = "Connection " .. (reached or "timed out") .. "." end
  local closed, close_why = comm.close(link)
  if not closed then why = why .. "; close: " .. tostring(close_why) end
  return nil, why
end

return M
