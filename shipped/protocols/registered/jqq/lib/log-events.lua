-- The event task of one device: prints what the device sends, one console line per
-- record, labelled with the record fields' own names. It watches the device's blocks
-- (those that declare dev.sends) rather than the pipe, so a line is printed only once
-- a whole record has landed in a block's raw node. <device>/ctrl/events selects: 0
-- nothing, 1 everything, or a list of block names; nothing is printed while the device
-- is not /dev/current. At most one line a second per block; (+n) says how many were
-- held back. Words: <device>. Started and stopped by the log-events verb.
local device = arg[1]
if not device then error("usage: log-events <device>", 0) end
local blocks = device .. "/jqq"

local function selected(block)
  local switch = read(device .. "/ctrl/events")
  switch = switch and tostring(switch) or "1"
  if switch == "0" or switch == "" then return false end
  if switch == "1" or switch == "all" then return true end
  for name in switch:gmatch("[^%s,]+") do
    if name == block then return true end
  end
  return false
end

local function current()
  local ok, target = pcall(link_target, "/dev/current")
  return ok and target == device
end

local function sends(block_at)
  local m = meta(block_at)
  return m ~= nil and m["dev.sends"] ~= nil
end

local function line_of(block_at)
  local words = {}
  for _, f in ipairs(fields(block_at) or {}) do
    if f.kind == "value" and f.name ~= "raw" and f.value ~= nil then
      words[#words + 1] = f.name .. "=" .. tostring(f.value)
    end
  end
  return table.concat(words, " ")
end

local watch, why = watcher(blocks, true)
if not watch then error(why, 0) end
local last, held = {}, {}
while true do
  local kind, name, path = watch:next(1)
  if kind == nil then
    if name ~= "timeout" then break end
  elseif kind == "written" and tostring(path):match("/raw$") then
    -- Events name what changed relative to the watched directory.
    local block_at = tostring(path):gsub("/raw$", "")
    if block_at:sub(1, 1) ~= "/" then block_at = blocks .. "/" .. block_at end
    local block = block_at:match("([^/]+)$")
    if sends(block_at) and selected(block) and current() then
      if last[block] and now() - last[block] < 1 then
        held[block] = (held[block] or 0) + 1
      else
        local more = (held[block] or 0) > 0 and (" (+" .. held[block] .. ")") or ""
        print(block .. ": " .. line_of(block_at) .. more)
        last[block], held[block] = now(), 0
      end
    end
  end
end
watch:close()
return 0
