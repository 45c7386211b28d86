-- Instrument simulators, published as verbs of their protocol and made
-- into /sim kinds so that instances of them can be created and run.
local M = {}

local function one_component(word)
  return type(word) == "string" and word ~= "" and word ~= "." and word ~= ".." and not word:find("/", 1, true)
end

local function tree()
  return assert(use("/scripts/lib/tree"))
end

-- entry: protocol, name (single path components) and source (the address of
-- the simulator's Lua text); connect_first, what to do before connecting when no
-- probe finds the device. Answers the kind's registration address.
function M.register(entry)
  if type(entry) ~= "table" then error("register needs a table with protocol, name and source", 2) end
  local protocol, name = entry.protocol, entry.name
  if not one_component(protocol) or not one_component(name) then
    return nil, "a simulator's protocol and name are single path components"
  end
  local body, why = read(tostring(entry.source))
  if body == nil then return nil, why end
  local dir = "/protocols/registered/" .. protocol .. "/sims"
  local ok, err = tree().mkdirp(dir)
  if not ok then return nil, err end
  local verb = dir .. "/" .. name
  if exists(verb) then
    ok, err = rm(verb)
    if not ok then return nil, err end
  end
  ok, err = mkverb(verb, body, "[port] [unit] — simulate " .. name)
  if not ok then return nil, err end
  local kind_name = protocol .. "-" .. name
  local status, text, report = exec({ "/bin/script-factory", "/sim", kind_name, verb }, true)
  if status ~= 0 then
    return nil, (report and report.error) or text or "the simulator kind could not be registered"
  end
  local reg = (report and report.address) or ("/sim/registered/" .. kind_name)
  ok, err = put(reg .. "/simulator", name)
  if ok then ok, err = put(reg .. "/protocol", protocol) end
  if ok and entry.connect_first then ok, err = put(reg .. "/connect-first", tostring(entry.connect_first)) end
  if not ok then return nil, err end
  return reg
end

-- Runs a script in a task role of an instance, or in the background when
-- there is no instance. Answers where the run can be watched.
function M.run(instance, role, script, args)
  local words
  if instance ~= nil and instance ~= "" then
    words = { tostring(instance) .. "/bin/run", tostring(role), tostring(script) }
  else
    words = { "/bin/run", "--bg", tostring(script) }
  end
  for _, a in ipairs(args or {}) do words[#words + 1] = tostring(a) end
  local status, text, report = exec(words, true)
  if status ~= 0 then
    return nil, (report and report.error) or text or "the simulator did not start"
  end
  local at = report and report.address
  if at == nil then at = (text or ""):match("([^\n]*)\n*$") end
  return at
end

local function close_listeners(listeners)
  for _, link in ipairs(listeners) do
    local closer = tostring(link) .. "/bin/close"
    if exists(closer) then exec(closer) end
  end
end

-- Waits for every listener link to be connected, then publishes ready = 1
-- at at (the instance when at is not given).
function M.ready(instance, at, listeners)
  at = at or instance
  listeners = listeners or {}
  for _, link in ipairs(listeners) do
    -- An interruption is raised by the wait and ends the script as it should.
    if not tree().until_value(tostring(link) .. "/state", "connected", 3) then
      close_listeners(listeners)
      return nil, "simulator listener did not open"
    end
  end
  local ok, why = put(tostring(at) .. "/ready", "1")
  if not ok then return nil, why end
  return true
end

return M
