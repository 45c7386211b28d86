-- The DVR-12-36V drive as a Modbus RTU slave on a local port, for working without
-- the drive: holding registers under <state>/registers/<address>, which can be read
-- and changed while it runs, and a motor that follows its speed set-point.
--
-- Words: <state> [port] [unit] [--silent] [--split] [--garbage] [--exception=<code>]
-- (default port 4004, unit 1). The options are also values under <state>/options.
--
--   0x0000 command        0 stop, 1 run, 2 reset a fault
--   0x0001 set-point      rpm, 0 to 4000 (a larger one is clamped, as the drive does)
--   0x0002 acceleration   rpm/s
--   0x0003 current limit  0.01 A
--   0x0010 state          0 stopped, 1 running, 2 fault (read-only from here on)
--   0x0011 speed          rpm
--   0x0012 bus voltage    0.1 V
--   0x0013 motor current  0.01 A
--   0x0014 temperature    °C + 40
--   0x0015 fault code
--   0x0020 model, 0x0021 firmware
-- The registers between them are reserved: they read 0 and refuse writes.
local comm = use("/scripts/lib/comm")
local listener = use("/scripts/lib/listener")
local simulators = use("/scripts/lib/simulators")
local tree = use("/scripts/lib/tree")
local rtu = use("/protocols/registered/modbus/lib/rtu")

local state = arg[1]
if state == nil or state == "" then error("dvr-36 needs a state directory — `sim start dvr-36` gives it one", 0) end

local parsed = assert(options({ table.unpack(arg, 2) }, { "--silent", "--split", "--garbage", "--exception=" }))
local port = rtu.number(parsed.bare[1] or "4004")
local unit = rtu.unit(parsed.bare[2] or "1")
if port == nil or port < 1 or port > 65535 then error("a port is 1 to 65535", 0) end
if unit == nil then error("a unit is 1 to 247", 0) end

local max_speed = 4000
local writable = { [0x0000] = true, [0x0001] = true, [0x0002] = true, [0x0003] = true }
local initial = {
  [0x0000] = 0, [0x0001] = 0, [0x0002] = 500, [0x0003] = 1000,
  [0x0010] = 0, [0x0011] = 0, [0x0012] = 240, [0x0013] = 0, [0x0014] = 65, [0x0015] = 0,
  [0x0020] = 36, [0x0021] = 0x0102,
}
for address = 0, 0x0021 do initial[address] = initial[address] or 0 end

local registers = state .. "/registers"
local function register_at(address) return registers .. "/" .. address end

local function get(address)
  local text_value = text(register_at(address), "")
  if text_value == nil or text_value == "" then return nil end
  return as_integer(text_value, 0) & 0xffff
end

local function set(address, value)
  if get(address) ~= value then assert(put(register_at(address), tostring(value))) end
end

local function option(name) return (text(state .. "/options/" .. name, "0"):gsub("%s+$", "")) end

local function setup()
  assert(tree.mkdirp(registers))
  assert(tree.mkdirp(state .. "/options"))
  assert(tree.mkdirp(state .. "/net"))
  for address, value in pairs(initial) do assert(put(register_at(address), tostring(value))) end
  assert(put(state .. "/unit", tostring(unit)))
  assert(put(state .. "/options/silent", parsed["--silent"] and "1" or "0"))
  assert(put(state .. "/options/split", parsed["--split"] and "1" or "0"))
  assert(put(state .. "/options/garbage", parsed["--garbage"] and "1" or "0"))
  assert(put(state .. "/options/exception", parsed["--exception"] or "0"))
end

-- What a write does to the drive; answers the value it keeps, or an exception code.
local function store(address, value)
  if get(address) == nil or not writable[address] then return nil, 2 end
  if address == 0x0000 then
    if value > 2 then return nil, 3 end
    local now_state = get(0x0010)
    if value == 2 then
      set(0x0015, 0)
      set(0x0010, 0)
    elseif now_state ~= 2 then
      set(0x0010, value)
    end
  elseif address == 0x0001 then
    value = math.min(value, max_speed)
  end
  set(address, value)
  return value
end

local u16, get_u16 = rtu.u16, rtu.get_u16

-- The answer to one request PDU: a PDU, or nil for none.
local function answer(pdu)
  local fn = pdu:byte(1)
  local forced = as_integer(option("exception"), 0)
  local function refuse(code) return string.char(fn | 0x80, code) end
  if forced > 0 and forced < 256 then return refuse(forced) end
  if fn == rtu.read_holding and #pdu == 5 then
    local address, count = get_u16(pdu, 2), get_u16(pdu, 4)
    if count < 1 or count > rtu.max_read then return refuse(3) end
    local data = {}
    for a = address, address + count - 1 do
      local v = get(a)
      if v == nil then return refuse(2) end
      data[#data + 1] = u16(v)
    end
    return string.char(fn, 2 * count) .. table.concat(data)
  elseif fn == rtu.write_one and #pdu == 5 then
    local address = get_u16(pdu, 2)
    local kept, code = store(address, get_u16(pdu, 4))
    if not kept then return refuse(code) end
    return string.char(fn) .. u16(address) .. u16(kept)
  elseif fn == rtu.write_many and #pdu >= 6 then
    local address, count = get_u16(pdu, 2), get_u16(pdu, 4)
    if count < 1 or count > rtu.max_write or pdu:byte(6) ~= 2 * count or #pdu ~= 6 + 2 * count then return refuse(3) end
    for i = 0, count - 1 do
      if get(address + i) == nil or not writable[address + i] then return refuse(2) end
    end
    for i = 0, count - 1 do
      local _, code = store(address + i, get_u16(pdu, 7 + 2 * i))
      if code then return refuse(code) end
    end
    return string.char(fn) .. u16(address) .. u16(count)
  end
  return refuse(1)
end

-- The length of the request at the start of the bytes, nil when more are needed.
local function request_length(buffer)
  local fn = buffer:byte(2)
  if fn == nil then return nil end
  if fn == rtu.write_many then
    local n = buffer:byte(7)
    return n and 9 + n
  end
  if fn == rtu.read_holding or fn == rtu.write_one then return 8 end
  -- Another function: whatever ends in a right CRC is the request.
  for length = 4, #buffer do
    local crc = buffer:byte(length - 1) | buffer:byte(length) << 8
    if crc16(buffer:sub(1, length - 2)) == crc then return length end
  end
  return nil
end

local function send(client, reply)
  if option("garbage") == "1" then reply = "\0\255" .. string.char(unit, 0x83) .. reply end
  local out = client .. "/out/0"
  if option("split") == "1" and #reply > 2 then
    local half = #reply // 2
    write(out, reply:sub(1, half))
    write(out, reply:sub(half + 1))
  else
    write(out, reply)
  end
end

-- A slave on a shared line: a frame is what arrives between two silent intervals, and
-- only a frame addressed to this unit with a good CRC is answered. Whatever else is
-- heard (a request for another unit, bytes of another protocol, noise) is dropped at
-- the next silence, so it never holds up the request that follows it.
local silence = 0.05

-- The frame at the start of the bytes when they hold one whole request: its length.
local function whole_frame(bytes)
  local length = request_length(bytes)
  if length == nil or length > #bytes then return nil end
  local crc = bytes:byte(length - 1) | bytes:byte(length) << 8
  if crc16(bytes:sub(1, length - 2)) ~= crc then return nil end
  return length
end

local function answer_frame(client, frame)
  local to = frame:byte(1)
  if to == unit or to == 0 then
    local reply = answer(frame:sub(2, #frame - 2))
    if to ~= 0 and reply and option("silent") ~= "1" then send(client, rtu.frame(unit, reply)) end
  end
end

-- Every whole request in the client's bytes, answered in order. Bytes before a request
-- that are no frame (heard in the same read) are passed over to the first place a whole
-- request ends the bytes; what is left when the line falls silent is dropped.
local function serve(client, entry)
  while #entry.buffer >= 4 do
    local length = whole_frame(entry.buffer)
    if length then
      answer_frame(client, entry.buffer:sub(1, length))
      entry.buffer = entry.buffer:sub(length + 1)
    else
      local found = nil
      for from = 2, #entry.buffer - 3 do
        local rest = entry.buffer:sub(from)
        local n = whole_frame(rest)
        if n and n == #rest then
          found = rest
          break
        end
      end
      if found then
        answer_frame(client, found)
        entry.buffer = ""
      else
        break
      end
    end
  end
  if entry.buffer ~= "" and now() - entry.since >= silence then entry.buffer = "" end
end

-- The motor: the speed runs toward the set-point at the acceleration, the current
-- follows the speed.
local last = now()
local function turn()
  local t = now()
  local dt = t - last
  last = t
  local running = get(0x0010) == 1
  local target = running and (get(0x0001) or 0) or 0
  local speed = get(0x0011) or 0
  local step = math.max(1, math.floor((get(0x0002) or 0) * dt + 0.5))
  if speed < target then
    speed = math.min(target, speed + step)
  elseif speed > target then
    speed = math.max(target, speed - step)
  end
  set(0x0011, speed)
  set(0x0013, running and math.min(get(0x0003) or 0, 20 + speed * 500 // max_speed) or 0)
end

setup()
local link, why = comm.open("listen", port, "127.0.0.1", "--service")
if not link then error(why, 0) end
local catalog = link:gsub("/[^/]*$", "")
local clients = {}

local ok, err = pcall(function()
  assert(put(state .. "/net/Ports", tostring(port)))
  assert(simulators.ready(nil, state, { link }))
  while true do
    local link_state = comm.state(link)
    if link_state == nil or link_state == "disconnected" or link_state == "failed" then return end
    for _, client in ipairs(listener.clients(link)) do
      if clients[client] == nil and comm.state(client) == "connected" then
        local r = reader(client .. "/in/0", "old")
        if r then clients[client] = { reader = r, buffer = "", since = now() } end
      end
    end
    local first
    for client, entry in pairs(clients) do
      local s = comm.state(client)
      if s ~= "connected" then
        entry.reader:close()
        comm.close(client)
        clients[client] = nil
      else
        while true do
          local bytes = entry.reader:try_next()
          if bytes == nil then break end
          -- A silence before these bytes ends whatever came before them.
          if now() - entry.since >= silence then entry.buffer = "" end
          entry.buffer, entry.since = entry.buffer .. bytes, now()
        end
        serve(client, entry)
        first = first or entry
      end
    end
    turn()
    -- Wait for bytes from a client, or for a new client to come.
    if first then
      local bytes, reason = first.reader:next(0.02)
      if bytes then
        if now() - first.since >= silence then first.buffer = "" end
        first.buffer, first.since = first.buffer .. bytes, now()
      elseif reason == "interrupted" or reason == "killed" then
        error(reason, 0)
      end
    else
      local _, reason = sleep_until_change(catalog, 0.1, true)
      if reason == "interrupted" or reason == "killed" then error(reason, 0) end
    end
  end
end)
for client, entry in pairs(clients) do
  entry.reader:close()
  comm.close(client)
end
comm.close(link)
put(state .. "/ready", "0")
if not ok then error(err, 0) end
return 0
