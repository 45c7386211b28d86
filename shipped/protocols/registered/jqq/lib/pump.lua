-- The script pump of one input pipe of a link, the readable twin of the compiled one:
-- what arrives on <link>/in/<k> is deframed and routed by source address into
-- <link>/jqq/<address>/in (in-<k> for a further input, heard for what was said to
-- another node), and what the routes' out pipes hold is framed onto <link>/out/<n>.
-- Words: <link> --in=K --out=N [--no-out]. Started by the pump verb, which waits for
-- <link>/jqq/receivers/<k>/state to leave "starting".
local frame = use("/protocols/registered/jqq/lib/frame")

local link, in_no, out_no, route_out = arg[1], nil, nil, true
for i = 2, #arg do
  local w = arg[i]
  if w:sub(1, 5) == "--in=" then in_no = tonumber(w:sub(6))
  elseif w:sub(1, 6) == "--out=" then out_no = tonumber(w:sub(7))
  elseif w == "--no-out" then route_out = false end
end
in_no, out_no = in_no or 0, out_no or 0
local routing = tostring(link) .. "/jqq"
local status_dir = routing .. "/receivers/" .. in_no

local function finish(state, why)
  put(status_dir .. "/error", why or "")
  put(status_dir .. "/state", state)
end

if link == nil or math.type(in_no) ~= "integer" or math.type(out_no) ~= "integer" then
  if link then finish("failed", "usage: pump <link> --in=K --out=N [--no-out]") end
  return 1
end

local label = in_no == 0 and "in" or ("in-" .. in_no)
local input_pipe, output_pipe = link .. "/in/" .. in_no, link .. "/out/" .. out_no
local names = { "frames-in", "frames-out", "unrouted", "heard", "dropped", "tx-errors", "tx-dropped", "rx-errors" }
local count = {}
for _, n in ipairs(names) do count[n] = 0 end

local function identity(at)
  local m = meta(at)
  return m and m.id
end

local input, why = reader(input_pipe, "new")
if not input then
  why = tostring(why)
  finish("failed", why:sub(1, #input_pipe + 1) == input_pipe .. ":" and why or (input_pipe .. ": " .. why))
  return 1
end
if read(link .. "/state") == nil then
  finish("failed", link .. ": no such link")
  return 1
end
for _, n in ipairs({ "frames-in", "frames-out", "unrouted" }) do
  if not exists(routing .. "/" .. n) then put(routing .. "/" .. n, "0") end
end

-- Routes by address: delivery and heard pipes with the identity they were taken
-- from, and a reader on each route's out pipe.
local delivery, heard, outs = {}, {}, {}

local function live_addresses()
  local live = {}
  for _, name in ipairs(ls(link .. "/dev") or {}) do
    local text = read(link .. "/dev/" .. name .. "/address")
    text = text and tostring(text)
    if text and text:match("^%d+$") and tonumber(text) <= frame.max_address
      and exists(routing .. "/" .. text .. "/" .. label) then
      live[text] = true
    end
  end
  return live
end

local function take(routes, a, at)
  local id = identity(at)
  if id == nil then routes[a] = nil
  elseif routes[a] == nil or routes[a].id ~= id then routes[a] = { at = at, id = id } end
end

local function refresh(first)
  local live = live_addresses()
  for text in pairs(live) do
    local a = tonumber(text)
    take(delivery, a, routing .. "/" .. text .. "/" .. label)
    if label == "in" then take(heard, a, routing .. "/" .. text .. "/heard") end
    if route_out then
      local at = routing .. "/" .. text .. "/out"
      local id = identity(at) or 0
      local known = outs[text]
      if not known or known.id ~= id then
        if known and known.reader then known.reader:close() end
        -- Records written before the pump ran are not sent; those written to a route
        -- it has not noticed yet are.
        outs[text] = { id = id, reader = id ~= 0 and reader(at, first and "new" or "oldest") or nil }
      end
    end
  end
  for text, known in pairs(outs) do
    if not live[text] then
      if known.reader then known.reader:close() end
      outs[text] = nil
    end
  end
  for a in pairs(delivery) do
    if not live[tostring(a)] then delivery[a], heard[a] = nil, nil end
  end
end

local function deliver(f)
  local routes = f.destination == 0 and delivery or (label == "in" and heard or {})
  local route = routes[f.source]
  if f.destination ~= 0 and delivery[f.source] == nil then route = nil end
  if route == nil then
    count.unrouted = count.unrouted + 1
  elseif write(route.at, frame.pack_in(f.cmd, f.error, f.payload)) then
    local n = f.destination == 0 and "frames-in" or "heard"
    count[n] = count[n] + 1
  else
    count["rx-errors"] = count["rx-errors"] + 1
  end
end

local buffer = ""
local function route_inbound(expire) buffer = frame.each_frame(buffer, expire, deliver) end

local function send_outbound()
  local texts = {}
  for text in pairs(outs) do texts[#texts + 1] = text end
  table.sort(texts, function(a, b) return tonumber(a) < tonumber(b) end)
  for _, text in ipairs(texts) do
    local r = outs[text].reader
    for _ = 1, 64 do
      if not r then break end
      local record, lost = r:try_next()
      if not record then break end
      count["tx-dropped"] = count["tx-dropped"] + (lost or 0)
      local rec = frame.unpack_out(record)
      if not rec or #rec.payload > frame.max_payload then
        count["tx-errors"] = count["tx-errors"] + 1
      elseif write(output_pipe, frame.assemble(rec.cmd, tonumber(text), rec.payload)) then
        count["frames-out"] = count["frames-out"] + 1
      else
        count["tx-errors"] = count["tx-errors"] + 1
      end
    end
  end
end

-- Only a count that moved is written, so an idle link writes nothing.
local shown = {}
local mirrored = { ["frames-in"] = true, ["frames-out"] = true, ["unrouted"] = true }
local function publish()
  for _, n in ipairs(names) do
    if shown[n] ~= count[n] and put(status_dir .. "/" .. n, tostring(count[n])) then
      shown[n] = count[n]
      if label == "in" and mirrored[n] then put(routing .. "/" .. n, tostring(count[n])) end
    end
  end
end

refresh(true)
-- Every count is there, at zero, by the time the pump says it runs, as a compiled pump's are.
publish()
finish("running")

local function run()
  local last_data, quiet_before, published = now(), false, 0
  while true do
    local state = read(link .. "/state")
    if state == nil or state == "disconnected" or state == "failed" then return end
    refresh(false)
    local record, lost = input:next(0.05)
    if record then
      if (lost or 0) > 0 then
        count.dropped = count.dropped + lost
        buffer = ""
      end
      last_data, quiet_before = now(), false
      buffer = buffer .. record
      route_inbound(false)
    elseif lost == "cleared" then
      buffer = ""
    elseif lost ~= "timeout" then
      return
    else
      -- A partial frame that has waited two quiet passes and 250 ms is garbage.
      if buffer ~= "" and quiet_before and now() - last_data >= 0.25 then route_inbound(true) end
      quiet_before = true
    end
    if route_out then send_outbound() end
    if now() - published >= 0.1 then
      publish()
      published = now()
    end
  end
end

local ok, err = pcall(run)
publish()
input:close()
for _, known in pairs(outs) do
  if known.reader then known.reader:close() end
end
-- A cancelled task ends in order, like a stopped compiled pump.
if ok or err == "interrupted" or err == "killed" or tostring(err):find("interrupted", 1, true) then
  finish("stopped")
  return 0
end
finish("failed", tostring(err))
return 1
