-- usage: [module] [lines] [-f] [--grep text] [--level severity] [--plain] — the log, as a person reads it
--[[ help
logs [module] [lines] [-f] [--grep text] [--level severity] [--plain]

    logs                  the last 40 of /log/all
    logs comm             one layer — the address is the filter, this spells it
    logs comm 200         how many lines
    logs -f               …and stay, printing what arrives (Ctrl-C to stop)
    logs --grep spect     only records with that in them
    logs --plain          no colour, for a pipe or a paste

The writer supplies trace, debug, info, warning or error. `--level warning`
shows warnings and errors; /settings/log/level controls what is recorded.

`cat /log/all` is the same records with nothing done to them, and `watch /log/all`
follows them as they come. This is a Lua script (`/scripts/bin/logs`) — what a log looks like is
taste, and taste belongs where it can be changed without a rebuild.
]]
local ansi = use("/scripts/lib/ansi")

local rank = { trace = 0, debug = 1, info = 2, warning = 3, error = 4 }
local level_words = "trace, debug, info, warning or error"

local function refuse(text)
  ansi.error(text)
  return 1
end

local module, lines, follow, plain, grep = "all", 40, false, false, nil
local minimum = 0
local i = 1
while i <= #arg do
  local w = arg[i]
  if w == "-f" or w == "--follow" then
    follow = true
  elseif w == "--plain" then
    plain = true
  elseif w == "--level" then
    i = i + 1
    local word = arg[i]
    if word == nil or rank[word] == nil then return refuse("--level needs " .. level_words) end
    minimum = rank[word]
  elseif w == "--grep" then
    i = i + 1
    grep = arg[i]
    if grep == nil or grep == "" then return refuse("--grep needs the text to look for") end
  elseif tonumber(w) ~= nil then
    local n = math.tointeger(tonumber(w))
    if n == nil or n < 1 or n > 10000 then
      return refuse(w .. ": how many lines is a whole number from 1 to 10000")
    end
    lines = n
  else
    module = w:match("^/log/(.+)$") or w
  end
  i = i + 1
end

local address = "/log/" .. module
if not exists(address) then
  ansi.error("nothing has recorded under '" .. module .. "'")
  local names = exists("/log") and ls("/log") or {}
  if #names > 0 then print("what there is: " .. table.concat(names, ", ")) end
  return 1
end
if kind(address) ~= "stream" then return refuse(address .. " is not a stream — the log is made of streams") end

local module_colour = {
  comm = ansi.cyan, dev = ansi.green, profile = ansi.magenta, protocols = ansi.blue, tasks = ansi.yellow,
}
local palette = { ansi.cyan, ansi.green, ansi.magenta, ansi.blue, ansi.yellow, ansi.white }
local function colour_of(name)
  if module_colour[name] then return module_colour[name] end
  local sum = 0
  for b = 1, #name do sum = sum + name:byte(b) end
  return palette[sum % 6 + 1]
end

-- The parts of one stored record: time, module tag (merged stream only), severity, text.
local function split(record)
  local rest = record:gsub("\n$", "")
  local time
  if rest:match("^%d%d:%d%d:%d%d ") then
    time, rest = rest:sub(1, 8), rest:sub(10)
  end
  local tag
  if module == "all" then
    local t, after = rest:match("^%[([^%]]*)%] (.*)$")
    if t then tag, rest = t, after end
  end
  local severity = "info"
  local word, after = rest:match("^%[(%a+)%] ?(.*)$")
  if word and rank[word] then
    severity, rest = word, after
  end
  return { time = time, tag = tag, severity = severity, text = rest, stored = record:gsub("\n$", "") }
end

local function passes(r)
  if rank[r.severity] < minimum then return false end
  if grep and not r.stored:find(grep, 1, true) then return false end
  return true
end

-- A record may carry what an instrument or a file sent: shown with its bytes escaped.
local function shown(r)
  if plain then return printable(r.stored) end
  local out = {}
  if r.time then out[#out + 1] = ansi.dim .. r.time .. ansi.reset .. " " end
  if r.tag then out[#out + 1] = colour_of(r.tag) .. "[" .. r.tag .. "]" .. ansi.reset .. " " end
  local style = (r.severity == "error" and ansi.red) or (r.severity == "warning" and ansi.yellow)
      or ((r.severity == "trace" or r.severity == "debug") and ansi.dim) or nil
  local body = "[" .. r.severity .. "] " .. printable(r.text)
  out[#out + 1] = style and (style .. body .. ansi.reset) or body
  return table.concat(out)
end

local cursor, why = reader(address, "oldest")
if not cursor then return refuse(address .. ": " .. tostring(why)) end

local kept, read, overwritten = {}, 0, 0
while true do
  local record, dropped, identity = cursor:try_next()
  if record == nil then break end
  -- The oldest record still held is numbered by how many came before it.
  if read == 0 and identity then overwritten = tonumber(identity.seq) or 0 end
  read = read + 1
  overwritten = overwritten + (dropped or 0)
  local r = split(record)
  if passes(r) then
    kept[#kept + 1] = r
    if #kept > lines then table.remove(kept, 1) end
  end
end

if overwritten > 0 then
  ansi.note(overwritten .. " older record(s) were overwritten before they could be read")
end
for _, r in ipairs(kept) do print(shown(r)) end
if #kept == 0 then
  if read == 0 then
    ansi.note(address .. " is empty — `log-try` puts something in it")
  elseif grep then
    ansi.note("nothing in " .. address .. " has '" .. grep .. "' in it")
  else
    ansi.note("nothing in " .. address .. " at that level or above")
  end
end

if not follow then
  cursor:close()
  return 0
end

ansi.note("following " .. address .. " — Ctrl-C stops it")
while true do
  local record, dropped = cursor:next(1)
  if record == nil then
    local reason = dropped
    if reason == "timeout" then
      -- a quiet second: look again, so an interrupt gets in between
    elseif reason == "interrupted" then
      cursor:close()
      return 0
    elseif reason == "gone" or reason == "cleared" or reason == "finished" then
      ansi.note(address .. ": " .. reason .. " — nothing more will come")
      cursor:close()
      return 0
    else
      ansi.error(address .. ": " .. tostring(reason))
      cursor:close()
      return 1
    end
  else
    if (dropped or 0) > 0 then ansi.note(dropped .. " record(s) were overwritten before they could be read") end
    local r = split(record)
    if passes(r) then print(shown(r)) end
  end
end
