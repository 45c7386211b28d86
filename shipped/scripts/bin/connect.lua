-- usage: [cli | gui] [last | list | usb | serial | net | bt | endpoint | --off] — with a menu when bare
--[[ help
connect                        the wizard: a transport, then a target
connect last                   the most recent connection, including saved history
connect list                   what the quick transports can see
connect usb [N | substring]    a USB device: the Nth listed, or the one whose name has it
connect serial <path> [baud]   a serial port, by its host path (/dev/ttyUSB0)
                               or its tree address (/mnt/os/dev/ttyUSB0)
connect net <host> <port>      a TCP connection
connect bt                     a Bluetooth device, after an inquiry
connect /transports/<transport>/bus/<endpoint>
                               that endpoint, without a menu
connect --off [slot]           close the only link, or choose one
connect --gui                  hand it to the window, where there is one
connect plain                  the numbered list, even where a cursor works

Enable /settings/connect/auto-last for one background reconnect at start-up.
The shared front chooses the terminal or the window; `connect cli` forces the
terminal wizard. The wizard asks for a transport and a target, discovering where
the transport supports it; an endpoint address skips the menu. Opening waits for
that link's state, at most /settings/connect/timeout seconds; a link that is not
up by then is left trying. Once the link's probe has bound what answers, connect
says which device bare words mean: the new one when none was current, else the one
that still is, with the line that makes the new one current. `--off` closes the only
link or offers a menu when several are open. Menus use the shared choose library.

Underneath are the verbs, off the search path, that take no menus and ask nothing:
    /transports/bin/discover [transport...]
    /transports/<transport>/bin/open <target> ...
    /conn/bin/open <conn-string>
    /conn/live/<slot>/bin/close
`help connection-strings` gives the form of every connection string, with an
example each.
]]
local front = use("/scripts/lib/front")
local choose = use("/scripts/lib/choose")
local comm = use("/scripts/lib/comm")
local tree = use("/scripts/lib/tree")
local history = use("/scripts/lib/connection-history")
local ansi = use("/scripts/lib/ansi")
local live = use("/scripts/lib/live")

local usage = "usage: connect [cli | gui] [last | list | usb | serial | net | bt | endpoint | --off]"

local trim = live.trim

local function refuse(text)
  ansi.error(text)
  return 1
end

local words = {}
for i = 1, #arg do words[i] = arg[i] end
if words[1] == "plain" then
  table.remove(words, 1)
  asking("plain")
end
if words[1] == "--off" then
  table.remove(words, 1)
  table.insert(words, 1, "/scripts/bin/disconnect")
  return exec(words)
end
local mode
mode, words = front.mode(words)
if mode == "gui" then return front.window("/bin/connect-ui") end

-- The wizard's wait: connect/timeout, refused when it is no sensible number of seconds.
local function timeout()
  local text = trim(read(history.timeout))
  if text == "" then return 10 end
  local n = tonumber(text)
  if n == nil or n ~= n or n <= 0 or n > 3600 then
    return nil, "/settings/connect/timeout: use a positive number of seconds, at most 3600"
  end
  return n
end

-- How long connect waits for the probe of a new link to say what it bound.
local probe_wait = 5

-- What the probe bound over the new link, once it has ended: the device bare words now
-- mean, or, beside one that was current already, how to make the new one current.
local function tell_devices(link)
  if live.value("/settings/probe/on-connect") == "0" then return end
  local state = link .. "/runs/probe/state"
  local give_up = now() + probe_wait
  while now() < give_up do
    local v = live.value(state)
    if v == "done" or v == "failed" or v == "killed" then break end
    if live.state(link) ~= "connected" then return end
    -- The link's state changes seldom: this is a short, interruptible pause.
    local _, why = sleep_until_change(link .. "/state", 0.1)
    if why == "interrupted" or why == "killed" then error(why, 0) end
  end
  -- An instrument another link reaches already: this link is one too many.
  local failed = trim(tostring(read(link .. "/runs/probe/error") or ""))
  if live.value(state) == "failed" and failed:find("this link reaches the same instrument", 1, true) then
    return failed:match("could not be published: (.*)$") or failed
  end
  for _, device in ipairs(live.devices(link)) do
    local still = live.follow(device)
    if still then
      ansi.warn(still)
    elseif live.current() == device then
      ansi.ok(live.named(device) .. " is the current device")
    end
  end
end

-- Waits for the link that just opened and says how it went.
local function settle(link, why)
  if not link then return refuse(why) end
  local seconds, bad = timeout()
  if not seconds then return refuse(bad) end
  local reached = tree.until_one_of(link .. "/state", { "connected", "failed", "disconnected" }, seconds)
  if reached == "connected" then
    history.remember(link)
    ansi.ok("connected to " .. trim(read(link .. "/target")))
    local twice = tell_devices(link)
    if twice then
      comm.close(link)
      return refuse(twice .. "; " .. link .. " is closed again")
    end
    return_address(link)
    return 0
  end
  local error_text = trim(read(link .. "/error"))
  if reached == nil then
    ansi.warn(link .. ": could not connect within " .. seconds .. " s — the link is left trying; " ..
      "disconnect " .. link:match("([^/]+)$") .. " gives up")
    return 1
  end
  comm.close(link)
  return refuse(link .. ": " .. (error_text ~= "" and error_text or ("the connection " .. reached)))
end

local function discover(transport) return live.quietly({ "/transports/bin/discover", transport }) end

-- The endpoints published under a transport's bus: { name, at, label }.
local function endpoints(transport)
  local found = {}
  local bus = comm.bus(transport)
  for _, name in ipairs(ls(bus) or {}) do
    local at = bus .. "/" .. name
    local about = meta(at) or {}
    found[#found + 1] = { name = name, at = at, label = about.caption or trim(read(at .. "/conn")) }
  end
  return found
end

local function describe(e) return e.name, e.label end

-- One endpoint of a transport after a scan: by its number, by a piece of its name, or
-- from the menu when there is a choice.
local function pick_endpoint(transport, word)
  local scanned, why = discover(transport)
  if not scanned then return nil, why end
  local list = endpoints(transport)
  if transport == "usb" and #list > 0 then
    -- Endpoints a protocol recognises come first: they are the instruments.
    local mine, rest = {}, {}
    for _, e in ipairs(list) do
      if exec({ "/protocols/bin/filter-usb", e.at }, true) == 0 then mine[#mine + 1] = e else rest[#rest + 1] = e end
    end
    for _, e in ipairs(rest) do mine[#mine + 1] = e end
    list = mine
  end
  if #list == 0 then return nil, "nothing found on " .. transport .. " — is it plugged in and powered?" end
  if word ~= nil then
    local n = math.tointeger(tonumber(word))
    if n then
      if n < 1 or n > #list then return nil, word .. ": there are " .. #list .. " to choose from" end
      return list[n].at
    end
    local matches = {}
    for _, e in ipairs(list) do
      if (e.name .. " " .. (e.label or "")):lower():find(word:lower(), 1, true) then matches[#matches + 1] = e end
    end
    if #matches == 0 then return nil, word .. ": no " .. transport .. " endpoint has that in its name" end
    list = matches
  end
  if #list == 1 then return list[1].at end
  local chosen = choose.pick("Which " .. transport .. " device?", list, describe)
  if not chosen then return nil, "nothing chosen" end
  return chosen.at
end

-- Through the endpoint's own transport: a discovered network endpoint has an address
-- and a port, not a connection string, and only the transport builds one from them.
local function open_endpoint(at)
  return comm.open(at:match("^/transports/([^/]+)/"), at)
end

local quick = { "usb", "serial", "net", "bt" }

local function list_all()
  exec({ "/transports/bin/discover" }, true)
  local any = false
  for _, t in ipairs(quick) do
    local found = endpoints(t)
    if #found > 0 then
      any = true
      print(t .. ":")
      for i, e in ipairs(found) do print(string.format("  %d  %s", i, ansi.row(e.name, e.label))) end
    end
  end
  if not any then print("nothing found — `connect net <host> <port>` reaches what a scan cannot see") end
  return 0
end

local function wizard()
  local present = {}
  for _, t in ipairs(quick) do
    if exists(comm.transport(t)) then present[#present + 1] = t end
  end
  if trim(read(history.connection)) ~= "" then table.insert(present, 1, "last") end
  local chosen = choose.pick("Connect over", present)
  if not chosen then return refuse("nothing chosen") end
  if chosen == "last" then return settle(history.open_last()) end
  if chosen == "net" then
    local host = ansi.prompt("Host")
    local port = host and ansi.prompt("Port")
    if not host or not port or trim(host) == "" or trim(port) == "" then return refuse("nothing chosen") end
    return settle(comm.open("net", trim(host), trim(port)))
  end
  local at, why = pick_endpoint(chosen)
  if not at then return refuse(why) end
  return settle(open_endpoint(at))
end

local form = words[1]
if form == nil then return wizard() end
if form == "last" then
  if #words > 1 then return refuse(usage) end
  return settle(history.open_last())
end
if form == "list" then return list_all() end
if form == "usb" or form == "bt" then
  if #words > 2 or (form == "bt" and #words > 1) then return refuse(usage) end
  local at, why = pick_endpoint(form, words[2])
  if not at then return refuse(why) end
  return settle(open_endpoint(at))
end
if form == "serial" then
  if #words < 2 or #words > 3 then return refuse("usage: connect serial <path> [baud]") end
  -- A port named as every other file is, by its tree address, is the host's file under /mnt/os.
  local port = words[2]
  if port:sub(1, 8) == "/mnt/os/" then port = port:sub(8) end
  return settle(comm.open("serial", port, words[3]))
end
if form == "net" then
  if #words ~= 3 then return refuse("usage: connect net <host> <port>") end
  return settle(comm.open("net", words[2], words[3]))
end
if form:match("^/transports/[^/]+/bus/[^/]+$") then
  if #words > 1 then return refuse(usage) end
  if not exists(form) then return refuse(form .. ": no such endpoint — connect list shows what is there") end
  return settle(open_endpoint(form))
end
return refuse(usage)
