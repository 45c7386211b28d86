-- The discovery conversation shared by discover-net, setnet and disco-answer: a
-- multicast link on the discovery group that is up, a request framed onto it, and
-- every answer taken apart. Discovery has no authentication: whoever hears the group
-- may answer, and whoever may send to it may ask.
local frame = use("/protocols/registered/jqq/lib/frame")
local disco = use("/protocols/registered/jqq/lib/disco")
local connected = use("/protocols/registered/jqq/lib/data-socket").connected

local M = { group = disco.group, port = disco.port, disco = disco }

local function conn_text(link)
  local text = read(link .. "/conn")
  return text and tostring(text) or ""
end

-- A multicast link that is up: the connection named, else one already open on the
-- discovery group (unless own: one that nobody else closes), else a new one, joined on
-- this machine alone when loopback. Answers its address and whether it was opened here.
function M.link(word, own, loopback)
  if word then
    local at = word:sub(1, 1) == "/" and word or ("/conn/live/" .. word)
    if read(at .. "/state") == nil then return nil, at .. ": no such link — /conn/bin/list shows what is open" end
    if not conn_text(at):match("^MCST/") then return nil, at .. ": not a multicast link" end
    if not connected(at, 5) then return nil, at .. ": the link is " .. tostring(read(at .. "/state")) end
    return at, false
  end
  local wanted = "MCST/" .. M.group .. "/" .. M.port .. "/"
  for _, catalog in ipairs(own and {} or { "/conn/live", "/conn/services/live" }) do
    for _, name in ipairs(ls(catalog) or {}) do
      local at = catalog .. "/" .. name
      if conn_text(at):sub(1, #wanted) == wanted and read(at .. "/state") == "connected" then return at, false end
    end
  end
  local words = { "/transports/net/bin/open-multicast", M.group, tostring(M.port) }
  if loopback then words[#words + 1] = "--loopback" end
  local _, _, ran = exec(words, true)
  if not ran or not ran.address then return nil, ran and ran.error or "the discovery group could not be joined" end
  if not connected(ran.address, 5) then
    return nil, ran.address .. ": the link is " .. tostring(read(ran.address .. "/state"))
  end
  return ran.address, true
end

function M.close(link) exec({ link .. "/bin/close" }, true) end

-- Sends the command to the group and gathers the answers heard within seconds: a list
-- of the answers' parts. A request with a uid is answered by that device alone, so
-- with first the first answer ends the wait.
function M.ask(link, name, values, seconds, first)
  local c = disco.by_name[name]
  local payload, why = disco.request(name, values)
  if not payload then return nil, why end
  local input, err = reader(link .. "/in/0", "new")
  if not input then return nil, err end
  local ok, written = write(link .. "/out/0", frame.assemble(c.number, 0, payload))
  if not ok then
    input:close()
    return nil, written
  end
  local answers, buffer = {}, ""
  local deadline = now() + seconds
  while true do
    local left = deadline - now()
    if left <= 0 then break end
    local record, lost = input:next(math.min(left, 0.1))
    if record then
      local enough
      buffer, enough = frame.each_frame(buffer .. record, false, function(f)
        local parts = f.cmd == c.number + frame.reply_offset and f.error == 0 and disco.read_reply(name, f.payload)
        if parts then answers[#answers + 1] = parts end
        return parts and first
      end)
      if enough then
        input:close()
        return answers
      end
    elseif lost == "interrupted" or lost == "killed" then
      input:close()
      return nil, "interrupted"
    elseif lost ~= "timeout" and lost ~= "cleared" then
      break
    end
  end
  input:close()
  return answers
end

-- An answer as an endpoint of the network transport, named after its uid. What an
-- answer says is untrusted: the name keeps only plain characters, and the endpoint
-- holds an address and a port, never a connection string.
function M.publish(answer)
  local uid = tostring(answer.uid):gsub("[^%w%-_]", "")
  if uid == "" then return nil, "an answer without a usable uid is not published" end
  local at = "/transports/net/bus/jqq-" .. uid
  if not exists(at) then
    local made, why = mkdir(at)
    if not made then return nil, why end
  end
  local port = tostring(answer.ports):match("%d+") or ""
  for name, value in pairs({
    ip = M.ip_text(answer.ip), port = port, protocol = "jqq", uid = uid, serial = answer.serial,
    name = answer.name, mac = M.mac_text(answer.mac), ports = answer.ports,
  }) do
    local ok, why = put(at .. "/" .. name, value)
    if not ok then return nil, why end
  end
  return at
end

-- Addresses travel as their four bytes in the order they are written.
function M.ip_text(n)
  return string.format("%d.%d.%d.%d", n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, (n >> 24) & 0xFF)
end

function M.ip_number(text)
  local a, b, c, d = tostring(text):match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
  if not a then return nil end
  local parts = { tonumber(a), tonumber(b), tonumber(c), tonumber(d) }
  for _, p in ipairs(parts) do
    if p > 255 then return nil end
  end
  return parts[1] | parts[2] << 8 | parts[3] << 16 | parts[4] << 24
end

function M.mac_text(bytes)
  return (bytes:gsub(".", function(ch) return string.format("%02x:", ch:byte()) end):gsub(":$", ""))
end

function M.mac_bytes(text)
  local bytes = {}
  for pair in tostring(text):gmatch("%x%x") do bytes[#bytes + 1] = string.char(tonumber(pair, 16)) end
  if #bytes ~= 6 then return nil end
  return table.concat(bytes)
end

return M
