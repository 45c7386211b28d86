-- usage: <block> [cont] [plain] — show a directory of fields
-- help: Shows the fields of a block (or of any directory of values, such as
-- /settings) in one table: captions, values coloured by what they mean, units.
-- With cont it stays and redraws after every change until you stop it with
-- Ctrl-C; a device polls its block while somebody watches it. With plain it
-- prints the whole table again instead of redrawing in place.
local ansi = assert(use("/scripts/lib/ansi"))
local sv = assert(use("/scripts/lib/struct-view"))

local usage = "<block> [cont] [plain] — show a directory of fields"
local max_drain = 256

local at, given, refused = sv.words(arg, {cont = "cont", ["-c"] = "cont", ["--cont"] = "cont", plain = "plain"},
  "block", usage)
if refused then
  print(refused)
  return 1
end
local cont, plain = given.cont, given.plain

if at == nil then
  print("usage: view-struct " .. usage)
  print("  view-struct /settings")
  print("  view-struct /dev/current/status cont")
  return 1
end

at = tostring(node(at))
if not exists(at) then
  print(ansi.red .. at .. ": no such node" .. ansi.reset)
  return 1
end

local function current_lines()
  local list, why = sv.flatten(at)
  if not list then return nil, why end
  if #list == 0 then return nil, at .. ": nothing to show — no fields under it" end
  local out, stale = sv.lines(at, list)
  -- A view that stays says the loss on its last line as well: a table taller than the
  -- screen scrolls its first lines away.
  if cont and stale then out[#out + 1] = stale end
  return out
end

local lines, why = current_lines()
if not lines then
  print(ansi.red .. why .. ansi.reset)
  return 1
end
if not cont then
  for _, l in ipairs(lines) do print(l) end
  return 0
end

if not plain then
  local _, _, style = asking()
  plain = style == "plain"
end

-- The watch is what makes a device poll its block; leaving ends it.
local w <close>, err = watcher(at, true)
if not w then
  print(ansi.red .. err .. ansi.reset)
  return 1
end

-- In place means on the alternate screen, drawn whole at every burst; when
-- the view ends the last table is left in the transcript.
local screen <close> = setmetatable({}, { __close = function()
  if not plain then
    draw("\27[0m\27[?1049l")
    for _, l in ipairs(lines) do print(l) end
  end
end })

local function show()
  if plain then
    for _, l in ipairs(lines) do print(l) end
  else
    draw("\27[H\27[J" .. table.concat(lines, "\r\n") .. "\r\n")
  end
end

if not plain then draw("\27[?1049h") end
show()
local function same(a, b)
  if #a ~= #b then return false end
  for i = 1, #a do
    if a[i] ~= b[i] then return false end
  end
  return true
end

while true do
  -- Woken once a second without a change too: a link that ends changes no field, and the
  -- table must say its values are no longer live.
  local event, reason = w:next(1)
  if event == nil then
    if reason == "interrupted" or reason == "killed" then return 0 end
    if reason ~= "timeout" then
      lines = { ansi.red .. tostring(reason) .. ansi.reset }
      if plain then show() end
      return 1
    end
    local fresh = current_lines()
    if fresh and not same(fresh, lines) then
      lines = fresh
      show()
    end
  else
    -- One redraw per burst of changes.
    local drained = 0
    while drained < max_drain and w:pending() > 0 do
      w:try_next()
      drained = drained + 1
    end
    if not exists(at) then
      lines = { ansi.red .. at .. ": no such node" .. ansi.reset }
      if plain then show() end
      return 1
    end
    local fresh, problem = current_lines()
    lines = fresh or { ansi.red .. problem .. ansi.reset }
    show()
  end
end
