-- Taking a protocol instance on a pair of pipes: make (or find) the
-- instance through the kind's channel verb, lock it, and read the input.
local M = {}

M.default_wait = 5

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

local function identity(at)
  local m = meta(at)
  return m and m.id
end

local function one_component(word)
  return type(word) == "string" and word ~= "" and word ~= "." and word ~= ".." and not word:find("/", 1, true)
end

-- deadline is a moment on the now() clock. Answers the lock guard, a reader
-- of the input positioned at new records, and the output's identity.
function M.acquire(kind, output, input, deadline)
  if not one_component(kind) then return nil, "a protocol kind is one name, such as modbus" end
  deadline = deadline or (now() + M.default_wait)
  output, input = tostring(node(tostring(output))), tostring(node(tostring(input)))
  local out_id = identity(output)
  if not out_id then return nil, "the protocol output is unavailable" end
  local in_id = identity(input)
  if not in_id then return nil, "the protocol input is unavailable" end

  local channel = "/protocols/registered/" .. kind .. "/bin/channel"
  local status, text, report = exec({ channel, output, input }, true)
  if status ~= 0 then
    local why = report and report.error or (status == nil and text) or nil
    if why == nil or why == "" then why = "the protocol instance could not be created" end
    return nil, why
  end
  local instance = report and report.address
  if instance == nil then instance = trim(text or ""):match("([^\n]*)$") end
  if instance == nil or instance == "" then return nil, "the protocol instance could not be created" end

  local left = deadline - now()
  if left <= 0 then return nil, "timeout waiting for the protocol instance" end
  local guard, why = instance_lock(instance, math.min(left, 3600))
  if not guard then
    if why == "timeout waiting for the instance" then why = "timeout waiting for the protocol instance" end
    return nil, why
  end
  if identity(output) ~= out_id or identity(input) ~= in_id then
    guard:close()
    return nil, "the input or output was replaced while acquiring the protocol instance"
  end
  local r, err = reader(input, "new")
  if not r then
    guard:close()
    return nil, err
  end
  return guard, r, out_id
end

return M
