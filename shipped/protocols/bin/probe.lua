-- usage: <slot> [args...] — ask every enabled protocol what is on a link, or bind the declared one
--[[ help
/protocols/bin/probe <slot> [args...]

Finds out what is on an open link and binds it as a device. <slot> is a name under
/conn/live or a link's full address; further words go to the protocols' own probes.
In this order:

  1. by its endpoint: when exactly one enabled protocol's bin/filter-<transport>
     claims the endpoint the link was opened from, that protocol alone is asked
     (its bin/probe, else its bin/bind with the link);
  2. declared: when /settings/probe/manual names a protocol or a profile, that
     protocol binds at /settings/probe/manual-address without asking, and the
     profile's bin/attach (or /settings/probe/manual-profile) runs on the device;
  3. swept: every enabled protocol's bin/probe is asked in turn.

A device bound here gets its first attachment through /protocols/bin/attach.

A verb found in a protocol's bin/ or named by the settings runs only when the
program made it, or a session at this probe's level or above did, and the same
holds for every link on the way to it: a watcher at root runs nothing a user put
there or pointed at. The verb found is the one that runs, whatever its address
leads to by then. What it skips it logs once, with who made it.
]]
local live = use("/scripts/lib/live")
local ansi = use("/scripts/lib/ansi")

local trim = live.trim
local registered = live.registered

local function refuse(text)
  ansi.error(text)
  return 1
end

if #arg == 0 then
  print("usage: /protocols/bin/probe <slot> [args...]")
  print("  <slot> is a name under /conn/live or the link's full address; the other words go to each protocol's probe")
  return 1
end

local link = live.link(arg[1])
local slot = link:match("([^/]+)$")
local words = {}
for i = 2, #arg do words[#words + 1] = arg[i] end

local state = live.state(link)
if state == nil then return refuse(link .. ": no such link — /conn/bin/list shows what is open") end
if state ~= "connected" then return refuse(string.format("%s is %s, not connected", link, state)) end

local function run(verb, ...)
  local line = { verb, ... }
  for _, w in ipairs(words) do line[#line + 1] = w end
  return exec(line)
end

-- Every device on the link that has not been attached over it yet gets its attachment:
-- a new device its first, a device that came back to this link from an ended one anew.
local function attach_new()
  for _, device in ipairs(live.devices(link)) do
    if not exists(device .. "/runs/attach") or live.value(device .. "/attached-on") ~= link then
      exec({ "/protocols/bin/attach", device })
    end
  end
end

-- 1. Recognised by the endpoint it was opened from.
local from = link_target(link .. "/from")
if from then
  local transport = from:match("^/transports/([^/]+)/")
  if not exists(from) then
    return refuse(from .. ": source endpoint disappeared — discover it again and reopen the connection")
  end
  local claimed = {}
  if transport then
    local filters = live.with_verb("filter-" .. transport)
    for _, p in ipairs(filters) do
      if exec({ p.verb, from }, true) == 0 then claimed[#claimed + 1] = p.name end
    end
  end
  if #claimed > 1 then
    return refuse(from .. ": recognised by multiple protocols (" .. table.concat(claimed, ", ") ..
      ") — disable the unwanted protocol or correct its endpoint filter")
  end
  if #claimed == 1 then
    local at = registered .. "/" .. claimed[1] .. "/bin/"
    local verb = at .. (exists(at .. "probe") and "probe" or "bind")
    local held, skipped = live.trusted(verb)
    if not held then return refuse(skipped) end
    local status
    if verb:sub(-5) == "probe" then
      status = run(held, slot)
    else
      status = exec({ held, link })
    end
    if status ~= 0 then return 1 end
    attach_new()
    return 0
  end
end

-- 2. Declared by the manual-binding settings.
local manual = trim(read("/settings/probe/manual") or "")

-- The profile the setting names: its path, a link to one, or a bare name.
local function profile_named(word)
  if word:sub(1, 1) == "/" then
    local target = link_target(word)
    local at = target or tostring(node(word))
    local protocol, name = at:match("^/protocols/registered/([^/]+)/profiles/([^/]+)$")
    if protocol then return { at = at, protocol = protocol, name = name } end
    return nil
  end
  local found = {}
  for _, protocol in ipairs(ls(registered) or {}) do
    local at = registered .. "/" .. protocol .. "/profiles/" .. word
    if exists(at) then found[#found + 1] = { at = at, protocol = protocol, name = word } end
  end
  if #found > 1 then return nil, word .. ": choose a full profile path; the name is ambiguous" end
  return found[1]
end

if manual ~= "" and manual ~= "automatic" then
  local profile, ambiguous = profile_named(manual)
  if ambiguous then return refuse(ambiguous) end
  local protocol = profile and profile.protocol or manual
  local home = registered .. "/" .. protocol
  if not live.enabled(protocol) then return refuse(home .. ": disabled — enable it or change /settings/probe/manual") end
  if not exists(home .. "/bin/bind") then
    return refuse(home .. ": cannot bind without a probe — it has no bin/bind; change /settings/probe/manual")
  end
  local bind_verb, bind_skipped = live.trusted(home .. "/bin/bind")
  if not bind_verb then return refuse(bind_skipped) end
  local address = trim(read("/settings/probe/manual-address") or "")
  if address == "" then address = "1" end
  ansi.warn(string.format("Manual binding: %s, address %s (no probe).", protocol, address))
  local bind = { bind_verb, slot, address }
  if live.value(home .. "/capabilities/bind-anyway") == "1" then bind[#bind + 1] = "--anyway" end
  local bound, why = live.quietly(bind)
  if not bound then return refuse(protocol .. ": the binding failed: " .. why) end
  local device = live.device(link, address)
  if not device then return refuse(link .. ": nothing is bound at address " .. address .. " after the binding") end
  local verb = profile and (profile.at .. "/bin/attach") or trim(read("/settings/probe/manual-profile") or "")
  -- Bound by hand, and then attached: either way the device may be the current one.
  local function follow()
    local still = live.follow(device)
    if still then ansi.warn(still) end
    return 0
  end
  if verb == "" then return follow() end
  if not exists(verb) then return refuse(verb .. ": no such verb — check /settings/probe/manual-profile") end
  -- The setting is written at user level: what it names runs only when the program or this
  -- watcher's level made it, and, named as a verb, only if a user may run it.
  local held, verb_skipped = live.trusted(verb)
  if not held then return refuse(verb_skipped) end
  if not profile then
    local rule = access(held)
    if not rule or rule.exec ~= "user" then
      return refuse(verb .. ": a user may not run this — a manual profile is a verb any user may run")
    end
  end
  -- A shipped profile's (or root's) attach is the program's work, as a probe's attach is.
  local attached, why
  if profile and made_at(profile.at) == "root" and made_at(held) == "root" then
    -- Its verbs are the program's: no lower level adds one under a name the profile left free.
    attached, why = as_program(function()
      local done, failed = live.quietly({ held, device })
      if not done then return nil, failed end
      return keep_to_program(device .. "/bin")
    end)
  else
    local given, not_given = as_program(keep_to_program, device .. "/bin", false)
    if not given then return refuse(device .. ": " .. tostring(not_given)) end
    attached, why = live.quietly({ held, device })
  end
  if not attached then return refuse(verb .. " failed on " .. device .. ": " .. why) end
  return follow()
end

-- 3. Swept: every enabled protocol with a probe.
local probes, disabled = live.with_verb("probe")
for _, name in ipairs(disabled) do log("devices", registered .. "/" .. name .. ": disabled — not asked", "info") end
if #probes == 0 then
  if #disabled > 0 then return refuse("every protocol with a probe is disabled — nothing was asked") end
  return refuse("no protocol has a probe — nothing to ask with")
end
local answered, reached = {}, nil
for _, p in ipairs(probes) do
  local line = { p.verb, slot }
  for _, w in ipairs(words) do line[#line + 1] = w end
  local status, why = exec(line, false, true)
  if status == 0 then
    answered[#answered + 1] = p.name
  elseif why and tostring(why):find("this link reaches the same instrument", 1, true) then
    reached = tostring(why)
  end
end
if #answered == 0 then
  if live.state(link) ~= "connected" then return refuse(link .. ": the connection ended before the device answered") end
  -- It did answer, and another link reaches it already: the probe's failure says so.
  if reached then error(reached, 0) end
  local hints = {
    net = "check the host and port, and that nothing else holds the instrument's connection",
    serial = "check the cable, the port and the baud rate, and that the instrument is powered",
    usb = "check the cable and that the instrument is powered; unplug it and plug it in again",
    bluetooth = "check that the instrument is paired, powered and within reach",
  }
  local kind = (meta(link) or {})["link.kind"] or "?"
  return refuse(link .. ": nothing answered — " .. (hints[kind] or "check what is on the far end of the cable"))
end
log("devices", link .. ": answered " .. table.concat(answered, ", "), "info")
attach_new()
return 0
