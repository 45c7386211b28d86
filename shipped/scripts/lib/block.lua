-- A device block driven from a script: published through /dev/bin/mkstruct, fetched
-- with the command its descriptor names as dev.get, edited with dev.set, and queued
-- edit tickets settled. How a command reaches the instrument is the caller's:
-- transact(number, payload, seconds) answers the reply payload, or nil and why.
local live = use("/scripts/lib/live")

local M = {}

M.wait = 2

local function numbers(at)
  local about = meta(at)
  if not about then return nil, at .. ": no such block" end
  return { get = tonumber(about["dev.get"] or "0") or 0, set = tonumber(about["dev.set"] or "0") or 0,
    sends = tonumber(about["dev.sends"] or "0") or 0 }
end
M.numbers = numbers

-- Hangs the block at `at`; opts.commits (a stream address) and opts.queued make it
-- editable. Answers the block's address.
function M.publish(at, descriptor, opts)
  opts = opts or {}
  local words = { "/dev/bin/mkstruct", at, descriptor }
  if opts.commits then
    if not exists(opts.commits) then
      local made, why = mkstream(opts.commits, opts.capacity or 64)
      if not made then return nil, why end
    end
    words[#words + 1] = opts.commits
  end
  if opts.queued then words[#words + 1] = "--queued" end
  if opts.device then words[#words + 1] = "--device" end
  local made, why = live.quietly(words)
  if not made then return nil, why end
  return at
end

-- One reading: the dev.get command's reply becomes the block's record.
function M.fetch(at, transact)
  local n, why = numbers(at)
  if not n then return nil, why end
  if n.get == 0 then return nil, at .. ": the instrument has no command that reads this block" end
  local record, failed = transact(n.get, "", M.wait)
  if not record then return nil, failed end
  local ok, refused = write(at .. "/raw", record)
  if not ok then return nil, refused end
  return record
end

-- Sends a whole record with the dev.set command. A refusal answers nil, why, the
-- instrument's error code and what the code means, where the transact knows.
function M.send(at, transact, record)
  local n, why = numbers(at)
  if not n then return nil, why end
  if n.set == 0 then return nil, at .. ": the instrument has no command that writes this block" end
  local _, failed, code, meaning = transact(n.set, record, M.wait)
  if failed then return nil, failed, code, meaning end
  return true
end

-- A committed record of a queued block: its ticket and the record's bytes.
function M.ticket_of(entry)
  local ticket, record = tostring(entry):match("^(%d+)\n(.*)$")
  return ticket, record
end

-- Whether a queued record's ticket still waits to be settled.
function M.pending(at, entry)
  local ticket = M.ticket_of(entry)
  if not ticket then return true end
  return exec({ at .. "/bin/edit-pending", ticket }, true) == 0
end

-- Settles one queued edit: the record goes out with dev.set, a fresh dev.get confirms
-- it and the ticket is committed with that readback; a failure aborts the ticket.
function M.settle(at, transact, entry)
  local ticket, record = M.ticket_of(entry)
  if not ticket then return nil, at .. ": a queued record starts with its ticket" end
  -- The abort ends every ticket up to the last one issued; the reason is kept for them at
  -- <at>.refused as "<first>-<last>: why", before they end, so an editor that sees its
  -- ticket end finds it.
  local function abort(why, code, meaning)
    put(at .. ".refused", ticket .. "-" .. tostring(M.last_ticket(at) or ticket) .. ": " .. tostring(why))
    -- A refusal code goes to the block with its meaning, so a waiting writer can say it.
    local words = { at .. "/bin/abort-edits", ticket, tostring(why) }
    if math.tointeger(code) and code > 0 then words = { words[1], ticket, meaning or "", tostring(code) } end
    live.quietly(words)
    -- The block shows the instrument's own record again at once when it can be read.
    if numbers(at).get ~= 0 then
      local fetched, unread = M.fetch(at, transact)
      if not fetched and exists(at .. "/bin/reading-failed") then
        exec({ at .. "/bin/reading-failed", tostring(unread) }, true)
      end
    end
    return nil, why
  end
  -- The record was checked where it was edited; what sends it on may run below that level.
  local sent, why, code, meaning = as_edit(record, M.send, at, transact, record)
  if not sent then
    abort(why, code, meaning)
    return nil, why
  end
  -- Without a read command the instrument's acceptance is the only confirmation there is.
  local readback, failed = record, nil
  if numbers(at).get ~= 0 then readback, failed = transact(numbers(at).get, "", M.wait) end
  if not readback then return abort(failed) end
  return live.quietly({ at .. "/bin/commit", ticket, readback })
end

-- The ticket the last edit of a queued block got, or nil for a block without tickets.
function M.last_ticket(at)
  local about = meta(at)
  return about and tonumber(about["schema.edits-issued"] or "")
end

-- Waits up to `seconds` for a queued edit to be settled: answers true once the device
-- took it, or nil and the device's refusal, or nil and "waiting" while it is pending.
function M.await(at, ticket, seconds)
  local deadline = now() + seconds
  while true do
    local about = meta(at) or {}
    local finished = tonumber(about["schema.edits-finished"] or "") or 0
    if finished >= ticket then
      local from, to, why = tostring(read(at .. ".refused") or ""):match("^(%d+)-(%d+): (.*)$")
      if why and tonumber(from) <= ticket and ticket <= tonumber(to) then return nil, (why:gsub("%s+$", "")) end
      return true
    end
    local left = math.max(0, deadline - now())
    if left == 0 then return nil, "waiting" end
    local _, reason = sleep_until_change(at .. "/raw", math.min(left, 0.1))
    if reason == "interrupted" or reason == "killed" then return nil, reason end
  end
end

return M
