-- Modbus RTU over a link's byte pipes: request frames, the reply search and one
-- request/reply exchange under the protocol channel of the link's pipes.
--
-- A failed exchange answers nil, a reason and its category:
--   "argument"   the request itself is wrong (unit, address, count, value, budget)
--   "channel"    the link's pipes could not be taken
--   "link"       the request could not be sent, or the input ended
--   "timeout"    no reply within the budget (over TCP, with the hint that the peer may
--                speak Modbus TCP)
--   "exception"  the unit refused with an exception (its code is the fourth result)
--   "reply"      a reply came back that does not say what was asked (an echo that differs)
local M = {}

local protocol = use("/scripts/lib/protocol")
local comm = use("/scripts/lib/comm")

M.default_budget = 0.5
M.max_budget = 60
M.max_read = 125
M.max_write = 123

M.read_holding = 0x03
M.write_one = 0x06
M.write_many = 0x10

M.exceptions = {
  [1] = "illegal function",
  [2] = "illegal data address",
  [3] = "illegal data value",
  [4] = "slave device failure",
  [5] = "acknowledge",
  [6] = "slave device busy",
  [8] = "memory parity error",
  [10] = "gateway path unavailable",
  [11] = "gateway target device failed to respond",
}

function M.exception_text(code)
  return (M.exceptions[code] or "unknown exception") .. " (exception " .. tostring(code) .. ")"
end

-- Decimal or 0x-hexadecimal words, as register addresses are written in manuals.
function M.number(word)
  word = tostring(word or "")
  local digits = word:match("^0[xX](%x+)$")
  if digits then return tonumber(digits, 16) end
  if word:find("^%d+$") then return tonumber(word, 10) end
  return nil
end

local function integer_in(value, low, high)
  return math.type(value) == "integer" and value >= low and value <= high
end

-- Register words go high byte first.
function M.u16(value) return string.char(value >> 8 & 0xff, value & 0xff) end
function M.get_u16(bytes, at) return bytes:byte(at) << 8 | bytes:byte(at + 1) end
local u16, get_u16 = M.u16, M.get_u16

-- The frame's CRC goes low byte first, unlike every other word in it.
function M.frame(unit, pdu)
  local body = string.char(unit) .. pdu
  local crc = crc16(body)
  return body .. string.char(crc & 0xff, crc >> 8)
end

local function check_unit(unit)
  if not integer_in(unit, 1, 247) then return nil, "a unit is 1 to 247, not " .. tostring(unit) end
  return true
end

local function check_span(address, count, most)
  if not integer_in(address, 0, 0xffff) then return nil, "a register address is 0 to 65535 (0xffff), not " .. tostring(address) end
  if not integer_in(count, 1, most) then return nil, "a request covers 1 to " .. most .. " registers, not " .. tostring(count) end
  if address + count > 0x10000 then return nil, "registers end at 65535: " .. count .. " from " .. address .. " run past it" end
  return true
end

-- PDU builders: each answers the PDU and what its reply must look like.
function M.read_request(unit, address, count)
  local ok, why = check_unit(unit)
  if ok then ok, why = check_span(address, count, M.max_read) end
  if not ok then return nil, why end
  return string.char(M.read_holding) .. u16(address) .. u16(count), { fn = M.read_holding, count = count }
end

function M.write_request(unit, address, values)
  local ok, why = check_unit(unit)
  if ok and type(values) ~= "table" then ok, why = nil, "write takes a list of register values" end
  if ok then ok, why = check_span(address, #values, M.max_write) end
  if not ok then return nil, why end
  for _, v in ipairs(values) do
    if not integer_in(v, 0, 0xffff) then return nil, "a register holds 0 to 65535 (0xffff), not " .. tostring(v) end
  end
  if #values == 1 then
    local pdu = string.char(M.write_one) .. u16(address) .. u16(values[1])
    return pdu, { fn = M.write_one, echo = pdu }
  end
  local data = {}
  for i, v in ipairs(values) do data[i] = u16(v) end
  local pdu = string.char(M.write_many) .. u16(address) .. u16(#values) .. string.char(2 * #values) .. table.concat(data)
  return pdu, { fn = M.write_many, echo = pdu:sub(1, 5) }
end

-- How long the reply frame starting at i is: a number, false when it cannot be
-- one, nil when more bytes are needed to tell.
local function reply_length(buffer, i, expect)
  local fn = buffer:byte(i + 1)
  if fn == nil then return nil end
  if fn == expect.fn | 0x80 then return 5 end
  if fn ~= expect.fn then return false end
  if fn ~= M.read_holding then return 8 end
  local n = buffer:byte(i + 2)
  if n == nil then return nil end
  if n ~= 2 * expect.count then return false end
  return 5 + n
end

-- Looks through the bytes for the reply of the unit: the unit's address, the
-- function (or its exception) and a right CRC. Bytes before it are line noise or
-- another unit's talk. Answers the reply's PDU and the index after it, or nil.
function M.find_reply(buffer, unit, expect)
  local from = 1
  while true do
    local i = buffer:find(string.char(unit), from, true)
    if i == nil then return nil end
    local length = reply_length(buffer, i, expect)
    if length and i + length - 1 <= #buffer then
      local body = buffer:sub(i, i + length - 3)
      local crc = buffer:byte(i + length - 2) | buffer:byte(i + length - 1) << 8
      if crc16(body) == crc then return body:sub(2), i + length end
    end
    from = i + 1
  end
end

local function stopped(reason)
  if reason == "interrupted" or reason == "killed" then error(reason, 0) end
end

-- A link as the commands take it: a name under /conn/live or an absolute address.
function M.link(word)
  local ok, at = pcall(comm.link, word or "")
  if not ok or word == nil or word == "" then return nil, "a link is <n> or /conn/live/<n>" end
  if not exists(at .. "/out/0") or not exists(at .. "/in/0") then
    return nil, at .. ": no such link — /conn/bin/list shows what is open"
  end
  return at
end

-- A unit word: decimal or hexadecimal, 1 to 247.
function M.unit(word)
  local unit = M.number(word)
  local ok, why = check_unit(unit or word)
  if not ok then return nil, why end
  return unit
end

-- The first words of the commands: the link, the unit and, when given, the address.
-- Answers them, or nil and what is wrong with the words.
function M.target(link_word, unit_word, address_word)
  local link, why = M.link(link_word)
  if not link then return nil, why end
  local unit
  unit, why = M.unit(unit_word)
  if not unit then return nil, why end
  if address_word == nil then return link, unit end
  local address = M.number(address_word)
  if address == nil then return nil, address_word .. ": an address is a number, such as 16 or 0x0010" end
  return link, unit, address
end

-- The link's first pipes, or the pipes given as opts.output and opts.input.
local function pipes(link, opts)
  local output = opts.output or (tostring(link) .. "/out/0")
  local input = opts.input or (tostring(link) .. "/in/0")
  return output, input
end

-- An MBAP header (Modbus TCP) in front of a reply: protocol id 0 and a length that
-- counts exactly the bytes after it.
function M.looks_like_mbap(bytes)
  if #bytes < 8 then return false end
  local protocol_id = bytes:byte(3) * 256 + bytes:byte(4)
  local length = bytes:byte(5) * 256 + bytes:byte(6)
  return protocol_id == 0 and length >= 2 and length == #bytes - 6
end

M.tcp_framing = "this looks like Modbus TCP; this console speaks Modbus RTU (also over TCP)"
-- A Modbus TCP server reads an RTU frame as a header it cannot use and mostly says nothing.
M.tcp_silence = "the peer may be a Modbus TCP server, which this console does not speak (it speaks Modbus RTU, "
  .. "also over TCP)"

-- Whether the link is a TCP connection, where a silent peer may speak the other framing.
local function over_tcp(link)
  local about = meta(tostring(link))
  return about ~= nil and about["link.kind"] == "net"
end

-- "<link>: the connection was lost — <cause>; `connect last` opens it again" once the
-- link has ended, else nil.
function M.lost(link)
  local at = tostring(link)
  local again = "; `connect last` opens it again"
  if not exists(at .. "/state") then return at .. ": the connection was lost — the link was closed" .. again end
  local state = tostring(read(at .. "/state") or ""):gsub("%s+$", "")
  if state ~= "disconnected" and state ~= "failed" then return nil end
  local cause = tostring(read(at .. "/error") or ""):gsub("%s+$", "")
  if cause == "" then cause = state == "failed" and "the link failed" or "the peer closed the connection" end
  return at .. ": the connection was lost — " .. cause .. again
end

-- One request and its reply. opts: budget (seconds), output, input. Answers the
-- reply's PDU, or nil, a reason and its category.
function M.exchange(link, unit, pdu, expect, opts)
  opts = opts or {}
  local budget = opts.budget or M.default_budget
  if type(budget) ~= "number" or not (budget > 0 and budget <= M.max_budget) then
    return nil, "a reply budget is seconds, above 0 and at most " .. M.max_budget, "argument"
  end
  local deadline = now() + budget
  local output, input = pipes(link, opts)
  local guard, r, out_id = protocol.acquire("modbus", output, input, deadline)
  if not guard then return nil, r, "channel" end
  local lock <close> = guard
  local replies <close> = r
  local sent, why = write_identity(output, out_id, M.frame(unit, pdu))
  if not sent then return nil, M.lost(link) or why, "link" end
  local buffer = ""
  while true do
    local left = deadline - now()
    if left <= 0 then break end
    local bytes, reason = replies:next(left)
    if bytes ~= nil then
      buffer = buffer .. bytes
      local reply = M.find_reply(buffer, unit, expect)
      if reply then
        local fn = reply:byte(1)
        if fn == expect.fn | 0x80 then
          local code = reply:byte(2)
          return nil, "unit " .. unit .. ": " .. M.exception_text(code), "exception", code
        end
        return reply
      end
      if M.looks_like_mbap(buffer) then return nil, "unit " .. unit .. ": " .. M.tcp_framing, "framing" end
    else
      stopped(reason)
      if reason == "gone" or reason == "finished" then
        -- The link says why it ended, when it is a link that ended.
        local cause = tostring(read(tostring(link) .. "/error") or ""):gsub("%s+$", "")
        if cause == "" then cause = "its input ended before unit " .. unit .. " answered" end
        return nil, tostring(link) .. ": the connection was lost — " .. cause .. "; `connect last` opens it again", "link"
      end
      if reason ~= "timeout" and reason ~= "cleared" then return nil, tostring(reason), "link" end
    end
  end
  local silent = "no reply from unit " .. unit .. " within " .. budget .. " s"
  if over_tcp(link) then silent = silent .. "; " .. M.tcp_silence end
  return nil, silent, "timeout"
end

-- Holding registers address .. address+count-1 as a list of numbers.
function M.read(link, unit, address, count, opts)
  local pdu, expect = M.read_request(unit, address, count or 1)
  if not pdu then return nil, expect, "argument" end
  local reply, why, category, code = M.exchange(link, unit, pdu, expect, opts)
  if not reply then return nil, why, category, code end
  local values = {}
  for i = 1, expect.count do values[i] = get_u16(reply, 2 * i + 1) end
  return values
end

-- One value goes with 0x06, several with 0x10. The echo must be the request's:
-- a unit that clamped or moved a value says so here.
function M.write(link, unit, address, values, opts)
  local pdu, expect = M.write_request(unit, address, values)
  if not pdu then return nil, expect, "argument" end
  local reply, why, category, code = M.exchange(link, unit, pdu, expect, opts)
  if not reply then return nil, why, category, code end
  if reply ~= expect.echo then
    if expect.fn == M.write_one then
      return nil, string.format("unit %d kept %d at %d, not the %d written", unit, get_u16(reply, 4),
        get_u16(reply, 2), values[1]), "reply"
    end
    return nil, string.format("unit %d confirmed %d registers from %d, not %d from %d", unit, get_u16(reply, 4),
      get_u16(reply, 2), #values, address), "reply"
  end
  return true
end

return M
