-- The instrument half of a JQQ link, shared by the family's simulators: a listener
-- on this machine, and for every client that connects the frames it sends answered
-- as the instrument would. What it answers and how can be changed while it runs,
-- through the values in its state directory:
--   unit, name, serial       the bus address and the identity it reports
--   options/legacy   1      answer the identity request with the serial number alone
--   options/error    N      send every reply with error byte N (0: none)
--   options/silent   1      answer nothing
--   options/split    1      send each reply in three pieces, a moment apart
--   options/garbage  1      send bytes that are no frame before each reply
--   card/                    the storage card, when the storage commands are there
--   ready, net/Ports         what `sim` waits for: 1 once it listens, and the port
-- Words: [<state>] [port] [unit] [--legacy] [--error=N] [--silent] [--split] [--garbage],
-- port 4004 and unit 1 unless given.
local frame = use("/protocols/registered/jqq/lib/frame")
local listener = use("/scripts/lib/listener")
local comm = use("/scripts/lib/comm")
local sims = use("/scripts/lib/simulators")

local M = {}

M.identity_request = 8007
M.next_gen_marker = "\xC0"
M.mfs = "/protocols/registered/jqq/lib/mfs-sim"
M.discovery = "/protocols/registered/jqq/bin/disco-answer"
-- Bytes that look like the start of a frame and are none.
M.noise = "BRN\0\xffBR"

local pack = string.pack

local function value(at, fallback)
  local text = read(at)
  if text == nil then return fallback end
  text = tostring(text):gsub("%s+$", "")
  return text
end

local function whole(text, low, high)
  local n = math.tointeger(tonumber(text))
  if n == nil or n < low or n > high then return nil end
  return n
end

local function padded(text, size) return pack("c" .. size, text:sub(1, size)) end

-- The 52-byte identity record, from the instrument's constants and the serial and
-- name its state holds now.
function M.identity_record(device, serial, name)
  local fw = device.firmware or { 1, 0, 0 }
  return padded(serial, 8)
    .. pack("<BBI2I2I2BBI2I4", device.protocol or 1, 0, device.protocol_version or 1, device.model,
      device.hardware or 1, fw[1], fw[2], fw[3], device.capabilities or 0)
    .. padded(name, 16) .. padded(device.uuid, 12)
end

-- Command, error byte and payload of the reply to one request, or nil for none.
function M.answer(device, state, request, card)
  if value(state .. "/options/silent", "0") == "1" then return nil end
  local err = whole(value(state .. "/options/error", "0"), 0, 255) or 0
  local cmd, payload = request.cmd, request.payload
  if cmd == M.identity_request then
    local serial = value(state .. "/serial", device.serial)
    if payload == M.next_gen_marker and value(state .. "/options/legacy", "0") ~= "1" then
      return cmd + frame.reply_offset, err, M.identity_record(device, serial, value(state .. "/name", device.name))
    end
    return cmd + frame.reply_offset, err, serial:sub(1, 16)
  end
  if card then
    local status, reply = card:answer(cmd, payload)
    if status ~= nil then return cmd + frame.reply_offset, err ~= 0 and err or status, reply or "" end
  end
  return frame.unknown_command, err, pack("<I2", cmd)
end

local function send(output, state, bytes)
  if value(state .. "/options/garbage", "0") == "1" then write(output, M.noise) end
  if value(state .. "/options/split", "0") ~= "1" or #bytes < 3 then return write(output, bytes) end
  local third = #bytes // 3
  for _, piece in ipairs({ bytes:sub(1, third), bytes:sub(third + 1, 2 * third), bytes:sub(2 * third + 1) }) do
    local ok, why = write(output, piece)
    if not ok then return nil, why end
    -- Apart long enough that the pieces reach the other side as reads of their own.
    sleep_until_change(state .. "/options/split", 0.05)
  end
  return true
end

-- One client: what it sent so far, and the frames in it addressed to the unit or
-- to 0 answered from the address asked.
local function serve(device, state, client, card)
  local unit = whole(value(state .. "/unit", "1"), 1, frame.max_address) or 1
  local stale = client.buffer ~= "" and now() - client.heard >= 0.25
  while true do
    local f, stop_at, keep = frame.next_frame(client.buffer, stale)
    if not f then
      client.buffer = client.buffer:sub(keep)
      return
    end
    client.buffer = client.buffer:sub(stop_at + 1)
    if f.destination == unit or f.destination == 0 then
      local cmd, err, payload = M.answer(device, state, f, card)
      if cmd then
        local status = (f.destination << 7) | f.source
        local ok, why = send(client.output, state, frame.assemble_frame(cmd, status, payload, err))
        if not ok then log("jqq", client.link .. ": the reply was not sent — " .. tostring(why), "warning") end
      end
    end
  end
end

local function words_of(args)
  local state, first = nil, 1
  if args[1] ~= nil and tostring(args[1]):sub(1, 1) == "/" then state, first = tostring(args[1]), 2 end
  local words = {}
  for i = first, #args do words[#words + 1] = tostring(args[i]) end
  return state, words
end

local function refuse(text)
  use("/scripts/lib/ansi").error(text)
  return 1
end

-- The instance that made this run, found by where its state leads.
local function instance_of(state)
  for _, id in ipairs(ls("/sim/live") or {}) do
    local at = "/sim/live/" .. id
    if link_target(at .. "/state") == state then return at end
  end
  return nil
end

-- Discovery answers run beside the simulator in its instance, so stopping the
-- instance stops them too; a simulator run by hand has no instance and goes without.
local function start_discovery(state, unit)
  if not exists(M.discovery) then return end
  local at = instance_of(state)
  if not at then return end
  local ok, why = sims.run(at, "discovery", M.discovery, { state, "--address=" .. unit })
  if not ok then log("jqq", state .. ": no discovery answers — " .. tostring(why), "warning") end
end

-- Runs the simulator of device with the words [state] [port] [unit] [options].
function M.run(device, args)
  local state, words = words_of(args)
  local parsed, why = options(words, { "--legacy", "--error=", "--silent", "--split", "--garbage" })
  if not parsed then return refuse(tostring(why)) end
  local bare = parsed.bare
  if #bare > 2 then return refuse("use [port] [unit] [--legacy] [--error=N] [--silent] [--split] [--garbage]") end
  local port = whole(bare[1] or "4004", 1, 65535)
  if not port then return refuse("'" .. bare[1] .. "': a port is a whole number between 1 and 65535") end
  local unit = whole(bare[2] or "1", 1, frame.max_address)
  if not unit then return refuse("'" .. bare[2] .. "': a unit is a whole number between 1 and 127") end
  local error_byte = whole(parsed["--error"] or "0", 0, 255)
  if not error_byte then return refuse("--error: an error byte is a whole number between 0 and 255") end
  state = state or ("/mnt/mem/sim/" .. device.sim .. "-" .. port)

  local tree = use("/scripts/lib/tree")
  for _, dir in ipairs({ "/net", "/options" }) do
    local made, problem = tree.mkdirp(state .. dir)
    if not made then return refuse(tostring(problem)) end
  end
  local flag = function(name) return parsed[name] and "1" or "0" end
  for name, text in pairs({
    ready = "0", unit = tostring(unit), name = device.name, serial = device.serial,
    ["options/error"] = tostring(error_byte), ["options/legacy"] = flag("--legacy"),
    ["options/silent"] = flag("--silent"), ["options/split"] = flag("--split"), ["options/garbage"] = flag("--garbage"),
  }) do
    local put_ok, problem = put(state .. "/" .. name, text)
    if not put_ok then return refuse(tostring(problem)) end
  end

  local listening, failed = comm.open("listen", port, "127.0.0.1", "--service")
  if not listening then return refuse(tostring(failed)) end
  local clients = {}
  local function close_all()
    for link, client in pairs(clients) do
      client.input:close()
      comm.close(link)
    end
    clients = {}
    comm.close(listening)
    put(state .. "/ready", "0")
  end
  local ok, err = sims.ready(nil, state, { listening })
  if not ok then
    close_all()
    return refuse(tostring(err))
  end
  put(state .. "/net/Ports", tostring(port))
  local card = exists(M.mfs) and use(M.mfs).card(state .. "/card") or nil
  start_discovery(state, unit)

  local function loop()
    while true do
      local up = comm.state(listening)
      if up ~= "connected" then return end
      for _, link in ipairs(listener.clients(listening)) do
        local client = clients[link]
        local linked = comm.state(link)
        if client == nil and linked == "connected" then
          -- From the oldest record: a client may ask before it is noticed.
          local input = reader(link .. "/in/0", "oldest")
          if input then
            clients[link] = { link = link, input = input, output = link .. "/out/0", buffer = "", heard = now() }
          end
        elseif client and linked ~= "connected" then
          client.input:close()
          clients[link] = nil
          comm.close(link)
        end
      end
      local heard = false
      for _, client in pairs(clients) do
        local record = client.input:try_next()
        while record do
          heard = true
          client.buffer, client.heard = client.buffer .. record, now()
          record = client.input:try_next()
        end
        serve(device, state, client, card)
      end
      if not heard then
        local _, first = next(clients)
        if first then
          local record = first.input:next(0.05)
          if record then first.buffer, first.heard = first.buffer .. record, now() end
        else
          sleep_until_change(listening, 0.05)
        end
      end
    end
  end
  local done, stopped = pcall(loop)
  close_all()
  if done or stopped == "interrupted" or stopped == "killed" then return 0 end
  error(stopped, 0)
end

return M
