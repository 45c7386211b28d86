-- A profile's worker, run as one of its device's task roles. A poller reads its block
-- again every so often; an edits worker sends what the block commits and settles its
-- tickets. Each role counts, per run, under <device>/profile-io/<role>: cursor (the
-- last record taken), dropped (records the stream overwrote before they were taken),
-- rejected (what the instrument refused or left unanswered), error (the last failure)
-- and, for a poller, last (when the block last arrived, UTC). Run as
-- <device>/bin/run <role> /scripts/lib/profile-runtime <device> <role> poll <block> <seconds>
-- or ... <device> <role> edits <block>.
local block = use("/scripts/lib/block")

local M = {}

-- How a device's commands reach its instrument: its protocol's lib/command over
-- <device>/<protocol>/frame.
function M.transact_for(device)
  local protocol = tostring(read(device .. "/protocol") or ""):gsub("%s+$", "")
  local ok, command = pcall(use, "/protocols/registered/" .. protocol .. "/lib/command")
  if not ok or type(command) ~= "table" or type(command.transact) ~= "function" then
    return nil, device .. ": protocol " .. protocol .. " has no lib/command to reach the instrument with"
  end
  local pipes = device .. "/" .. protocol .. "/frame"
  return function(number, payload, seconds)
    local answer, why, code, reason = command.transact(pipes, number, payload, seconds)
    if answer then return answer end
    -- The instrument's own reason, where it gave one, after what its code means.
    local meaning = M.meaning(device, code)
    if reason then meaning = meaning and (meaning .. ": " .. reason) or reason end
    return nil, why, code, meaning
  end
end

-- What an error code of the device's instrument means, from its family's refusals table
-- (/families/<family>/refusals.lua), or nil.
function M.meaning(device, code)
  if not math.tointeger(code) or code == 0 then return nil end
  local at = use("/scripts/lib/profiles").for_device(device)
  local family = at and tostring(read(at .. "/family") or ""):gsub("%s+$", "")
  if not family or family == "" then return nil end
  local ok, table_of = pcall(use, "/families/" .. family .. "/refusals.lua")
  if not ok or type(table_of) ~= "table" then return nil end
  return table_of[code]
end

-- The counters of one role, made afresh for this run.
function M.counters(device, role)
  local at = device .. "/profile-io/" .. role
  for _, dir in ipairs({ device .. "/profile-io", at }) do
    if not exists(dir) then
      local made, why = mkdir(dir)
      if not made and not exists(dir) then return nil, why end
    end
  end
  local counts = { cursor = 0, dropped = 0, rejected = 0 }
  for name, value in pairs(counts) do put(at .. "/" .. name, tostring(value)) end
  put(at .. "/error", "")
  local self = {}
  function self.add(name, n)
    counts[name] = counts[name] + (n or 1)
    put(at .. "/" .. name, tostring(counts[name]))
  end
  function self.set(name, value)
    counts[name] = value
    put(at .. "/" .. name, tostring(value))
  end
  function self.failed(why) put(at .. "/error", tostring(why)) end
  function self.get(name) return counts[name] end
  return self
end

local function stop_on(reason)
  if reason == "interrupted" or reason == "killed" then error(reason, 0) end
end

-- Waits until `deadline` on now()'s clock, woken early by changes under dir. The time
-- left is taken once and clamped at 0: the clock moves between a test and a subtraction.
function M.rest(dir, deadline)
  while true do
    local left = math.max(0, deadline - now())
    if left == 0 then return end
    local _, reason = sleep_until_change(dir, left)
    stop_on(reason)
  end
end

-- One reading inside a guard: a device that refuses, does not answer or sends what the
-- block cannot take is counted, never the end of the run. A stop request goes through.
local function reading(at, transact)
  local ran, record, why = pcall(block.fetch, at, transact)
  if not ran then
    stop_on(record)
    return nil, tostring(record)
  end
  return record, why
end

-- Reads the block every `seconds` until the block goes away with its device. Each
-- reading moves cursor and stamps last (UTC); each failed one counts in rejected and
-- leaves its reason in error.
function M.poll(device, role, at, seconds, transact)
  local io = assert(M.counters(device, role))
  local dir = device .. "/profile-io/" .. role
  put(dir .. "/last", "")
  local failing = false
  while exists(at) do
    local started = now()
    local record, why = reading(at, transact)
    if record then
      io.add("cursor")
      put(dir .. "/last", os.date("!%Y-%m-%d %H:%M:%S"))
      failing = false
    elseif exists(at) then
      io.add("rejected")
      io.failed(why)
      -- The block's views say its values are not live until a reading comes again.
      if exists(at .. "/bin/reading-failed") then exec({ at .. "/bin/reading-failed", tostring(why) }, true) end
      -- Said once when the block stops arriving, not at every period.
      if not failing then log("profile", at .. ": not read — " .. tostring(why), "warning") end
      failing = true
    end
    M.rest(dir, started + seconds)
  end
  return 0
end

function M.edits(device, role, at, transact)
  local io = assert(M.counters(device, role))
  local commits = at .. ".edits"
  -- From the oldest record kept: an edit made while this worker was starting is still
  -- there; a record whose ticket is no longer pending is passed over below.
  local r, why = reader(commits, "oldest")
  if not r then
    io.failed(why)
    return 1
  end
  -- Edits start from the instrument's own record: the block is read once first.
  if block.numbers(at).get ~= 0 then
    local _, failed = block.fetch(at, transact)
    if failed then io.failed(failed) end
  end
  while true do
    local record, err = r:next(1)
    if record then
      if type(err) == "number" and err > 0 then io.add("dropped", err) end
      io.add("cursor")
      local ran, settled, refused = true, true, nil
      if block.pending(at, record) then ran, settled, refused = pcall(block.settle, at, transact, record) end
      if not ran then
        stop_on(settled)
        settled, refused = nil, tostring(settled)
      end
      if not settled then
        io.add("rejected")
        io.failed(refused)
        log("profile", at .. ": an edit was not taken — " .. tostring(refused), "warning")
      end
    else
      stop_on(err)
      if err ~= "timeout" then
        io.failed(commits .. ": " .. tostring(err))
        return 1
      end
    end
  end
end

-- Run as a script: the worker the words name.
if arg and arg[1] and arg[2] and (arg[3] == "poll" or arg[3] == "edits") then
  local device, role, what, at = arg[1], arg[2], arg[3], arg[1] .. "/" .. tostring(arg[4])
  local transact, why = M.transact_for(device)
  if not transact then error(why, 0) end
  if what == "poll" then return M.poll(device, role, at, tonumber(arg[5]) or 1, transact) end
  return M.edits(device, role, at, transact)
end

return M
