-- usage: <device> — what this protocol makes of a device that has just been bound
--[[ help
on-bind <device> — what this protocol makes of a device that has just been bound

The hook the device layer runs when an instrument of this protocol is bound. In order:
  - the frame pipes: the route <link>/jqq/<address>/{in,heard,out} and the device's
    view of it, <device>/jqq/frame (pointed anew when the device has moved to another
    link, its instrument back on a new cable);
  - the pump on that link, when none runs yet (several devices share one);
  - the protocol's commands as nodes under <device>/cmds (lib/jqq and lib/mfs) and
    the firmware support (<device>/firmware, bin/fw-inspect, bin/upgrade);
  - the events switch <device>/ctrl/events (1: log-events prints everything);
  - the instrument's profile: the one under /protocols/registered/jqq/profiles whose
    match the device's info holds, attached with its bin/attach; its name goes to profile.
Once that has gone well the device becomes current, unless another one already is.
]]
local fwupgrade = use("/protocols/registered/jqq/lib/fwupgrade")
local data_socket = use("/protocols/registered/jqq/lib/data-socket")

local word = arg[1]
if not word or #arg > 1 then error("usage: on-bind <device>", 0) end
local device = word:sub(1, 1) == "/" and word or ("/dev/live/" .. word)
if not exists(device) then error(device .. ": no such device", 0) end

local function must(ok, why, what)
  if not ok then error(device .. ": " .. (what and (what .. ": ") or "") .. tostring(why), 0) end
  return ok
end

local function dir(at)
  if exists(at) then return end
  local ok, why = mkdir(at)
  must(ok, why, "cannot make " .. at)
end

-- What this attach makes is the program's, whichever session's link brought the device:
-- its code alone decides what that is.
local function attach_own()
  -- The frame pipes and the device's view of them.
  local link, no_link = link_target(device .. "/link")
  must(link, no_link, "it has no link")
  local route, no_route = data_socket.route(link, tostring(read(device .. "/address") or "0"))
  must(route, no_route)
  dir(device .. "/jqq")
  -- A device whose instrument came back on a new link still leads over the ended one:
  -- its view is pointed at the new route, and its commands, blocks and pollers, which go
  -- through the view, reach the instrument again.
  local frame = device .. "/jqq/frame"
  local pointed = link_target(frame)
  if pointed and pointed ~= route then
    local ok, why = rm(frame)
    must(ok, why, "cannot move its frame pipes to " .. route)
  end
  if pointed ~= route then
    local ok, why = symlink(route, frame)
    must(ok, why, "cannot link its frame pipes")
  end

  -- One pump per link: starting one that runs already is no error.
  local status, err = exec({ "/protocols/registered/jqq/bin/pump", link })
  if status ~= 0 then must(nil, err or ("status " .. tostring(status)), "no pump on " .. link) end

  -- The commands and the firmware support.
  for _, module in ipairs({ "jqq", "mfs" }) do
    local ok, why = use("/protocols/registered/jqq/lib/" .. module).attach(device, device .. "/jqq/frame")
    must(ok, why, "cannot attach its " .. module .. " commands")
  end
  local attached, why = fwupgrade.attach(device)
  must(attached, why, "cannot attach its firmware support")

  -- The events switch.
  dir(device .. "/ctrl")
  if not exists(device .. "/ctrl/events") then
    local ok, failed = mkvalue(device .. "/ctrl/events", "1")
    must(ok, failed, "cannot make its events switch")
  end
end
as_program(attach_own)

-- The profile whose match the device's info holds, when one is registered. A shipped one
-- (or root's) attaches as the program's work; one a session registered attaches as that
-- session's, and only where its level may run it.
local profile = use("/scripts/lib/profiles").for_device(device)
local attach = profile and profile .. "/bin/attach"
-- The attach checked is the one that runs, whatever its address leads to by then.
local held = attach and exists(attach) and use("/scripts/lib/live").trusted(attach)
if held then
  local name = profile:match("([^/]+)$")
  local function attach_profile()
    local done, failed = exec({ held, device })
    if done ~= 0 then must(nil, failed or ("status " .. tostring(done)), "profile " .. name .. " did not attach") end
    put(device .. "/profile", name)
  end
  if made_at(profile) == "root" and made_at(held) == "root" then
    -- Its verbs are the program's: no lower level adds one under a name the profile left free.
    as_program(function()
      attach_profile()
      must(keep_to_program(device .. "/bin"))
    end)
  else
    -- A profile a session registered makes the device its own, verbs and all.
    must(as_program(keep_to_program, device .. "/bin", false))
    attach_profile()
  end
end

local still = use("/scripts/lib/live").follow(device)
if still then print(still) end
return 0
