-- The device half of network discovery, run by simulators until they stop it:
--   disco-answer <state> [--address=N]
-- joins the discovery group on this machine alone (loopback) and answers every discovery
-- request with what <state> says of the device: name, serial, uid (the serial when
-- absent); net/Ports, the TCP ports it offers ("4004"); net/mac; net/dhcp (1, or 0 for
-- a static address); net/ip, net/mask, net/gw. A request to take another address, sent
-- to its uid, is written back into net/dhcp, net/ip, net/mask and net/gw (net/saved
-- reads 1 when it was to be saved). --address=N is the bus address its answers come
-- from, 1 by default.
local frame = use("/protocols/registered/jqq/lib/frame")
local discovery = use("/protocols/registered/jqq/lib/discovery")
local disco = discovery.disco

local opts, why = options({ table.unpack(arg) }, { "--address=" })
if not opts then error(why, 0) end
local state = opts.bare[1]
if not state or #opts.bare > 1 then error("usage: disco-answer <state> [--address=N]", 0) end
local address = math.tointeger(tonumber(opts["--address"] or "1"))
if not address or address < 1 or address > frame.max_address then
  error("disco-answer: --address is a bus address between 1 and 127", 0)
end

local function value(name, fallback)
  local text = read(state .. "/" .. name)
  if text == nil or tostring(text) == "" then return fallback end
  return (tostring(text):gsub("%s+$", ""))
end

local function answer()
  local serial = value("serial", "")
  return {
    uid = value("uid", serial), serial = serial, name = value("name", ""),
    mac = discovery.mac_bytes(value("net/mac", "02:00:00:00:00:01")) or string.rep("\0", 6),
    dhcp = value("net/dhcp", "1") == "0" and 0 or 1,
    ip = discovery.ip_number(value("net/ip", "127.0.0.1")) or 0,
    mask = discovery.ip_number(value("net/mask", "255.0.0.0")) or 0,
    gw = discovery.ip_number(value("net/gw", "0.0.0.0")) or 0,
    ports = value("net/Ports", ""),
  }
end

-- A link of its own: one a discover-net opened could be closed under it. A simulated
-- device answers this machine only, whoever started it.
local link, opened = discovery.link(nil, true, true)
if not link then error(opened, 0) end
local input, err = reader(link .. "/in/0", "new")
if not input then error(err, 0) end
local reply_status = address << 7

local function send(name, values)
  local c = disco.by_name[name]
  write(link .. "/out/0", frame.assemble_frame(c.number + frame.reply_offset, reply_status, disco.reply(name, values), 0))
end

-- Answers a request the way the device would; other traffic on the group is left.
local function handle(f)
  local c = disco.by_number[f.cmd]
  if c and c.name == "discover" then
    send("discover", answer())
  elseif c and c.name == "set_net" then
    local req = disco.read_request("set_net", f.payload)
    if req and req.uid == answer().uid then
      put(state .. "/net/dhcp", tostring(req.dhcp ~= 0 and 1 or 0))
      put(state .. "/net/ip", discovery.ip_text(req.ip))
      put(state .. "/net/mask", discovery.ip_text(req.mask))
      put(state .. "/net/gw", discovery.ip_text(req.gw))
      if req.save ~= 0 then put(state .. "/net/saved", "1") end
      send("set_net", {})
    end
  end
end

local buffer = ""
local ended
while true do
  local record, lost = input:next(1)
  if record then
    buffer = frame.each_frame(buffer .. record, false, handle)
  elseif lost ~= "timeout" and lost ~= "cleared" then
    ended = lost
    break
  end
end
input:close()
if opened then discovery.close(link) end
if ended == "interrupted" or ended == "killed" then return 0 end
error("disco-answer: the discovery link went (" .. tostring(ended) .. ")", 0)
