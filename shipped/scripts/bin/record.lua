-- usage: <source> <file> [--wide] [--side <field>] [--limit n] — measured data to a file
--[[ help
record <source> <file> [--wide] [--side <field> --side-verb <verb>] [--limit n]

Writes what arrives at an instrument's block into a file, in the shape the source
has — one recorder for every kind of measurement:

    a block   a CSV file, one row per reading: `time`, then a column per field
    an array  one file per reading, <stem>-000123.spc
    a value   a CSV file with the columns time,value

    record /dev/current/spectrum /mnt/os/tmp/run.csv
    record /dev/current/status /mnt/os/tmp/status.csv --limit 600
    record --list                  what is recording
    record --stop /dev/current/status

  --wide              array fields go into the row as well
  --side <field>      that field goes beside the CSV, one .spc file per row, so a
                      row never exists without the array it was computed from
  --side-verb <verb>  the exporter of the side files (else the source names one)
  --limit n           stop after n rows; 0, the default, means no limit

The recording is not a task: it is a stage under the instrument, at
<device>/rec/<block>, and lasts as long as the instrument does. `rows` counts
what was written, `state` says whether it is recording or how it ended, `file`
names the file. A stopped recording stays there as a receipt until the next
recording of the same block. The file is an address: a host file is given under
/mnt/os, and a node in memory works as well. The header is written only when the
file is new, so a second run appends to the same file. Array fields stay out of
the rows unless --wide is given; the recording names those it left out.

A record file (.zrec) keeps every record as it came, for the file reader to give
back; `record` writes text and refuses such a name. The record-file stage writes
one, and its bin/stop ends it as finished:

    /stages/registered/record-file/bin/create     prints the stage, /stages/live/<n>
    write /stages/live/<n>/params/file /mnt/os/tmp/run.zrec
    ln /dev/current/status/stream /stages/live/<n>/src/0
    /stages/live/<n>/bin/stop                     state reads finished, records the count
]]
local ansi = use("/scripts/lib/ansi")

local usage = "usage: record <source> <file> [--wide] [--side <field> --side-verb <verb>] [--limit n]"

local function refuse(text)
  ansi.error(text)
  return 1
end

-- The block part of a stage name: "%" and "/" are escaped so it stays one segment.
local function stage_name(block)
  return (block:gsub("%%", "%%25"):gsub("/", "%%2f"))
end

local function unescape(name)
  return (name:gsub("%%2f", "/"):gsub("%%25", "%%"))
end

-- Every recording stage of every live instrument: { source, at }.
local function stages()
  local found = {}
  if not exists("/dev/live") then return found end
  for _, device in ipairs(ls("/dev/live") or {}) do
    local rec = "/dev/live/" .. device .. "/rec"
    if kind(rec) == "directory" then
      for _, name in ipairs(ls(rec) or {}) do
        found[#found + 1] = { source = "/dev/live/" .. device .. "/" .. unescape(name), at = rec .. "/" .. name }
      end
    end
  end
  return found
end

local function value_of(address)
  local text = read(address)
  if text == nil then return "" end
  return (tostring(text):gsub("%s+$", ""))
end

-- /dev/current/<block> is the block of the device it points at now: the recording keeps to
-- that device when another becomes current.
local function on_its_device(address)
  local rest = address:match("^/dev/current(/.*)$")
  local device = rest and link_target("/dev/current")
  if not device then return address end
  return device .. rest
end

local function where_of(source)
  local device, block = source:match("^(/dev/live/[^/]+)/(.+)$")
  if device == nil then return nil end
  return device .. "/rec/" .. stage_name(block)
end

if #arg == 0 then
  ansi.error(usage)
  print("writes what arrives at an instrument's block into a file — see `help record`")
  return 1
end

if arg[1] == "--list" then
  if #arg > 1 then return refuse("--list takes nothing else — " .. usage) end
  local any = false
  for _, s in ipairs(stages()) do
    if value_of(s.at .. "/state") == "recording" then
      any = true
      print(ansi.row(s.source .. " → " .. value_of(s.at .. "/file"), value_of(s.at .. "/rows") .. " row(s)"))
    end
  end
  if not any then print("nothing is recording") end
  return 0
end

if arg[1] == "--stop" then
  if #arg ~= 2 then return refuse("--stop takes the source and nothing else — record --stop <source>") end
  local source = on_its_device(tostring(node(arg[2])))
  local at = where_of(source)
  if at == nil or not exists(at) or value_of(at .. "/state") ~= "recording" then
    return refuse(source .. " is not recording — `record --list` says what is")
  end
  -- The stage's own stop writes what it already holds and ends it; taking the source
  -- away instead would end it as a failure. The stage stays as the receipt.
  local status, said, ran = exec({ at .. "/bin/stop" }, true)
  if status ~= 0 then
    local why = (ran and ran.error) or (said and tostring(said):gsub("%s+$", "")) or ""
    if why == "" then why = value_of(at .. "/said") end
    return refuse(source .. ": the recording could not be stopped — " .. why)
  end
  ansi.ok("stopped " .. source .. " after " .. value_of(at .. "/rows") .. " row(s) — " .. value_of(at .. "/state"))
  local said = value_of(at .. "/said")
  if said:find("--wide", 1, true) then print(said) end
  return 0
end

local positional, wide, side, side_verb, limit = {}, false, nil, nil, 0
local i = 1
while i <= #arg do
  local w = arg[i]
  if w == "--wide" then
    wide = true
  elseif w == "--side" or w == "--side-verb" or w == "--limit" then
    local v = arg[i + 1]
    if v == nil or v == "" then return refuse(w .. " needs a value — " .. usage) end
    i = i + 1
    if w == "--side" then
      side = v
    elseif w == "--side-verb" then
      side_verb = v
    else
      local n = math.tointeger(tonumber(v))
      if n == nil or n < 0 or n > 2147483647 or not v:match("^%d+$") then
        return refuse("--limit is a whole number of rows from 0 to 2147483647; 0 means no limit")
      end
      limit = n
    end
  elseif w == "--list" or w == "--stop" then
    return refuse(w .. " takes nothing else — " .. usage)
  elseif w:sub(1, 2) == "--" then
    return refuse(w .. ": no such option — " .. usage)
  else
    positional[#positional + 1] = w
  end
  i = i + 1
end
if #positional ~= 2 then return refuse(usage) end
if side_verb and not side then return refuse("--side-verb needs --side: it names the exporter of the side files") end

local source = on_its_device(tostring(node(positional[1])))
local file = tostring(node(positional[2]))
local at = where_of(source)
if at == nil then
  return refuse(source .. ": a recording reads a block of a live instrument, /dev/live/<n>/<block>")
end
if not exists(source) then return refuse(source .. ": no such node") end
if positional[2]:sub(1, 1) == "/" and file:sub(1, 5) ~= "/mnt/" then
  return refuse(file .. ": that looks like a host path — say it under /mnt/os, as /mnt/os" .. file)
end
-- A record file holds records as they came; a CSV under its name would be read back as garbage.
local lower = file:lower()
if lower:match("%.zrec$") or lower:match("%.rec$") then
  local stream = source .. "/stream"
  if not exists(stream) then stream = source end
  ansi.error(file .. " names a record file, and `record` writes CSV — a record file is written by the record-file stage:")
  print("    /stages/registered/record-file/bin/create     prints the stage, /stages/live/<n>")
  print("    write /stages/live/<n>/params/file " .. file)
  print("    ln " .. stream .. " /stages/live/<n>/src/0")
  print("    /stages/live/<n>/bin/stop                     ends it: state reads finished")
  return 1
end

if exists(at) then
  if value_of(at .. "/state") == "recording" then
    return refuse(source .. " is already recording into " .. value_of(at .. "/file") ..
      " — `record --stop " .. source .. "` first")
  end
  -- The receipt of the last recording of this block makes way for the next one.
  local gone, why = rm(at, true)
  if not gone then return refuse(at .. ": " .. tostring(why)) end
end

local status, why = exec({ "/dev/bin/mksink", at, file })
if status ~= 0 then
  if status == nil then return refuse(tostring(why)) end
  return status
end

local settings = {
  { "ctrl/limit", tostring(limit) },
  { "ctrl/wide", wide and "1" or "0" },
  { "ctrl/side", side or "" },
  { "ctrl/side-verb", side_verb or "" },
}
for _, s in ipairs(settings) do
  local done, failed = write(at .. "/" .. s[1], s[2])
  if not done then return refuse(at .. "/" .. s[1] .. ": " .. tostring(failed)) end
end
-- Last: linking the source starts the reading.
local linked, failed = symlink(source, at .. "/src/0")
if not linked then return refuse(at .. "/src/0: " .. tostring(failed)) end

ansi.ok("recording " .. source .. " → " .. file)
print("`cat " .. at .. "/rows` counts the rows; `record --stop " .. source .. "` ends it")
return 0
