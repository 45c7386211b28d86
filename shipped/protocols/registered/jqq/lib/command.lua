-- Commands of a generated command module as nodes, and their payloads as named parts.
-- A module (lib/disco, lib/mfs, lib/jqq, lib/k17) hands its description to module();
-- attach(at, pipes) then gives <at>/cmds/<command> (runnable), its request parts as
-- values under <command>.in/ and the parts of its last reply under <command>.out/.
-- pipes is a device's route pair (a directory holding the in and out record streams,
-- such as <device>/jqq/frame), or { output = ..., input = ..., address = n } for a
-- link's raw pipes, where whole frames go (discovery on a multicast link).
local frame = use("/protocols/registered/jqq/lib/frame")
local codec = use("/protocols/registered/jqq/lib/codec")

local M = {}

local numbers = {
  u8 = "<I1", u16 = "<I2", u32 = "<I4", u64 = "<I8",
  i8 = "<i1", i16 = "<i2", i32 = "<i4", i64 = "<i8", f32 = "<f", f64 = "<d",
}

local function record_of(module, part)
  local layout = module.records[part.record]
  if not layout then error("record " .. tostring(part.record) .. " is not described", 0) end
  return layout
end

-- The payload of parts from named values; a value not given is zero or empty.
function M.encode(module, parts, values)
  values = values or {}
  local out = {}
  for _, part in ipairs(parts) do
    local value = values[part.name]
    local f = part.format
    if numbers[f] then
      local ok, packed = pcall(string.pack, numbers[f], value or 0)
      if not ok then return nil, part.name .. ": " .. tostring(value) .. " does not fit " .. f end
      out[#out + 1] = packed
    elseif f == "text" or f == "bytes" then
      local s = tostring(value or "")
      if #s > part.size then return nil, part.name .. " holds " .. part.size .. " bytes, not " .. #s end
      out[#out + 1] = s .. string.rep("\0", part.size - #s)
    elseif f == "path" then
      local s = tostring(value or "")
      if s:find("\0", 1, true) then return nil, part.name .. " cannot contain NUL" end
      out[#out + 1] = s .. "\0"
    elseif f == "rest" then
      out[#out + 1] = tostring(value or "")
    elseif f == "record" or f == "records" then
      local list = f == "record" and { value or {} } or (value or {})
      for _, fields in ipairs(list) do
        local bytes, why = codec.encode(record_of(module, part), fields)
        if not bytes then return nil, part.name .. ": " .. why end
        out[#out + 1] = bytes
      end
    end
  end
  return table.concat(out)
end

-- The named parts of a payload, or nil and why it does not read as them.
function M.decode(module, parts, bytes)
  local values, at = {}, 1
  for _, part in ipairs(parts) do
    local f = part.format
    if numbers[f] then
      if #bytes - at + 1 < string.packsize(numbers[f]) then return nil, part.name .. " is cut short" end
      values[part.name], at = string.unpack(numbers[f], bytes, at)
    elseif f == "text" or f == "bytes" then
      if #bytes - at + 1 < part.size then return nil, part.name .. " is cut short" end
      local raw = bytes:sub(at, at + part.size - 1)
      values[part.name] = f == "text" and frame.trim_nul(raw) or raw
      at = at + part.size
    elseif f == "path" then
      local nul = bytes:find("\0", at, true)
      if not nul then return nil, part.name .. " has no terminator" end
      values[part.name], at = bytes:sub(at, nul - 1), nul + 1
    elseif f == "rest" then
      values[part.name], at = bytes:sub(at), #bytes + 1
    elseif f == "record" or f == "records" then
      local layout = record_of(module, part)
      local list = {}
      repeat
        if #bytes - at + 1 < layout.size then
          if f == "records" and at > #bytes then break end
          return nil, part.name .. " is not a whole number of " .. part.record .. " records"
        end
        list[#list + 1] = codec.decode(layout, bytes:sub(at, at + layout.size - 1))
        at = at + layout.size
      until f == "record"
      values[part.name] = f == "record" and list[1] or list
    end
  end
  if at <= #bytes then return nil, "the payload is longer than its parts" end
  return values
end

-- The link a device's route lies on (<link>/jqq/<address> is where <pipes> leads), or nil.
local function link_of(pipes)
  local target = link_target(pipes)
  local link = target and tostring(target):match("^(.*)/jqq/[^/]+$")
  if link and exists(link .. "/state") then return link end
  return nil
end

local function trimmed(text) return (tostring(text or ""):gsub("%s+$", "")) end

-- "<link>: the connection was lost — <cause>" once the link has ended, else nil.
function M.connection_lost(link)
  if not link then return nil end
  if not exists(link .. "/state") then return link .. ": the connection was lost — the link was closed" end
  local state = trimmed(read(link .. "/state"))
  if state ~= "disconnected" and state ~= "failed" then return nil end
  local cause = trimmed(read(link .. "/error"))
  if cause == "" then cause = state == "failed" and "the link failed" or "the peer closed the connection" end
  return link .. ": the connection was lost — " .. cause
end

-- One request and its reply. Answers the reply payload after the status byte, or nil,
-- why, and the instrument's refusal code when it refused. Messages as the compiled
-- exchange has them.
-- What an instrument said beside a refusal's error byte: its own reason, shown escaped,
-- or nil when it said nothing.
local function reason_of(payload)
  if payload == nil or payload == "" then return nil end
  local text = trimmed(payload:sub(1, 200):gsub("%z+$", ""))
  if text == "" then return nil end
  return printable(text)
end

-- Answers the reply's payload, or nil, why, the refusal's error byte and the instrument's
-- own reason where it gave one.
function M.transact(pipes, number, payload, seconds)
  seconds = seconds or 2
  if number > 64535 then return nil, "the JQQ reply command exceeds the wire range" end
  if type(pipes) == "table" then
    local input, why = reader(pipes.input, "new")
    if not input then return nil, why end
    local got, err = frame.roundtrip(pipes.output, input, number, pipes.address or 0, payload, seconds)
    input:close()
    if not got then
      return nil, err == "no answer" and "the instrument did not answer before the deadline" or err
    end
    if got.cmd == frame.unknown_command then
      return nil, "the instrument does not know command " .. number .. " — check its firmware version", 0
    end
    if got.error ~= 0 then return nil, "the instrument refused with error " .. got.error, got.error, reason_of(got.payload) end
    return got.payload
  end
  local out_pipe, in_pipe = pipes .. "/out", pipes .. "/in"
  local link = link_of(pipes)
  local lost = M.connection_lost(link)
  if lost then return nil, lost end
  local _, _, ran = exec({ "/protocols/registered/jqq/bin/channel", out_pipe, in_pipe }, true)
  if not ran or not ran.address then return nil, (ran and ran.error) or "the JQQ pipes are unavailable" end
  local guard, locked = instance_lock(ran.address, seconds)
  if not guard then return nil, locked end
  local input, why = reader(in_pipe, "new")
  if not input then
    guard:close()
    return nil, why
  end
  -- In flight until the instrument's answer is taken: a guard let go before then
  -- closes the channel for good, as the compiled exchange does.
  guard:expect_completion()
  local ok, sent = write(out_pipe, frame.pack_out(number, payload))
  if not ok then
    -- Refused (a command above the session's level): nothing is in flight.
    guard:complete()
    input:close()
    guard:close()
    return nil, sent
  end
  local deadline = now() + seconds
  local answer, refusal, code, reason
  while true do
    local left = deadline - now()
    -- A link that ends while the reply is awaited ends the wait: no reply can come.
    lost = M.connection_lost(link)
    if lost then
      refusal = lost
      break
    end
    if left <= 0 then
      refusal = "the instrument did not answer before the deadline"
      guard:complete()
      break
    end
    local record, err = input:next(math.min(left, 0.1))
    if record then
      local cmd = #record >= 2 and string.unpack("<I2", record) or nil
      if cmd == frame.unknown_command and #record >= 5 and string.unpack("<I2", record, 4) == number then
        refusal, code = "the instrument does not know command " .. number .. " — check its firmware version", 0
        guard:complete()
        break
      elseif cmd == number + frame.reply_offset then
        if #record == 2 then
          refusal = "the JQQ reply has no status byte"
        else
          guard:complete()
          if record:byte(3) ~= 0 then
            refusal, code = "the instrument refused with error " .. record:byte(3), record:byte(3)
            reason = reason_of(record:sub(4))
          else
            answer = record:sub(4)
          end
        end
        break
      end
    elseif err ~= "timeout" then
      refusal = err == "interrupted" and "JQQ exchange interrupted" or "the JQQ reply stream lost data or closed: reconnect"
      break
    end
  end
  input:close()
  guard:close()
  if answer then return answer end
  return nil, refusal, code, reason
end

-- Refuses below poweruser: the command layer cannot mark a shipped script, so a
-- script that changes an instrument asks for the session it runs for.
function M.needs_poweruser(what)
  local ok, why = may_change_instrument(what)
  if not ok then error(why, 0) end
end

local function text_of(value)
  if type(value) ~= "table" then return tostring(value) end
  local lines = {}
  local list = value[1] and value or { value }
  for _, fields in ipairs(list) do
    local names = {}
    for name in pairs(fields) do names[#names + 1] = name end
    table.sort(names)
    local words = {}
    for _, name in ipairs(names) do words[#words + 1] = name .. "=" .. tostring(fields[name]) end
    lines[#lines + 1] = table.concat(words, " ")
  end
  return table.concat(lines, "\n")
end

-- The value of a part from its node text: numbers for the number formats.
local function value_of(part, text)
  if numbers[part.format] then
    local n = tonumber(text)
    if n == nil then return nil, part.name .. ": " .. text .. " is not a number" end
    if part.format:sub(1, 1) ~= "f" then
      n = math.tointeger(n)
      if n == nil then return nil, part.name .. ": " .. text .. " is not a whole number" end
    end
    return n
  end
  return text
end

local function pipes_text(pipes)
  if type(pipes) ~= "table" then return string.format("%q", tostring(pipes)) end
  return string.format("{ output = %q, input = %q, address = %d }", pipes.output, pipes.input, pipes.address or 0)
end

-- Runs <at>/cmds/<name>: the request from its .in values, with words part=value taking
-- their place; the reply's parts go to .out.
function M.run_entry(module_at, name, at, pipes, words)
  local module = use(module_at)
  local c = module.by_name[name]
  local base = at .. "/cmds/" .. name
  local values = {}
  for _, part in ipairs(c.request) do
    if part.format ~= "record" and part.format ~= "records" then
      local text = read(base .. ".in/" .. part.name)
      if text ~= nil then values[part.name] = assert(value_of(part, tostring(text))) end
    end
  end
  for _, word in ipairs(words or {}) do
    local key, text = tostring(word):match("^([^=]+)=(.*)$")
    local part
    for _, p in ipairs(c.request) do
      if p.name == key then part = p end
    end
    if not part then error(name .. ": " .. tostring(word) .. " names no part; say <part>=<value>", 0) end
    local value, why = value_of(part, text)
    if value == nil then error(why, 0) end
    values[key] = value
  end
  local payload, why = module.request(name, values)
  if not payload then error(why, 0) end
  local answer, failed = M.transact(pipes, c.number, payload)
  if not answer then error(failed, 0) end
  local reply, unreadable = module.read_reply(name, answer)
  if not reply then error(unreadable, 0) end
  for _, part in ipairs(c.reply) do
    put(base .. ".out/" .. part.name, text_of(reply[part.name]))
  end
  -- A reply that is a block's record is that block's reading, as a poll's would be.
  for _, block in ipairs(M.filled_by(at, c.number, base)) do
    local ok, refused = write(at .. "/" .. block .. "/raw", answer)
    if not ok then error(at .. "/" .. block .. ": the reply did not fill it — " .. tostring(refused), 0) end
  end
  return 0
end

-- The blocks of the device at `at` that a reply of command `number` fills: those whose
-- descriptor reads them with it, and those its profile names in <command>.fills.
function M.filled_by(at, number, base)
  local blocks, seen = {}, {}
  local function add(name)
    if not seen[name] and exists(at .. "/" .. name .. "/raw") then
      seen[name] = true
      blocks[#blocks + 1] = name
    end
  end
  for _, name in ipairs(ls(at) or {}) do
    local about = meta(at .. "/" .. name)
    if about and tonumber(about["dev.get"] or "") == number then add(name) end
  end
  for name in tostring(read(base .. ".fills") or ""):gmatch("%S+") do add(name) end
  return blocks
end

-- The module's functions around its description.
function M.module(description)
  local module = description
  module.by_name, module.by_number = {}, {}
  for _, c in ipairs(module.commands) do
    module.by_name[c.name], module.by_number[c.number] = c, c
  end
  local function find(name)
    local c = module.by_name[name]
    if not c then error(module.name .. " has no command " .. tostring(name), 0) end
    return c
  end
  function module.request(name, values) return M.encode(module, find(name).request, values) end
  function module.reply(name, values) return M.encode(module, find(name).reply, values) end
  function module.read_request(name, bytes) return M.decode(module, find(name).request, bytes) end
  function module.read_reply(name, bytes) return M.decode(module, find(name).reply, bytes) end
  -- One command through pipes: its decoded reply, or nil, why and the refusal code.
  function module.call(pipes, name, values, seconds)
    local payload, why = module.request(name, values)
    if not payload then return nil, why end
    local reply, err, code = M.transact(pipes, find(name).number, payload, seconds)
    if not reply then return nil, err, code end
    return module.read_reply(name, reply)
  end
  function module.attach(at, pipes)
    local address = "/protocols/registered/jqq/lib/" .. module.name
    local cmds = at .. "/cmds"
    if not exists(cmds) then
      local ok, why = mkdir(cmds)
      if not ok then return nil, why end
    end
    for _, c in ipairs(module.commands) do
      local base = cmds .. "/" .. c.name
      for side, parts in pairs({ ["in"] = c.request, out = c.reply }) do
        if not exists(base .. "." .. side) then mkdir(base .. "." .. side) end
        for _, part in ipairs(parts) do
          local at_part = base .. "." .. side .. "/" .. part.name
          if not exists(at_part) then mkvalue(at_part, numbers[part.format] and side == "in" and "0" or "") end
        end
      end
      if not exists(base) then
        local script = string.format(
          "return use(\"/protocols/registered/jqq/lib/command\").run_entry(%q, %q, %q, %s, { table.unpack(arg) })",
          address, c.name, at, pipes_text(pipes))
        local ok, why = mkverb(base, script, "[<part>=<value>...] — " .. (c.gloss ~= "" and c.gloss or c.name))
        -- What help says it needs: the level the route's gate asks of a command that changes.
        if ok and c.effect == "changes" then ok, why = meta(base, { ["verb.needs"] = "poweruser" }) end
        if not ok then return nil, why end
      end
    end
    return true
  end
  return module
end

return M
