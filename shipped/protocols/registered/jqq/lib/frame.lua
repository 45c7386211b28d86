-- The JQQ wire frame in script form, byte for byte the compiled codec's:
-- "BRNO", cmd (u16), lendata (payload + 1, u16), status (u16: destination in bits
-- 0-6, source in bits 7-13, bit 15 no payload check), error (u8), XOR of the eleven
-- bytes before, payload, XOR of the payload. Little-endian throughout.
local M = {}

M.magic = "BRNO"
M.max_payload = 65534
M.max_address = 127
M.no_check = 0x8000
M.reply_offset = 1000
M.unknown_command = 12290

local byte, find, pack, unpack, sub = string.byte, string.find, string.pack, string.unpack, string.sub

-- The XOR of the bytes from i to j of s (the whole string without them).
local function xor(s, i, j)
  i, j = i or 1, j or #s
  local x = 0
  -- Eight bytes to an integer, eight integers a call, folded to one byte at the end:
  -- XOR does not care how the bytes are grouped, and this makes no table per call.
  while i + 63 <= j do
    local a, b, c, d, e, f, g, h = unpack("<i8i8i8i8i8i8i8i8", s, i)
    x = x ~ a ~ b ~ c ~ d ~ e ~ f ~ g ~ h
    i = i + 64
  end
  while i + 7 <= j do
    x = x ~ unpack("<i8", s, i)
    i = i + 8
  end
  x = x ~ (x >> 32)
  x = x ~ (x >> 16)
  x = (x ~ (x >> 8)) & 0xFF
  while i <= j do
    x = x ~ byte(s, i)
    i = i + 1
  end
  return x
end
M.xor = xor

function M.source_of(status) return (status >> 7) & 0x7F end
function M.destination_of(status) return status & 0x7F end

local function whole(value, low, high)
  return math.type(value) == "integer" and value >= low and value <= high
end

-- A frame as the bytes go on the wire. Raises at a payload above 65534 bytes.
function M.assemble_frame(cmd, status, payload, err)
  payload = payload or ""
  if #payload > M.max_payload then error("JQQ payload exceeds 65534 bytes; split it into smaller commands", 0) end
  if not whole(cmd, 0, 0xFFFF) then error("a JQQ command is a whole number between 0 and 65535", 0) end
  if not whole(status, 0, 0xFFFF) then error("a JQQ status word is a whole number between 0 and 65535", 0) end
  err = err or 0
  if not whole(err, 0, 0xFF) then error("a JQQ error byte is a whole number between 0 and 255", 0) end
  local header = pack("<c4I2I2I2B", M.magic, cmd, #payload + 1, status, err)
  return header .. string.char(xor(header)) .. payload .. string.char(xor(payload))
end

-- From the host (address 0) to destination.
function M.assemble(cmd, destination, payload)
  if not whole(destination, 0, M.max_address) then error("JQQ source and destination must be between 0 and 127", 0) end
  return M.assemble_frame(cmd, destination, payload, 0)
end

-- The first whole frame in buffer that passes its checks. Answers the frame (a table
-- of cmd, status, error, payload, source, destination) or nil, then end (just past
-- the frame, 0 when none) and keep_from (1-based: every byte before it is garbage).
-- With expire_partial an incomplete frame counts as garbage.
function M.next_frame(buffer, expire_partial)
  local n = #buffer
  local from = 1
  while true do
    local p = find(buffer, "B", from, true)
    -- A magic needs four bytes; "BRN" at the end may still become one.
    while p and p <= n - 3 and sub(buffer, p, p + 3) ~= M.magic do p = find(buffer, "B", p + 1, true) end
    if not p or p > n - 3 then return nil, 0, math.max(n, 3) - 2 end
    if n - p + 1 < 12 then return nil, 0, p end
    local cmd, lendata, status, err, hdr = unpack("<I2I2I2BB", buffer, p + 4)
    local damaged = hdr ~= xor(buffer, p, p + 10) or lendata == 0
    if not damaged and n - p + 1 < 12 + lendata then
      if not expire_partial then return nil, 0, p end
      damaged = true
    end
    if not damaged then
      local first, last = p + 12, p + 10 + lendata
      if status & M.no_check ~= 0 or xor(buffer, first, last) == byte(buffer, last + 1) then
        local frame = {
          cmd = cmd, status = status, error = err, payload = sub(buffer, first, last),
          source = (status >> 7) & 0x7F, destination = status & 0x7F,
        }
        return frame, p + 11 + lendata, 1
      end
    end
    from = p + 1
  end
end

-- Hands each whole frame at the front of buffer to each(frame) and answers the bytes
-- kept for later (what may still begin a frame). When each answers true the walk
-- stops there and that frame is answered second.
function M.each_frame(buffer, expire_partial, each)
  while true do
    local f, stop_at, keep = M.next_frame(buffer, expire_partial)
    if not f then return sub(buffer, keep) end
    buffer = sub(buffer, stop_at + 1)
    if each(f) then return buffer, f end
  end
end

-- Cut at the first NUL byte, for the NUL-padded text fields of identity replies.
function M.trim_nul(s)
  local at = find(s, "\0", 1, true)
  if at then return sub(s, 1, at - 1) end
  return s
end

-- The records of a link's routing pipes: inbound cmd (u16), error, payload;
-- outbound cmd (u16), payload.
function M.pack_in(cmd, err, payload) return pack("<I2B", cmd, err or 0) .. (payload or "") end
function M.pack_out(cmd, payload) return pack("<I2", cmd) .. (payload or "") end
function M.unpack_in(record)
  if #record < 3 then return nil end
  local cmd, err = unpack("<I2B", record)
  return { cmd = cmd, error = err, payload = sub(record, 4) }
end
function M.unpack_out(record)
  if #record < 2 then return nil end
  return { cmd = unpack("<I2", record), payload = sub(record, 3) }
end

-- One request and its answer on a link's raw pipes. input is a reader on the
-- link's input opened before the call (so nothing sent back is missed); the frame
-- goes to output. The answer is the first frame from address (any address when it
-- is 0, the direct-link wildcard) whose command is cmd + 1000 or the unknown-command
-- reply; other traffic is skipped. seconds bounds the wait; stop(), when given, is
-- asked between reads and gives up. Answers the frame, or nil and why: "no answer",
-- "interrupted", or the reader's or writer's text.
function M.roundtrip(output, input, cmd, address, payload, seconds, stop)
  local ok, why = write(output, M.assemble(cmd, address, payload))
  if not ok then return nil, why end
  local deadline = now() + (seconds or 1)
  local buffer = ""
  while true do
    if stop and stop() then return nil, "interrupted" end
    local left = deadline - now()
    if left <= 0 then return nil, "no answer" end
    local record, err = input:next(math.min(left, 0.1))
    if record then
      local answer
      buffer, answer = M.each_frame(buffer .. record, false, function(f)
        return (address == 0 or f.source == address) and (f.cmd == cmd + M.reply_offset or f.cmd == M.unknown_command)
      end)
      if answer then return answer end
    elseif err ~= "timeout" then
      return nil, err
    end
  end
end

return M
