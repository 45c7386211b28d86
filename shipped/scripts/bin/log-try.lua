-- usage: [module] [how many] — write records and read them back
--[[ help
log-try [module] [how many]

A ROUND TRIP THROUGH `/log`, for whoever is asking whether it works: it writes
records, reads them back through a cursor, and checks that `/log/all` carries
the same ones with `[module]` in front.

    log-try              five records into /log/demo
    log-try mereni 20    …or twenty under a name you chose

It is not run at startup and never will be: a self-test would be the one record
in the log that means nothing. What fills it by itself is the program's own
layers: comm, dev, profile and tasks.
]]
local ansi = use("/scripts/lib/ansi")

local module = arg[1] or "demo"
module = module:match("^/log/(.+)$") or module
-- The name the log itself files the records under.
module = module:gsub("[\t\n /]", "-")
if module == "" or module == "." or module == ".." then module = "app" end
if module == "all" then
  ansi.error("all is the merged stream — name a module of your own")
  return 1
end
local count = 5
if arg[2] ~= nil then
  count = math.tointeger(tonumber(arg[2]))
  if count == nil or count < 1 or count > 10000 then
    ansi.error(arg[2] .. ": how many is a whole number from 1 to 10000")
    return 1
  end
end

local mark = string.format("%d-%d", os.time(), math.random(1000, 9999))
for i = 1, count do
  log(module, string.format("log-try %s record %d of %d", mark, i, count))
end

-- Every record of the stream from its oldest that has all the needles in it.
local function gather(address, needles)
  local cursor, why = reader(address, "oldest")
  if not cursor then return nil, why end
  local found, first, last = 0, nil, nil
  while true do
    local record = cursor:next(0.2)
    if record == nil then break end
    local all = true
    for _, needle in ipairs(needles) do
      if not record:find(needle, 1, true) then all = false end
    end
    if all then
      found = found + 1
      first = first or record
      last = record
    end
  end
  cursor:close()
  return found, first, last
end

local address = "/log/" .. module
if not exists(address) then
  ansi.error("there is no stream " .. address .. " — the records were not kept (see /settings/log/level)")
  return 1
end
local back, first, last = gather(address, { mark })
if back == nil then
  ansi.error(address .. ": " .. tostring(first))
  return 1
end
print(string.format("wrote %d, read back %d from %s", count, back, address))
if first then print("  first: " .. first:gsub("\n$", "")) end
if back > 1 then print("  last:  " .. last:gsub("\n$", "")) end

local merged = gather("/log/all", { mark, "[" .. module .. "]" })
merged = merged or 0
print(string.format("/log/all carries %d of them with [%s]", merged, module))

if back == count and merged == count then
  ansi.ok("the log gave back what went in — look at it with `cat " .. address .. "` or `watch " ..
    address .. "`")
  return 0
end
ansi.error("the log did not give back what went in")
return 1
