-- TCP servers: a listener link on a local port, and one handler instance per
-- client it accepts. A handler is an ordinary instance factory: its kind is made
-- with --input= and --output= naming the accepted connection's pipes, and it is
-- let go when that client disconnects.
local M = {}

local comm = use("/scripts/lib/comm")

M.poll = 0.2

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

local function catalog_of(link) return (tostring(link):gsub("/live/[^/]*$", "")) end

-- The accepted clients of the listener: links whose record says it accepted them.
function M.clients(listener)
  local id = tostring(listener):match("([^/]+)$")
  local found = {}
  local live = catalog_of(listener) .. "/live"
  local names = ls(live) or {}
  table.sort(names)
  for _, n in ipairs(names) do
    local at = live .. "/" .. n
    local info = read(at .. "/info")
    if info and tostring(info):find("\nby: " .. id .. "\n", 1, true) then found[#found + 1] = at end
  end
  return found
end

-- Makes one handler of the kind (its create verb's address, or the kind's
-- registration address) for the client; answers the instance's address.
function M.handle(kind, client)
  local create = tostring(kind)
  if not create:find("/bin/create$") then create = create .. "/bin/create" end
  local status, text, report = exec({ create, "--input=" .. client .. "/in/0", "--output=" .. client .. "/out/0" }, true)
  if status ~= 0 then return nil, (report and report.error) or trim(text or "") end
  local at = report and report.address
  if at == nil then at = trim(text or ""):match("([^\n]*)$") end
  return at
end

local function drop(instance)
  local catalog = tostring(instance):gsub("/live/[^/]*$", "")
  exec({ catalog .. "/bin/drop", tostring(instance):match("([^/]+)$") }, true)
end

-- One pass over the clients: a handler for each new one, and the handler and
-- the link of each that disconnected are let go. Answers how many are served.
function M.supervise(listener, kind, handlers)
  for _, client in ipairs(M.clients(listener)) do
    local state = comm.state(client)
    if state == "connected" and handlers[client] == nil then
      local at, why = M.handle(kind, client)
      if at then
        handlers[client] = at
      else
        log("comm", client .. ": no handler — " .. tostring(why), "error")
        handlers[client] = false
      end
    elseif state == "disconnected" or state == "failed" then
      if handlers[client] then drop(handlers[client]) end
      handlers[client] = nil
      comm.close(client)
    end
  end
  local served = 0
  for _, at in pairs(handlers) do
    if at then served = served + 1 end
  end
  return served
end

-- Listens on the port (this machine only unless a bind address is given) and
-- supervises handlers of the kind until the listener ends or the run is stopped.
function M.run(port, kind, bind)
  if port == nil or kind == nil then error("listener-run <port> <handler kind> [bind-address]", 2) end
  local words = { tostring(port) }
  if bind ~= nil and bind ~= "" then words[#words + 1] = tostring(bind) end
  words[#words + 1] = "--service"
  local listener, why = comm.open("listen", table.unpack(words))
  if not listener then error(why, 0) end
  local handlers = {}
  local ok, err = pcall(function()
    while true do
      local state = comm.state(listener)
      if state == nil or state == "disconnected" or state == "failed" then return end
      M.supervise(listener, kind, handlers)
      local _, reason = sleep_until_change(catalog_of(listener) .. "/live", M.poll)
      if reason == "interrupted" or reason == "killed" then error(reason, 0) end
    end
  end)
  for client, at in pairs(handlers) do
    if at then drop(at) end
    comm.close(client)
  end
  comm.close(listener)
  if not ok then error(err, 0) end
  return 0
end

return M
