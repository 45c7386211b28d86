-- The script probe, the readable twin of the compiled one: asks one address, or each of
-- a range, on a connected link for its identity (command 8007 with the next-gen marker
-- 0xC0; a reply of up to 16 bytes is a legacy serial number, 52 or more the next-gen
-- record), publishes every instrument that answers through /dev/bin/publish and prints
-- what came back. Words: <link> [address | first last] [--in=N] [--out=N]
-- [--timeout=S] [--details]; a bare link takes its addresses from /settings/probe.
local frame = use("/protocols/registered/jqq/lib/frame")

local identity_request, identity_reply, next_gen_marker = 8007, 9007, "\xC0"
local max_setting_ms = 3600000
local red, green, reset = "\27[91m", "\27[92m", "\27[0m"

local function refuse(text) error(text, 0) end
local function error_line(text) print(red .. text .. reset) end

local words = {}
for i = 1, #arg do words[i] = arg[i] end
local opts, why = options(words, { "--impl=", "--in=", "--out=", "--timeout=", "--details" })
if not opts then refuse(why) end
local bare = opts.bare
if #bare == 0 or #bare > 3 then
  refuse("usage: /protocols/registered/jqq/bin/probe <link> [address | first last] [--impl=lua|cpp]")
end

local link = bare[1]
if link:sub(1, 1) ~= "/" then link = "/conn/live/" .. link end
local state = read(link .. "/state")
if state == nil then refuse(link .. ": no such link — /conn/bin/list shows what is open") end
state = tostring(state)
if state ~= "connected" then refuse(link .. ": the link is " .. state) end

local function setting(name, fallback)
  local text = read("/settings/probe/" .. name)
  if text == nil or tostring(text) == "" then return fallback end
  return tostring(text)
end

local function address_of(word)
  local value = as_number(word)
  if value == nil or value < 0 or value > 127 or value ~= math.floor(value) then
    error_line(word .. ": an address is a number between 0 and 127")
    return nil
  end
  return math.tointeger(value)
end

local first, last, range = nil, nil, true
if #bare == 2 then
  first = address_of(bare[2])
  if first == nil then return 1 end
  last, range = first, false
elseif #bare == 3 then
  first = address_of(bare[2])
  if first == nil then return 1 end
  last = address_of(bare[3])
  if last == nil then return 1 end
elseif setting("scan", "0") == "0" then
  first = address_of(setting("address", "0"))
  if first == nil then return 1 end
  last, range = first, false
else
  first = address_of(setting("scan-from", "0"))
  if first == nil then return 1 end
  last = address_of(setting("scan-to", "31"))
  if last == nil then return 1 end
end
if range and first > last then refuse("use addresses in ascending order") end
if first == 0 and last ~= 0 then first = 1 end -- a sweep skips the wildcard

local function quoted(text) return "'" .. text .. "'" end

-- A whole number option as the command layer reads one.
local function number_option(name)
  local text = opts[name]
  if text == nil then return 0 end
  if text == "" then return nil, name .. " needs a number" end
  local n = text:match("^%-?%d+$") and math.tointeger(tonumber(text))
  if n == nil then return nil, name .. ": " .. quoted(text) .. " is not a number" end
  return n
end

local in_no, in_why = number_option("--in")
if in_no == nil then
  error_line(in_why)
  return 1
end
local out_no, out_why = number_option("--out")
if out_no == nil then refuse(out_why) end
local out_pipe, in_pipe = link .. "/out/" .. out_no, link .. "/in/" .. in_no

local timeout = opts["--timeout"]
local setting_ms = as_number(setting("timeout", "1000"))
if timeout == nil or timeout == "" then
  if setting_ms == nil or setting_ms <= 0 or setting_ms > max_setting_ms then
    refuse("probe/timeout: use positive milliseconds, at most 3600000")
  end
end
local seconds = (setting_ms or 1000) / 1000
if timeout ~= nil and timeout ~= "" then
  seconds = as_number(timeout)
  if seconds == nil then refuse("--timeout: " .. quoted(timeout) .. " is not a number") end
end
local budget = math.floor(seconds * 1000 + 0.5)
-- A budget that rounds to nothing is refused here rather than by the single probe.
if not (seconds > 0) or seconds > 3600 or budget < 1 then
  refuse("--timeout: use a positive number of seconds, at most 3600")
end
local gap = as_number(setting("gap", "0"))
if gap == nil or gap < 0 or gap > max_setting_ms then refuse("probe/gap: use milliseconds between 0 and 3600000") end
local pause = math.floor(gap + 0.5)

local function hex(bytes)
  return (bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- What an identity reply's payload says.
local function parse_identity(payload)
  local n = #payload
  if n == 0 or (n > 16 and n < 52) then
    return nil, "invalid device identity length: expected 1-16 or at least 52 bytes"
  end
  if n <= 16 then
    return {
      generation = "legacy", serial = frame.trim_nul(payload), name = "", protocol_id = 0, protocol_ver = 0,
      model_id = 0, hw_revision = 0, firmware = "", capabilities = 0, uuid = "",
    }
  end
  local protocol_id, _, protocol_ver, model_id, hw_revision, major, minor, patch, capabilities =
    string.unpack("<BBI2I2I2BBI2I4", payload, 9)
  return {
    generation = "next-gen", serial = frame.trim_nul(payload:sub(1, 8)), name = frame.trim_nul(payload:sub(25, 40)),
    protocol_id = protocol_id, protocol_ver = protocol_ver, model_id = model_id, hw_revision = hw_revision,
    firmware = major .. "." .. minor .. "." .. patch, capabilities = capabilities, uuid = hex(payload:sub(41, 52)),
  }
end

local function lock_channel(deadline)
  -- Captured: the channel's address is for the lock, not for the console.
  local _, _, ran = exec({ "/protocols/registered/jqq/bin/channel", out_pipe, in_pipe }, true)
  if not ran or not ran.address then return nil, ran and ran.error or "the JQQ pipes are unavailable" end
  local left = deadline - now()
  if left <= 0 then return nil, "timeout waiting for the instance" end
  local guard, locked = instance_lock(ran.address, math.min(left, 3600))
  if not guard then
    if locked == "cancelled while waiting for the instance" or locked == "interrupted" then return nil, "interrupted" end
    return nil, locked
  end
  return guard
end

-- One address: its identity, or nil and why ("no answer", "interrupted", ...).
local function probe_address(address)
  local deadline = now() + budget / 1000
  local guard, locked = lock_channel(deadline)
  if not guard then return nil, locked end
  local input, cursor = reader(in_pipe, "new")
  if not input then
    guard:close()
    if tostring(cursor):find("not a stream", 1, true) then return nil, in_pipe .. ": not a stream" end
    return nil, cursor
  end
  local function done(...)
    input:close()
    guard:close()
    return ...
  end
  if now() >= deadline then return done(nil, "probe budget expired before transmission") end
  local ok, written = write(out_pipe, frame.assemble(identity_request, address, next_gen_marker))
  if not ok then return done(nil, written) end
  local last_input, buffer = now(), ""
  while true do
    local left = deadline - now()
    if left <= 0 then return done(nil, "no answer") end
    local record, lost = input:next(math.min(left, 0.05))
    if record then
      if (lost or 0) > 0 then buffer = "" end
      last_input, buffer = now(), buffer .. record
    elseif lost == "cleared" then
      buffer = ""
    elseif lost == "finished" or lost == "gone" then
      return done(nil, "the link went")
    elseif lost == "interrupted" or lost == "killed" then
      return done(nil, "interrupted")
    elseif lost ~= "timeout" then
      return done(nil, lost)
    end
    while buffer ~= "" do
      if now() >= deadline then return done(nil, "no answer") end
      local stale = now() - last_input > 0.25
      local f, stop_at, keep = frame.next_frame(buffer, stale)
      if f then
        if f.cmd == identity_reply and f.destination == 0 and f.error == 0
          and (address == 0 or f.source == address) then
          return done(parse_identity(f.payload))
        end
        buffer = buffer:sub(stop_at + 1)
      else
        if keep > 1 then buffer = buffer:sub(keep) end
        break
      end
    end
  end
end

local function label_of(id)
  local label = id.name ~= "" and id.name or id.generation
  if id.serial ~= "" then label = label .. (label == "" and "S/N " or " S/N ") .. id.serial end
  return label
end

local function info_of(id)
  local lines = {}
  for _, line in ipairs({
    { "serial", id.serial }, { "name", id.name }, { "model", tostring(id.model_id) },
    { "family", tostring(id.protocol_id) }, { "firmware", id.firmware }, { "generation", id.generation },
  }) do
    if line[2] ~= "" then lines[#lines + 1] = line[1] .. ": " .. line[2] .. "\n" end
  end
  return table.concat(lines)
end

local function release(device, failure)
  local status = exec({ device .. "/bin/release" })
  if status ~= 0 then failure = failure .. "; identity cleanup incomplete at " .. device end
  return nil, failure
end

-- The device layer binds it; then its caption, its jqq/ facts and its info, info last.
local function publish(address, id)
  local refused = "the device layer refused to publish identity"
  local name = link:match("([^/]+)/*$") or link
  -- The serial number lets a device whose link ended be taken back by its instrument.
  local words = { "/dev/bin/publish", "jqq", name, tostring(address) }
  if id.serial ~= "" then words[#words + 1] = "--serial=" .. id.serial end
  local status, err, ran = exec(words, false, true)
  if status ~= 0 then return nil, (err and err ~= "") and err or refused end
  if err and err ~= "" then return nil, err end
  if not ran or not ran.address then return nil, refused end
  local device = ran.address
  if not exists(device) then
    local _, missing = read(device)
    return nil, missing
  end
  local label = label_of(id)
  if label ~= "" then
    -- Over the device layer's own description, not in place of it.
    local m = meta(device) or {}
    m.caption, m.section = label, "devices"
    local set, failed = meta(device, m)
    if not set then return release(device, failed) end
  end
  if not exists(device .. "/jqq") then
    local made, failed = mkdir(device .. "/jqq")
    if not made then return release(device, failed) end
  end
  for _, fact in ipairs({
    { "generation", id.generation }, { "uuid", id.uuid }, { "protocol", tostring(id.protocol_id) },
    { "protocol-version", tostring(id.protocol_ver) }, { "hardware-revision", tostring(id.hw_revision) },
    { "firmware", id.firmware }, { "capabilities", string.format("0x%08x", id.capabilities) },
  }) do
    local put_ok, failed = put(device .. "/jqq/" .. fact[1], fact[2])
    if not put_ok then return release(device, failed) end
  end
  -- The info node is the device layer's: a device without one is refused, not given one.
  if not exists(device .. "/info") then
    local _, missing = read(device .. "/info")
    return release(device, missing)
  end
  local written, failed = write(device .. "/info", info_of(id))
  if not written then return release(device, failed) end
  return device
end

local function details(id)
  io.write(string.format(
    "  name         %s\n  model        %d\n  protocol     %d, version %d\n  hardware     rev %d\n"
      .. "  firmware     %s\n  capabilities 0x%08x\n  uuid         %s\n",
    id.name, id.model_id, id.protocol_id, id.protocol_ver, id.hw_revision, id.firmware, id.capabilities, id.uuid))
end

-- Waits out the gap between two addresses; false when interrupted.
local function wait_gap()
  local until_time = now() + pause / 1000
  local quiet = reader(in_pipe, "new")
  while true do
    local left = until_time - now()
    if left <= 0 then break end
    if quiet then
      local _, err = quiet:next(math.min(left, 0.01))
      if err == "interrupted" or err == "killed" then
        quiet:close()
        return false
      end
    else
      local _, err = sleep_until_change(link .. "/state", math.min(left, 0.01))
      if err == "interrupted" or err == "killed" then return false end
    end
  end
  if quiet then quiet:close() end
  return true
end

-- The device already bound on the link under this serial number: a second address
-- answering with it is the same instrument, not another.
local function bound_with_serial(serial)
  if serial == nil or serial == "" then return nil end
  for _, gid in ipairs(ls(link .. "/dev") or {}) do
    local device = "/dev/live/" .. gid
    local info = "\n" .. tostring(read(device .. "/info") or "")
    if info:find("\nserial: " .. serial .. "\n", 1, true) then return device end
  end
  return nil
end

-- Where a sweep has got, in the session's progress; a new label shows what was found.
local sweep
local function show_sweep(done, found)
  if first == last then return end
  if sweep == nil or sweep.found ~= found then
    if sweep then sweep.bar:close() end
    sweep = { found = found, bar = bar("/", string.format("probing %d to %d, %d found", first, last, found),
      last - first + 1, "addresses") }
  end
  sweep.bar:to(done)
end

local answered, published = 0, 0
for a = first, last do
  show_sweep(a - first, answered)
  local id, failure = probe_address(a)
  if not id then
    if failure == "interrupted" then refuse("interrupted") end
    if first == last then
      if failure == "no answer" then
        error_line(string.format("jqq: no answer from address %d within %g s", a, seconds))
      else
        error_line("jqq: address " .. a .. ": " .. tostring(failure))
      end
      break
    end
  elseif bound_with_serial(id.serial) and read(bound_with_serial(id.serial) .. "/address") ~= tostring(a) then
    print(string.format("\27[93mAddress %d answers with S/N %s, already bound as %s — kept that device.\27[0m", a,
      id.serial, bound_with_serial(id.serial)))
    answered = answered + 1
  else
    local device, failed = publish(a, id)
    if not device then refuse("Address " .. a .. " answered but could not be published: " .. tostring(failed)) end
    print(green .. "Device detected: " .. (id.name ~= "" and id.name or id.generation) .. ", S/N " .. id.serial
      .. ", address " .. a .. "." .. reset)
    if opts["--details"] and id.name ~= "" then details(id) end
    answered = answered + 1
    published = published + 1
  end
  if a < last and pause > 0 and not wait_gap() then refuse("interrupted") end
end
if sweep then sweep.bar:close() end
if first ~= last then
  print(answered .. " device(s) answered, " .. published .. " published between " .. first .. " and " .. last)
end
return answered > 0 and 0 or 1
