-- Directory reservation, serialised edits and waits on node state.
local M = {}

M.default_wait = 5
M.quiet_period = 15

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

local function absolute(at)
  return tostring(node(tostring(at)))
end

local function parent_of(at)
  local p = at:match("^(.*)/[^/]*$")
  if p == nil or p == "" then return "/" end
  return p
end

local function name_of(at)
  return at:match("([^/]*)$")
end

-- Makes a directory and every missing parent; one made meanwhile by someone
-- else counts as made.
function M.mkdirp(at)
  at = absolute(at)
  local prefix = ""
  for segment in at:gmatch("[^/]+") do
    prefix = prefix .. "/" .. segment
    if not exists(prefix) then
      local ok, why = mkdir(prefix)
      if not ok and kind(prefix) ~= "directory" then return nil, why end
    end
  end
  return true
end

function M.next_id()
  local status, text = exec({ "/bin/next-id" }, true)
  if status == 0 and type(text) == "string" then
    local id = trim(text)
    if id:find("^%d+$") then return id end
  end
  return nil, "next-id did not return a decimal instance name"
end

-- Reserves a new numbered child: mkdir is the atomic step, so a name taken
-- meanwhile is tried again with the next number, while a refusal ends it.
function M.new_dir(parent)
  parent = absolute(parent)
  for _ = 1, 64 do
    local id, why = M.next_id()
    if not id then return nil, why end
    local at = (parent == "/" and "" or parent) .. "/" .. id
    local ok, err = mkdir(at)
    if ok then return at end
    if not exists(at) then return nil, err end
  end
  return nil, parent .. ": every new name was taken — try again"
end

-- A to-be-closed guard that removes a reserved directory, but only the very
-- node that was reserved: one made again at the address stays.
function M.cleanup(at)
  at = absolute(at)
  local m = meta(at)
  local id = m and m.id
  local guard = { at = at }
  local function close()
    if id then
      rm(at, true, id)
      id = nil
    end
  end
  guard.close = close
  return setmetatable(guard, { __close = close })
end

-- Runs work(at) while holding the .editing reservation inside at. The
-- reservation belongs to the script's task when there is one, so it goes
-- with the task even when the script is stopped before it can clean up.
function M.edit(at, work)
  at = absolute(at)
  local mark = at .. "/.editing"
  local who = session() or "a script"
  local ok, why = mkvalue(mark, who, (owner()))
  if not ok then
    if exists(mark) then
      return nil, at .. ": another edit is running: " .. trim(read(mark) or "?")
    end
    return nil, why
  end
  local m = meta(mark)
  local mark_id = m and m.id
  local results = table.pack(pcall(work, at))
  if mark_id then rm(mark, false, mark_id) end
  if not results[1] then error(results[2], 0) end
  return table.unpack(results, 2, results.n)
end

-- Builds a directory off-catalog. Its read-only kind value is published
-- last, so a half-built workspace is never taken for a finished one.
function M.workspace(parent, at, kind_name, build)
  parent = absolute(parent)
  if at:sub(1, 1) ~= "/" then at = (parent == "/" and "" or parent) .. "/" .. at end
  at = absolute(at)
  local kind_at = at .. "/kind"
  if exists(at) then
    local existing = read(kind_at)
    if existing == nil then
      return nil, at .. ": exists and is not a workspace — choose another address"
    end
    existing = trim(existing)
    if existing ~= kind_name then
      return nil, at .. ": holds a " .. existing .. " workspace, not " .. kind_name
    end
    return at, false
  end
  local ok, why = M.mkdirp(parent)
  if not ok then return nil, why end
  ok, why = mkdir(at)
  if not ok then return nil, why end
  local built, err, detail = pcall(build, at)
  if built and not err and detail ~= nil then built, err = false, detail end
  if built then
    ok, why = publish(kind_at, kind_name, { readonly = true })
    if ok then return at, true end
    err = why
  end
  rm(at, true)
  return nil, tostring(err)
end

-- The waits arm a watcher first, then read, then go through the events, so
-- a change between the read and the wait is never missed.
local function stopped(reason)
  if reason == "interrupted" or reason == "killed" then error(reason, 0) end
end

local function wait_for(at, seconds, test, describe)
  at = absolute(at)
  seconds = seconds or M.default_wait
  local w <close>, why = watcher(at)
  if not w then return nil, why end
  local deadline = now() + seconds
  while true do
    local value = read(at)
    if value ~= nil and test(trim(value)) then return trim(value) end
    local left = deadline - now()
    if left <= 0 then
      return nil, at .. ": " .. describe(value and trim(value)) .. " after " .. seconds .. " s"
    end
    -- Short slices keep a missed event from costing the whole wait.
    local event, reason = w:next(math.min(left, 0.5))
    if event == nil then stopped(reason) end
    while event ~= nil and w:pending() > 0 do event = w:try_next() end
  end
end

function M.until_value(at, want, seconds)
  want = tostring(want)
  return wait_for(at, seconds, function(v) return v == want end, function(v)
    return "still " .. (v or "unreadable") .. ", not " .. want
  end)
end

function M.until_one_of(at, wants, seconds)
  local set, names = {}, {}
  for _, w in ipairs(wants) do
    set[tostring(w)] = true
    names[#names + 1] = tostring(w)
  end
  return wait_for(at, seconds, function(v) return set[v] ~= nil end, function(v)
    return "still " .. (v or "unreadable") .. ", not one of " .. table.concat(names, ", ")
  end)
end

-- Waits until the number at the address reaches minimum. Progress is what
-- counts: every change starts the quiet period again, and only a node that
-- stays unchanged for the whole period ends the wait.
function M.until_at_least(at, minimum, quiet)
  at = absolute(at)
  quiet = quiet or M.quiet_period
  local w, why
  if exists(at) then
    w, why = watcher(at)
  else
    w, why = watcher(parent_of(at), { paths = { name_of(at) } })
  end
  if not w then return nil, why end
  local w_ <close> = w
  local last_change = now()
  while true do
    local value = read(at)
    local n = value and tonumber(trim(value))
    if n and n >= minimum then return n end
    local left = last_change + quiet - now()
    if left <= 0 then
      return nil, at .. ": stayed at " .. (value and trim(value) or "nothing") .. " for " .. quiet
        .. " s, short of " .. tostring(minimum)
    end
    local event, reason = w:next(math.min(left, 0.5))
    if event == nil then
      stopped(reason)
    else
      last_change = now()
      while w:pending() > 0 do w:try_next() end
    end
  end
end

function M.until_gone(at, seconds)
  at = absolute(at)
  seconds = seconds or M.default_wait
  if not exists(at) then return true end
  local w <close>, why = watcher(at)
  if not w then
    if not exists(at) then return true end
    return nil, why
  end
  local deadline = now() + seconds
  while true do
    if not exists(at) then return true end
    local left = deadline - now()
    if left <= 0 then return nil, at .. ": still there after " .. seconds .. " s" end
    local event, reason = w:next(math.min(left, 0.5))
    if event == nil then stopped(reason) end
    while event ~= nil and w:pending() > 0 do event = w:try_next() end
  end
end

return M
