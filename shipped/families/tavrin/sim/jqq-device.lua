-- The instrument half of a JQQ link, shared by the family's simulators: a listener
-- on this machine, and for every client that connects the frames it sends answered
-- as the instrument would. What it answers and how can be changed while it runs,
-- through the values in its state directory:
--   unit, name, serial       the bus address and the identity it reports
--   blocks/<block>           the instrument's own copy of each record (device-side
--                            blocks of the model's layouts): every get command answers
--                            one, every set command stores one, and any field can be
--                            read or changed here while it runs
--   firmware/                the image written by an upgrade and the version it runs
--   events                   the instrument's event log, one line an event
--   options/legacy   1      answer the identity request with the serial number alone
--   options/error    N      send every reply with error byte N (0: none)
--   options/silent   1      answer nothing
--   options/split    1      send each reply in three pieces, a moment apart
--   options/garbage  1      send bytes that are no frame before each reply
--   card/                    the storage card, when the storage commands are there
--   ready, net/Ports         what `sim` waits for: 1 once it listens, and the port
-- Words: [<state>] [port] [unit] [--legacy] [--error=N] [--silent] [--split] [--garbage],
-- port 4004 and unit 1 unless given.
--
-- A model gives its blocks ({ name, descriptor, initial = { field = value } }) and its
-- behaviour: start(sim), step(sim, dt) to move its values, check(sim, block, values)
-- to refuse a record a set command brings (answers a reason), and stored(sim, block)
-- for what a stored record sets going, and command(sim, cmd, payload) to answer a
-- command that carries no block (the error byte and the reply, nil when it is not the
-- model's). The blocks' command numbers come from their descriptors. A step reads a block whole with values(), a block the instrument itself
-- seldom writes with kept_values(), and a few fields of a long one with some().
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

-- The error bytes a refused request is answered with.
M.refused_length, M.refused_value, M.refused_state = 1, 2, 3
M.refused_image, M.refused_checksum = 10, 11

-- The protocol's firmware commands.
M.reboot, M.fw_erase, M.fw_write, M.fw_checksum, M.fw_verify = 8010, 8600, 8601, 8602, 8603
-- Where an image says which instrument it is for: the magic, then device id and version.
M.image_tag = "TVFWINFO"
-- How a firmware container's header starts.
M.container_magic = "TORVELIN FIRMWARE"

-- How often the models move (also when asked more often), and the clients are looked over.
M.step_seconds = 0.02
M.scan_seconds = 0.1

local pack, unpack = string.pack, string.unpack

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

-- ---- the options and the unit, as every request asks them

-- Asked on every request and changed seldom: read again only once a watcher on them has
-- seen something, or every time while none can be armed.
local Settings = {}
Settings.__index = Settings

function M.settings(state) return setmetatable({ state = state }, Settings) end

function Settings:read()
  local state = self.state
  self.silent = value(state .. "/options/silent", "0") == "1"
  self.error = whole(value(state .. "/options/error", "0"), 0, 255) or 0
  self.garbage = value(state .. "/options/garbage", "0") == "1"
  self.split = value(state .. "/options/split", "0") == "1"
  self.unit = whole(value(state .. "/unit", "1"), 1, frame.max_address) or 1
end

function Settings:close()
  for _, w in ipairs(self.watchers or {}) do w:close() end
  self.watchers = nil
end

-- The settings as they are now.
function Settings:fresh()
  local watchers = self.watchers
  if watchers then
    local quiet = true
    for _, w in ipairs(watchers) do
      if w:pending() ~= 0 then quiet = false end
    end
    if quiet then return self end
  end
  self:close()
  -- Armed before reading, so that a change made meanwhile is seen the next time; armed
  -- anew each time, since a change may have been a node taken away or made. The state
  -- directory's own watch sees its entries come and go, the options' every option, the
  -- unit's its writes.
  local state = self.state
  local armed = { watcher(state), watcher(state .. "/options", true) }
  if exists(state .. "/unit") then armed[3] = watcher(state .. "/unit") end
  if armed[1] and armed[2] and (armed[3] or not exists(state .. "/unit")) then
    self.watchers = armed
  else
    for i = 1, 3 do
      if armed[i] then armed[i]:close() end
    end
  end
  self:read()
  return self
end

-- The version the instrument runs, as three numbers.
local function running_version(device, state)
  local text = value(state .. "/firmware/version", nil)
  local a, b, c = tostring(text or ""):match("^(%d+)%.(%d+)%.(%d+)$")
  if a then return { tonumber(a) & 0xff, tonumber(b) & 0xff, tonumber(c) & 0xffff } end
  return device.firmware or { 1, 0, 0 }
end

-- The 52-byte identity record, from the instrument's constants and the serial, name
-- and firmware version its state holds now.
function M.identity_record(device, serial, name, fw)
  fw = fw or device.firmware or { 1, 0, 0 }
  return padded(serial, 8)
    .. pack("<BBI2I2I2BBI2I4", device.protocol or 1, 0, device.protocol_version or 1, device.model,
      device.hardware or 1, fw[1], fw[2], fw[3], device.capabilities or 0)
    .. padded(name, 16) .. padded(device.uuid, 12)
end

-- ---- the simulated instrument: its blocks, its clock, its event log

local Sim = {}
Sim.__index = Sim

local function number_of(text)
  if text == nil then return nil end
  return tonumber(tostring(text):match("^%s*(%S+)"))
end

-- A field of a block as a number (nil when it does not read as one).
function Sim:number(block, field) return number_of(read(self.blocks[block].at .. "/" .. field)) end

function Sim:text(block, field) return value(self.blocks[block].at .. "/" .. field, "") end

-- Every field of a block as text, by name.
function Sim:values(block)
  local out = {}
  for _, f in ipairs(fields(self.blocks[block].at) or {}) do
    if f.value ~= nil and f.name ~= "raw" then out[f.name] = tostring(f.value) end
  end
  return out
end

-- The named fields of a block as values() gives them, for a step that needs a few fields
-- of a long block.
function Sim:some(block, names)
  local at, out = self.blocks[block].at, {}
  for _, name in ipairs(names) do
    local text = read(at .. "/" .. name)
    if text ~= nil then out[name] = tostring(text) end
  end
  return out
end

-- Every field of a block as values() gives them, read again only once a watcher on the
-- block has seen something: for blocks the instrument itself seldom writes, as its
-- parameters. The table is shared between the calls; it is not to be changed.
function Sim:kept_values(block)
  local kept = self.kept[block]
  if kept and kept.block:pending() == 0 and kept.blocks:pending() == 0 then return kept.values end
  self:forget(block)
  -- Armed before reading, so that a change made meanwhile is seen the next time: the
  -- block's fields, and the blocks' directory for a block taken away or made again.
  local at = self.blocks[block].at
  local fields_watch, dir_watch = watcher(at, true), watcher(self.state .. "/blocks")
  local values = self:values(block)
  if fields_watch and dir_watch then
    self.kept[block] = { block = fields_watch, blocks = dir_watch, values = values }
  else
    if fields_watch then fields_watch:close() end
    if dir_watch then dir_watch:close() end
  end
  return values
end

function Sim:forget(block)
  local kept = self.kept[block]
  if kept then
    kept.block:close()
    kept.blocks:close()
  end
  self.kept[block] = nil
end

local function text_of(v)
  if type(v) == "number" then
    if math.type(v) == "integer" then return tostring(v) end
    if v ~= v or v == math.huge or v == -math.huge then return "0" end
    return string.format("%.6g", v)
  end
  if type(v) == "table" then
    local parts = {}
    for i, x in ipairs(v) do parts[i] = text_of(x) end
    return table.concat(parts, " ")
  end
  return tostring(v)
end
M.text_of = text_of

-- Writes fields of a block, in display units as the console shows them.
function Sim:put(block, values)
  local at = self.blocks[block].at
  for field, v in pairs(values) do
    local ok, why = write(at .. "/" .. field, text_of(v))
    if not ok and not self.warned[block .. field] then
      self.warned[block .. field] = true
      log("jqq", self.state .. ": " .. block .. "/" .. field .. " — " .. tostring(why), "warning")
    end
  end
end

function Sim:has(block) return self.blocks[block] ~= nil end

-- One line in the instrument's event log, kept to its last hundred.
function Sim:event(text)
  local line = string.format("%.3f %s", now() - self.started, text)
  self.log[#self.log + 1] = line
  while #self.log > 100 do table.remove(self.log, 1) end
  put(self.state .. "/events", table.concat(self.log, "\n") .. "\n")
end

-- A deterministic noise term in [-1, 1], seeded by the simulator's state.
function Sim:noise()
  self.seed = (self.seed * 1103515245 + 12345) & 0x7fffffff
  return self.seed / 0x3fffffff - 1
end

local function make_blocks(device, sim)
  local dir = sim.state .. "/blocks"
  local made, why = use("/scripts/lib/tree").mkdirp(dir)
  if not made then return nil, why end
  for _, b in ipairs(device.blocks or {}) do
    local at = dir .. "/" .. b.name
    if exists(at) then rm(at, true) end
    local status, said, report = exec({ "/dev/bin/mkstruct", at, b.descriptor, "--device" }, true)
    if status ~= 0 then
      -- A build without the layouts still answers its identity and card.
      log("jqq", sim.state .. ": no block " .. b.name .. " — " .. tostring((report and report.error) or said), "warning")
      sim.incomplete = true
    else
      local about = meta(at) or {}
      local entry = { name = b.name, at = at, descriptor = b.descriptor, size = tonumber(about["schema.sizeof"] or "0"),
        get = tonumber(about["dev.get"] or "0") or 0, set = tonumber(about["dev.set"] or "0") or 0,
        sends = tonumber(about["dev.sends"] or "0") or 0, rate = b.rate or 1, fixed = b.fixed or {} }
      sim.blocks[b.name] = entry
      sim.order[#sim.order + 1] = entry
      if entry.get ~= 0 then sim.gets[entry.get] = entry end
      if entry.set ~= 0 then sim.sets[entry.set] = entry end
      if entry.sends ~= 0 then sim.sends[#sim.sends + 1] = entry end
      sim:put(b.name, b.initial or {})
    end
  end
  return true
end

-- The labels an enumeration's field meta names, as a set.
local function labels_of(about)
  local set = {}
  for number, label in tostring(about["schema.values"] or ""):gmatch("(%d+)=(%S+)") do
    set[label], set[number] = true, true
  end
  return set
end

-- Why the instrument would refuse a record for its block, or nil: the length, a value
-- that is no number, an enumeration outside its values, a fixed field changed, and
-- what the model itself checks.
function Sim:refusal(entry, record)
  if #record ~= entry.size then
    return M.refused_length, string.format("%s is %d bytes, not %d", entry.name, entry.size, #record)
  end
  local scratch = self.state .. "/scratch/" .. entry.name
  if not exists(scratch) then
    use("/scripts/lib/tree").mkdirp(self.state .. "/scratch")
    exec({ "/dev/bin/mkstruct", scratch, entry.descriptor, "--device" }, true)
  end
  local ok = write(scratch .. "/raw", record)
  if not ok then return M.refused_length, entry.name .. ": not a record" end
  local values = {}
  for _, f in ipairs(fields(scratch) or {}) do
    if f.name ~= "raw" and f.value ~= nil then
      local text = tostring(f.value)
      values[f.name] = text
      if text:find("nan") or text:find("inf") then return M.refused_value, f.name .. " is " .. text end
      if f["schema.kind"] == "enum" and f["schema.count"] == nil then
        if not labels_of(f)[text] then return M.refused_value, f.name .. " " .. text .. " is none of its values" end
      end
    end
  end
  for _, name in ipairs(entry.fixed) do
    if values[name] ~= self:text(entry.name, name) then return M.refused_value, name .. " is the instrument's own" end
  end
  if self.model.check then
    local why = self.model.check(self, entry.name, values)
    if why then return M.refused_value, why end
  end
  return nil
end

function Sim:step()
  local t = now()
  local dt = t - self.stepped
  if dt < M.step_seconds then return end
  self.stepped = t
  if self.model.step then self.model.step(self, math.min(dt, 1)) end
end

-- ---- firmware: erase, chunks, checksum, verify, reboot

-- The loader's unscrambling mask of word i, in wrapping 32-bit arithmetic.
function M.word_mask(i)
  local x = (i * 0x9E3779B9 + 0x6D2B79F5) & 0xffffffff
  x = x ~ (x >> 16)
  x = (x * 0x85EBCA6B) & 0xffffffff
  x = x ~ (x >> 13)
  x = (x * 0xC2B2AE35) & 0xffffffff
  x = x ~ (x >> 16)
  return x
end

local function fold(image)
  local sum = 0
  for i = 1, (#image // 4) * 4, 4 do sum = sum ~ unpack("<I4", image, i) end
  return sum
end

-- What an image says of itself: the device id and version of its tag, looked for in the
-- words as written and unscrambled (the instrument's loader knows both forms).
local function image_facts(image)
  local at = image:find(M.image_tag, 1, true)
  if at and #image >= at + #M.image_tag + 7 then
    local id, version = unpack("<I4I4", image, at + #M.image_tag)
    return id, version
  end
  return nil
end

-- The chunks written since the erase as one image, or nil while they leave a gap.
function Sim:written_image()
  local fw, parts, offsets = self.fw, {}, {}
  for offset in pairs(fw.image) do offsets[#offsets + 1] = offset end
  table.sort(offsets)
  local at = 0
  for _, offset in ipairs(offsets) do
    if offset ~= at then return nil end
    parts[#parts + 1] = fw.image[offset]
    at = offset + #fw.image[offset]
  end
  local image = table.concat(parts):sub(1, fw.size)
  if #image ~= fw.size then return nil end
  return image
end

function Sim:firmware(cmd, payload)
  local fw = self.fw
  if cmd == M.fw_erase then
    if #payload < 4 then return M.refused_length, "" end
    local size = unpack("<I4", payload)
    if size == 0 or size > 16 * 1024 * 1024 then return M.refused_value, "" end
    -- A container's header after the size says what is coming: an image for another
    -- instrument is refused before anything is erased, and the version is kept for the
    -- restart when the image carries none of its own.
    local header = payload:sub(5)
    local version
    if #header >= 72 and header:sub(1, #M.container_magic) == M.container_magic then
      local id, word = unpack("<I4I4", header, 45)
      local own = self.device.protocol or 1
      if id ~= 0 and id ~= own then
        self:event("firmware refused: the image is for device id " .. id .. ", this instrument is " .. own)
        return M.refused_image, ""
      end
      version = word
    end
    fw.size, fw.image, fw.erased, fw.version = size, {}, true, version
    self:event("firmware area erased for " .. size .. " bytes")
    return 0, ""
  elseif cmd == M.fw_write then
    if not fw.erased then return M.refused_state, "" end
    if #payload < 4 then return M.refused_length, "" end
    local offset = unpack("<I4", payload)
    local data = payload:sub(5)
    if offset + #data > fw.size then return M.refused_value, "" end
    fw.image[offset] = data
    return 0, ""
  elseif cmd == M.fw_checksum or cmd == M.fw_verify then
    if not fw.erased then return M.refused_state, "" end
    local image = self:written_image()
    if not image then return M.refused_checksum, "" end
    local sum = fold(image)
    if cmd == M.fw_checksum then return 0, pack("<I4", sum) end
    if #payload < 8 or unpack("<I4", payload, 5) ~= sum then return M.refused_checksum, "" end
    fw.verified = image
    return 0, ""
  elseif cmd == M.reboot then
    local image = fw.verified or (fw.erased and self:written_image()) or nil
    if image then
      local id, version = image_facts(image)
      if id == nil then
        -- An image with no tag of its own: the scrambled form is tried too.
        local plain = {}
        for i = 1, (#image // 4) * 4, 4 do plain[#plain + 1] = pack("<I4", unpack("<I4", image, i) ~ M.word_mask((i - 1) // 4)) end
        id, version = image_facts(table.concat(plain) .. image:sub((#image // 4) * 4 + 1))
      end
      if id ~= nil and id ~= 0 and id ~= self.device.model then
        self:event("firmware refused: the image is for device id " .. id)
        fw.erased, fw.verified, fw.image = false, nil, {}
        return M.refused_image, ""
      end
      version = version or fw.version
      local text = version and string.format("%d.%d.%d", (version >> 8) & 0xff, version & 0xff, (version >> 16) & 0xff)
      if text then put(self.state .. "/firmware/version", text) end
      put(self.state .. "/firmware/image", image)
      self:event("firmware " .. (text or "without a version") .. " written, " .. #image .. " bytes")
    end
    fw.erased, fw.verified, fw.image, fw.version = false, nil, {}, nil
    self:event("restarted")
    self.restart_at = now()
    if self.model.start then self.model.start(self) end
    return 0, ""
  end
  return nil
end

-- ---- answering

-- Command, error byte and payload of the reply to one request, or nil for none; settings
-- as they are now (read here when not given).
function M.answer(device, state, request, card, sim, settings)
  if not settings then
    settings = M.settings(state)
    settings:read()
  end
  if settings.silent then return nil end
  local err = settings.error
  local cmd, payload = request.cmd, request.payload
  local function reply(code, bytes) return cmd + frame.reply_offset, err ~= 0 and err or code, bytes or "" end
  if cmd == M.identity_request then
    local serial = value(state .. "/serial", device.serial)
    if payload == M.next_gen_marker and value(state .. "/options/legacy", "0") ~= "1" then
      return reply(0, M.identity_record(device, serial, value(state .. "/name", device.name),
        running_version(device, state)))
    end
    return reply(0, serial:sub(1, 16))
  end
  if card then
    local status, bytes = card:answer(cmd, payload)
    if status ~= nil then return reply(status, bytes) end
  end
  if sim then
    local code, bytes = sim:firmware(cmd, payload)
    if code ~= nil then return reply(code, bytes) end
    if sim.model.command then
      code, bytes = sim.model.command(sim, cmd, payload)
      if code ~= nil then return reply(code, bytes) end
    end
    local set, get = sim.sets[cmd], sim.gets[cmd]
    -- A command that both stores and reads (direct control) stores what it brings.
    if set and (payload ~= "" or not get) then
      local refused, why = sim:refusal(set, payload)
      if refused then
        sim:event("refused " .. set.name .. ": " .. why)
        -- The reason goes with the error byte, as an instrument's text beside its code.
        return reply(refused, why)
      end
      local ok, failed = write(set.at .. "/raw", payload)
      if not ok then
        sim:event("refused " .. set.name .. ": " .. tostring(failed))
        return reply(M.refused_length)
      end
      sim:forget(set.name)
      if set.name:find("params", 1, true) or set.name:find("mode", 1, true) then sim:event(set.name .. " saved") end
      if sim.model.stored then
        local state_refusal = sim.model.stored(sim, set.name)
        if state_refusal then return reply(M.refused_state) end
      end
      if not get then return reply(0) end
    end
    if get then
      sim:step()
      if sim.model.read then sim.model.read(sim, get.name) end
      return reply(0, tostring(read(get.at .. "/raw") or ""))
    end
  end
  return frame.unknown_command, err, pack("<I2", cmd)
end

local function send(output, state, settings, bytes)
  if settings.garbage then write(output, M.noise) end
  if not settings.split or #bytes < 3 then return write(output, bytes) end
  local third = #bytes // 3
  for _, piece in ipairs({ bytes:sub(1, third), bytes:sub(third + 1, 2 * third), bytes:sub(2 * third + 1) }) do
    local ok, why = write(output, piece)
    if not ok then return nil, why end
    -- Apart long enough that the pieces reach the other side as reads of their own.
    local _, reason = sleep_until_change(state .. "/options/split", 0.05)
    if reason == "interrupted" or reason == "killed" then error(reason, 0) end
  end
  return true
end

-- One client: what it sent so far, and the frames in it addressed to the unit or
-- to 0 answered from the address asked.
local function serve(device, state, settings, client, card, sim)
  local stale = client.buffer ~= "" and now() - client.heard >= 0.25
  while true do
    local f, stop_at, keep = frame.next_frame(client.buffer, stale)
    if not f then
      client.buffer = client.buffer:sub(keep)
      return
    end
    client.buffer = client.buffer:sub(stop_at + 1)
    local now_set = settings:fresh()
    if f.destination == now_set.unit or f.destination == 0 then
      local cmd, err, payload = M.answer(device, state, f, card, sim, now_set)
      if cmd then
        local status = (f.destination << 7) | f.source
        local ok, why = send(client.output, state, now_set, frame.assemble_frame(cmd, status, payload, err))
        if not ok then log("jqq", client.link .. ": the reply was not sent — " .. tostring(why), "warning") end
      end
    end
  end
end

-- The blocks the instrument sends by itself, each at its rate, to every client.
local function send_unsolicited(settings, sim, clients)
  if next(clients) == nil then return end
  settings = settings:fresh()
  if settings.silent then return end
  local t = now()
  for _, entry in ipairs(sim.sends) do
    if t - (entry.sent or 0) >= entry.rate then
      entry.sent = t
      sim:step()
      local bytes = frame.assemble_frame(entry.sends, settings.unit << 7, tostring(read(entry.at .. "/raw") or ""), 0)
      for _, client in pairs(clients) do write(client.output, bytes) end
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

-- Why a port cannot be listened on, said so that the next step is plain.
local function listen_refusal(device, port, why)
  why = tostring(why)
  if why:lower():find("in use", 1, true) then
    return string.format("port %d is in use — give another: `sim start %s %d`", port, device.sim,
      port < 65535 and port + 1 or 41004)
  end
  return string.format("port %d: %s", port, why)
end

-- While `sim start` looks for a free port it marks the instance: a taken port is no news
-- then, only where it ends up is.
local function refuse_listen(device, state, port, why)
  local at = instance_of(state)
  local searching = at ~= nil and value(at .. "/port-search", "0") == "1"
  if searching and tostring(why):lower():find("in use", 1, true) then return 1 end
  return refuse(listen_refusal(device, port, why))
end

-- Each instance is an instrument of its own: its serial number, the tail of its uuid and
-- its MAC come from its name, the last part of its state's address, so a name keeps its
-- identity across restarts and two instances never share one. The instance `sim start`
-- names after the model keeps the model's own serial number.
local function spoken(name) return (tostring(name):lower():gsub("[%-_%s]", "")) end

function M.identity_for(device, instance)
  local hash = 0x811c9dc5
  for i = 1, #instance do hash = ((hash ~ instance:byte(i)) * 0x01000193) & 0xffffffff end
  local mac = string.format("02:54:%02x:%02x:%02x:%02x", hash >> 24, hash >> 16 & 0xff, hash >> 8 & 0xff, hash & 0xff)
  local uuid = device.uuid:sub(1, 8) .. pack(">I4", hash)
  if instance == spoken(device.sim) then return device.serial, device.uuid, mac end
  local digits, n, tail = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", hash % 36 ^ 6 // 1, ""
  for _ = 1, 6 do
    tail = digits:sub(n % 36 + 1, n % 36 + 1) .. tail
    n = n // 36
  end
  return (device.serial:match("^%a*") or "") .. tail, uuid, mac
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
  local mac
  device.serial, device.uuid, mac = M.identity_for(device, state:match("([^/]+)/*$") or device.sim)

  local tree = use("/scripts/lib/tree")
  for _, dir in ipairs({ "/net", "/options", "/firmware" }) do
    local made, problem = tree.mkdirp(state .. dir)
    if not made then return refuse(tostring(problem)) end
  end
  local flag = function(name) return parsed[name] and "1" or "0" end
  local fw = device.firmware or { 1, 0, 0 }
  for name, text in pairs({
    ready = "0", unit = tostring(unit), name = device.name, serial = device.serial,
    ["options/error"] = tostring(error_byte), ["options/legacy"] = flag("--legacy"),
    ["options/silent"] = flag("--silent"), ["options/split"] = flag("--split"), ["options/garbage"] = flag("--garbage"),
    ["firmware/version"] = string.format("%d.%d.%d", fw[1], fw[2], fw[3]), events = "", ["net/mac"] = mac,
  }) do
    local put_ok, problem = put(state .. "/" .. name, text)
    if not put_ok then return refuse(tostring(problem)) end
  end

  local sim = setmetatable({ device = device, state = state, model = device.behaviour or {}, blocks = {}, order = {},
    gets = {}, sets = {}, sends = {}, warned = {}, log = {}, kept = {}, started = now(), stepped = now(),
    seed = device.seed or 12345, fw = { image = {} } }, Sim)
  local built, failed_blocks = make_blocks(device, sim)
  if not built then return refuse(tostring(failed_blocks)) end
  -- Without all its blocks the model has nothing to move: the identity and card still answer.
  if sim.incomplete then sim.model = {} end
  if sim.model.start then sim.model.start(sim) end

  local listening, failed = comm.open("listen", port, "127.0.0.1", "--service")
  if not listening then return refuse_listen(device, state, port, failed) end
  local clients = {}
  local settings = M.settings(state)
  local function close_all()
    settings:close()
    for block in pairs(sim.kept) do sim:forget(block) end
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
    local said = tostring(read(listening .. "/error") or "")
    close_all()
    if said ~= "" then return refuse_listen(device, state, port, said) end
    return refuse(tostring(err))
  end
  put(state .. "/net/Ports", tostring(port))
  sim:event("started on port " .. port)
  local card = exists(M.mfs) and use(M.mfs).card(state .. "/card") or nil
  start_discovery(state, unit)

  local scanned = 0
  local function loop()
    while true do
      -- Clients come and go seldom: the links are looked over a few times a second.
      if now() - scanned >= M.scan_seconds or next(clients) == nil then
        scanned = now()
        if comm.state(listening) ~= "connected" then return end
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
      end
      local heard = false
      for _, client in pairs(clients) do
        local record = client.input:try_next()
        while record do
          heard = true
          client.buffer, client.heard = client.buffer .. record, now()
          record = client.input:try_next()
        end
        serve(device, state, settings, client, card, sim)
      end
      sim:step()
      send_unsolicited(settings, sim, clients)
      if not heard then
        local _, first = next(clients)
        if first then
          -- A wait takes the interrupt it reports: the loop ends here or never.
          local record, reason = first.input:next(M.step_seconds)
          if record then
            first.buffer, first.heard = first.buffer .. record, now()
          elseif reason == "interrupted" or reason == "killed" then
            error(reason, 0)
          end
        else
          local _, reason = sleep_until_change(listening, 0.05)
          if reason == "interrupted" or reason == "killed" then error(reason, 0) end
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
