-- usage: start|stop|list [<device>] [port] [--fg] — run a simulator
--[[ help
sim start|stop|list …

Pretends to be an instrument, inside this console:

    sim                      what this build can pretend to be, and what is running
    sim start <type> [port]  start one; its state is under /mnt/mem/sim/<name>,
                             where it can be read and changed while it runs; its
                             last line is the one that connects to it. Without a
                             port it takes the first free one from 4004
    sim start <type> --fg    …and stay with it until it stops (Ctrl-C ends it)
    sim stop <name>          stop one, by its name or its type

Its state is read at every level and changed at the level that started it (or
one above): a simulator root started answers as root left it. A stopped one's
state stays; the next of that name starts at that level, or goes under a name of
its own.

A type is named the way you would say it: letter case, "-", "_" and spaces do
not matter. When two protocols have a simulator of that name, say which, as
<protocol>/<type>. `--name <instance>` names the instance; further words go to
the simulator itself (a port, or options of its own). `--plain` changes nothing.
]]
local ansi = use("/scripts/lib/ansi")

local usage = "usage: sim start|stop|list [<device>] [port] [--fg]"

local function refuse(text)
  ansi.error(text)
  return 1
end

local function value_of(address)
  local text = read(address)
  if text == nil then return nil end
  return (tostring(text):gsub("%s+$", ""))
end

local function spoken(name)
  return (name:lower():gsub("[%-_%s]", ""))
end

-- The simulators this build knows: { kind, name, protocol }.
local function definitions()
  local found = {}
  if not exists("/sim/registered") then return found end
  for _, kind_name in ipairs(ls("/sim/registered") or {}) do
    local at = "/sim/registered/" .. kind_name
    local name, protocol = value_of(at .. "/simulator"), value_of(at .. "/protocol")
    if name and protocol then found[#found + 1] = { kind = at, name = name, protocol = protocol } end
  end
  return found
end

local function instances()
  if not exists("/sim/live") then return {} end
  return ls("/sim/live") or {}
end

local function one_segment(name)
  return name ~= "" and name ~= "." and name ~= ".." and not name:find("/", 1, true)
end

local function list()
  local defs = definitions()
  if #defs == 0 then
    print("this build has no simulators")
  else
    print("simulators:")
    for _, d in ipairs(defs) do print("  " .. ansi.row(d.name, d.protocol)) end
  end
  local live = instances()
  if #live == 0 then
    print("none running — `sim start <type>`")
  else
    print("running:")
    for _, id in ipairs(live) do
      local port = value_of("/sim/live/" .. id .. "/state/net/Ports")
      -- The model beside an instance named otherwise, so that either name finds it.
      local model = value_of("/sim/live/" .. id .. "/definition/simulator")
      local said = (model and model ~= id) and (model .. ", ") or ""
      -- An instance whose simulator ended (its run cancelled) is not shown as running.
      if value_of("/sim/live/" .. id .. "/state/ready") ~= "1" then
        print("  " .. ansi.row(id, said .. "stopped — `sim stop " .. id .. "` clears it"))
      else
        print("  " .. ansi.row(id, port and (said .. "port " .. port) or (model ~= id and model or nil)))
      end
    end
  end
  return 0
end

local function find(word)
  local protocol, name = word:match("^([^/:]+)[/:](.+)$")
  local wanted = spoken(name or word)
  local matches = {}
  for _, d in ipairs(definitions()) do
    if spoken(d.name) == wanted and (protocol == nil or spoken(d.protocol) == spoken(protocol)) then
      matches[#matches + 1] = d
    end
  end
  if #matches == 1 then return matches[1] end
  if #matches == 0 then return nil, "no simulator called '" .. word .. "' — `sim list` says which there are" end
  local names = {}
  for _, d in ipairs(matches) do names[#names + 1] = d.protocol .. "/" .. d.name end
  return nil, "'" .. word .. "' is a simulator of more than one protocol — say " .. table.concat(names, " or ")
end

-- Runs a catalog verb without printing the address it answers: sim says what happened.
-- A refusal comes back as the text the verb printed, without its colours.
local function quietly(words)
  local status, text = exec(words, true)
  if status == 0 then return 0 end
  local why = text and ansi.bare(tostring(text)):gsub("%s+$", "") or ""
  return status, (why ~= "" and why) or nil
end

-- Each running run of the instance is interrupted first and given a moment to end, so that
-- it closes its clients' links itself: stop-runs cancels what is left, and a cancelled
-- script can no longer call anything, so its accepted links stayed open.
local function interrupt_runs(live)
  local running = {}
  for _, role in ipairs(ls(live .. "/runs") or {}) do
    local run = live .. "/runs/" .. role
    if value_of(run .. "/state") == "running" and exists(run .. "/ctrl/interrupt") then
      write(run .. "/ctrl/interrupt", "1")
      running[#running + 1] = run
    end
  end
  local deadline = now() + 2
  for _, run in ipairs(running) do
    while value_of(run .. "/state") == "running" do
      local left = deadline - now()
      if left <= 0 then return end
      local _, why = sleep_until_change(run .. "/state", math.min(left, 0.1))
      if why == "interrupted" or why == "killed" then return end
    end
  end
end

local function drop(id)
  local live = "/sim/live/" .. id
  if not exists(live) then return 0 end
  interrupt_runs(live)
  if exists(live .. "/bin/stop-runs") then quietly({ live .. "/bin/stop-runs" }) end
  return quietly({ "/sim/bin/drop", id })
end

-- Waits up to five seconds for the instance to say it is ready and where it listens.
local function wait_ready(live)
  local deadline = now() + 5
  while true do
    local port = value_of(live .. "/state/net/Ports")
    if value_of(live .. "/state/ready") == "1" and port then return port end
    -- A simulator that cannot listen says why and ends: no need to wait out the bound.
    local run = value_of(live .. "/runs/main/state")
    if not exists(live) or (run ~= nil and run ~= "running") then return nil, "it stopped before it listened" end
    local left = deadline - now()
    if left <= 0 then return nil, "it did not get ready within 5 seconds" end
    local _, why = sleep_until_change(live, math.min(left, 0.25), true)
    if why == "interrupted" or why == "killed" then return nil, why end
  end
end

-- Where a simulator started without a port looks for one, and how many it tries.
local first_port, port_tries = 4004, 32

-- A word for the simulator that is not an option is its port.
local function given_port(words)
  for _, w in ipairs(words) do
    if w:sub(1, 2) ~= "--" then return true end
  end
  return false
end

-- The ports the simulators of this console listen on: not worth a try.
local function ports_in_use()
  local used = {}
  for _, other in ipairs(ls("/sim/live") or {}) do
    local port = value_of("/sim/live/" .. other .. "/state/net/Ports")
    if port then used[port] = true end
  end
  return used
end

local function start(words)
  local type_word, id, foreground, forwarded = nil, nil, false, {}
  local i = 1
  while i <= #words do
    local w = words[i]
    if w == "--fg" or w == "--foreground" then
      foreground = true
    elseif w == "--plain" then
      -- accepted for scripts that pass it everywhere
    elseif w == "--name" then
      id = words[i + 1]
      if id == nil then return refuse("--name needs the instance's name") end
      i = i + 1
    elseif w:sub(1, 7) == "--name=" then
      id = w:sub(8)
    elseif type_word == nil then
      type_word = w
    else
      forwarded[#forwarded + 1] = w
    end
    i = i + 1
  end
  if type_word == nil then return refuse("sim start <type> — `sim list` says which there are") end
  local def, why = find(type_word)
  if not def then return refuse(why) end
  if id == nil then
    id = spoken(def.name)
    local n = 1
    while exists("/sim/live/" .. id) do
      n = n + 1
      id = spoken(def.name) .. "-" .. n
    end
  end
  if not one_segment(id) then return refuse("'" .. id .. "': an instance name is one path segment") end
  if exists("/sim/live/" .. id) then return refuse("'" .. id .. "' is already running — `sim stop " .. id .. "` first") end

  local live = "/sim/live/" .. id
  -- Made and started with these words: its port, or nil and why (it is dropped again).
  local searching = live .. "/port-search"
  local function launch(words, search)
    local status, failed = quietly({ def.kind .. "/bin/create", id, "--alias", "/mnt/mem/sim/" .. id })
    if status ~= 0 then return nil, failed or ("the simulator could not be made (status " .. tostring(status) .. ")") end
    if search then put(searching, "1") end
    local activate = { live .. "/bin/activate" }
    for _, w in ipairs(words) do activate[#activate + 1] = w end
    status, failed = quietly(activate)
    local port
    if status == 0 then
      port, failed = wait_ready(live)
    else
      failed = failed or ("it did not start (status " .. tostring(status) .. ")")
    end
    if not port then drop(id) end
    return port, failed
  end

  local port, failed, chosen
  if given_port(forwarded) then
    port, failed = launch(forwarded)
  else
    -- Every type listens on 4004 unless told: without a port the first free one from there
    -- is taken, so a second simulator starts beside the first.
    local used, tried = ports_in_use(), 0
    local candidate = first_port
    while tried < port_tries and candidate <= 65535 do
      if not used[tostring(candidate)] then
        tried = tried + 1
        local words = { tostring(candidate) }
        for _, w in ipairs(forwarded) do words[#words + 1] = w end
        port, failed = launch(words, true)
        if port or failed ~= "it stopped before it listened" then break end
      end
      candidate = candidate + 1
    end
    chosen = port
    if port then rm(searching) end
    if not port and failed == "it stopped before it listened" then
      failed = "no free port from " .. first_port .. " to " .. candidate - 1 .. " — give one: sim start " ..
        type_word .. " <port>"
    end
  end
  if not port then
    if failed == "interrupted" then
      ansi.note("never mind — " .. id .. " removed again")
      return 1
    end
    return refuse(def.name .. ": " .. tostring(failed))
  end
  ansi.ok(def.name .. " is running as " .. id .. " on port " .. port .. " — its state is in /mnt/mem/sim/" .. id)
  if chosen then
    print("no port was given: " .. port .. " is the first free one from " .. first_port ..
      " — `sim start " .. type_word .. " <port>` chooses")
  end
  if not foreground then print("`sim stop " .. id .. "` ends it") end
  -- What comes before the connect line is its kind's: a device no probe finds is chosen by hand.
  local first = value_of(def.kind .. "/connect-first")
  if first and first ~= "" then print(first) end
  print("connect: connect net 127.0.0.1 " .. port)
  if not foreground then return 0 end
  ansi.note("in the foreground until it stops — Ctrl-C ends it")
  -- A Ctrl-C between two calls ends the loop with an error; the instance goes all the same.
  local waited, why = pcall(function()
    while exists(live) and value_of(live .. "/state/ready") == "1" do
      local _, stop = sleep_until_change(live, 1, true)
      if stop == "interrupted" or stop == "killed" then break end
    end
  end)
  if not waited and not tostring(why):find("interrupted", 1, true) then error(why, 0) end
  drop(id)
  ansi.note(id .. " stopped")
  return 0
end

-- The instance a word names: its own name, or the model it runs as sim start takes it.
local function running_as(word)
  if one_segment(word) and exists("/sim/live/" .. word) then return word end
  local not_running = word .. " is not running — `sim list` says what is"
  local def = find(word)
  if not def then return nil, not_running end
  local ids = {}
  for _, id in ipairs(instances()) do
    local at = "/sim/live/" .. id .. "/definition/"
    if value_of(at .. "simulator") == def.name and value_of(at .. "protocol") == def.protocol then ids[#ids + 1] = id end
  end
  if #ids == 1 then return ids[1] end
  if #ids == 0 then return nil, not_running end
  return nil, def.name .. " runs as " .. table.concat(ids, " and ") .. " — say which: `sim stop " .. ids[1] .. "`"
end

-- A simulator started at a higher level is that level's to stop, as its links are.
local ranks = { root = 0, poweruser = 10, user = 20 }
local function stopped_at_its_level(id)
  local made = made_at("/sim/live/" .. id)
  local own = session()
  local level = own and value_of(own .. "/ctrl/privilege") or "user"
  if made and ranks[made] and ranks[level] and ranks[made] < ranks[level] then
    return nil, "this simulator was started at " .. made .. " — stopping it needs " .. made .. "; su " .. made
  end
  return true
end

local function stop(words)
  if #words ~= 1 then return refuse("sim stop <name> — `sim list` says what is running") end
  local id, why = running_as(words[1])
  if not id then return refuse(why) end
  local may, refusal = stopped_at_its_level(id)
  if not may then return refuse(refusal) end
  local status, why = drop(id)
  if status ~= 0 then return refuse(tostring(why or ("stopping " .. id .. " failed"))) end
  ansi.ok(id .. " stopped")
  return 0
end

local action = arg[1]
local rest = {}
for i = 2, #arg do rest[#rest + 1] = arg[i] end
if action == nil or action == "list" or action == "ls" then return list() end
if action == "start" then return start(rest) end
if action == "stop" then return stop(rest) end
return refuse(action .. ": " .. usage)
