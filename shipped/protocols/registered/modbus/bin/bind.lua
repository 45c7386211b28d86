-- usage: <link> <slave> [--name=…] — register a slave as a device
--[[ help
bind <link> <slave> [--name=<name>] [--anyway]

What a probe would be if Modbus could be probed, which it cannot: there is no
identify request, so the identity is declared here instead. One read of register
0 checks that the unit answers (an exception reply counts, it came from the
unit); --anyway binds without asking.

    /protocols/registered/modbus/bin/bind <link> 1 --name=pump
                              unit 1 on that link becomes a device

It publishes the device under /dev/live, fills its info at once and puts two
verbs on it with the link and the unit filled in:

    <device>/bin/read-reg <address> [count]
    <device>/bin/write-reg <address> <value>...      needs poweruser

It attaches no profile: that is the next step, and the profile's own. The device
becomes /dev/current when none is; beside a current one, bind says which one that is.
]]
local ansi = use("/scripts/lib/ansi")
local rtu = use("/protocols/registered/modbus/lib/rtu")

local usage = "usage: bind <link> <slave> [--name=<name>] [--anyway]"

local function refuse(text)
  ansi.error(text)
  return 1
end

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

local words = {}
for i = 1, #arg do words[i] = arg[i] end
local parsed, why = options(words, { "--name=", "--anyway" })
if not parsed then return refuse(why) end
if #parsed.bare ~= 2 then return refuse(usage) end
local link, unit = rtu.target(parsed.bare[1], parsed.bare[2])
if not link then return refuse(unit) end
local name = parsed["--name"]
if name ~= nil and (name == "" or name:find("[%c]")) then return refuse("a device's name is a line of text") end

if not parsed["--anyway"] then
  local values, reason, category = rtu.read(link, unit, 0, 1)
  if not values and category ~= "exception" then
    return refuse("unit " .. unit .. " on " .. link .. " did not answer (" .. reason
      .. ") — check the unit and the wiring, or bind with --anyway")
  end
end

-- The link's Modbus channel gates what changes a unit on it, --anyway too.
local channel_status, channel_text = exec({ "/protocols/registered/modbus/bin/channel", link .. "/out/0", link .. "/in/0" }, true)
if channel_status ~= 0 then return refuse(trim(tostring(channel_text or "the Modbus channel could not be made"))) end

if not exists("/dev/bin/publish") then return refuse("/dev/bin/publish is missing: this build has no device layer") end
local status, text, report = exec({ "/dev/bin/publish", "modbus", link, tostring(unit) }, true)
if status ~= 0 then
  local said = trim(tostring(text or ""):gsub("\27%[[%d;]*m", ""))
  return refuse(said ~= "" and said or (report and report.error) or "the device could not be published")
end
local device = report and report.address
if device == nil then device = trim(text or ""):match("([^\n]*)$") end

-- The verbs call the commands with this link and unit, whatever is typed after them.
local function verb_body(command)
  return string.format([[
local words = { %q, %q, %q }
for i = 1, #arg do words[#words + 1] = arg[i] end
local status, why = exec(words)
if status == nil then error(why, 0) end
return status
]], "/protocols/registered/modbus/bin/" .. command, link, tostring(unit))
end

local function fill()
  local info = { "protocol: modbus", "unit: " .. unit, "link: " .. link }
  if name then table.insert(info, 1, "name: " .. name) end
  local ok, err = write(device .. "/info", table.concat(info, "\n") .. "\n")
  if not ok then return nil, err end
  -- Caption and section over what the device layer set, not in place of it.
  local m = meta(device) or {}
  m.caption = name or ("Modbus unit " .. unit .. " on " .. link)
  m.section = "devices"
  ok, err = meta(device, m)
  if not ok then return nil, err end
  for verb, usage_line in pairs({
    ["read-reg"] = "<address> [count] — read holding registers of this unit",
    ["write-reg"] = "<address> <value>… — set holding registers of this unit",
  }) do
    local at = device .. "/bin/" .. verb
    if not exists(at) then
      ok, err = mkverb(at, verb_body(verb == "read-reg" and "read" or "write"), usage_line)
      if ok and verb == "write-reg" then ok, err = meta(at, { ["verb.needs"] = "poweruser" }) end
      if not ok then return nil, err end
    end
  end
  return true
end

-- Bound by the program's own code, the device's info and verbs are the program's, as a
-- profile's are: a session above the one that bound it runs them by name.
local ok, err = as_program(fill)
if ok == nil and err == "only the program's own code makes nodes as the program" then ok, err = fill() end
if not ok then
  exec({ device .. "/bin/release" }, true)
  return refuse(device .. ": " .. tostring(err))
end
-- The first device bound is the one bare words mean; beside another, the person hears so.
local still = use("/scripts/lib/live").follow(device)
if still then ansi.warn(still) end
return_address(device)
return 0
