-- Cable addresses and opening a link from Lua, built from the same words as the
-- compiled layer: transports, their buses, endpoints, hand-typed targets and verbs,
-- links and their pipes.
local M = {}

local function one_component(word)
  word = tostring(word)
  return word ~= "" and word ~= "." and word ~= ".." and not word:find("/", 1, true)
end

local function name(word, what)
  if not one_component(word) then error(what .. " is one name, such as " .. (what == "a transport" and "net" or "0"), 3) end
  return tostring(word)
end

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

function M.transport(transport) return "/transports/" .. name(transport, "a transport") end
function M.bus(transport) return M.transport(transport) .. "/bus" end
function M.endpoint(transport, endpoint) return M.bus(transport) .. "/" .. name(endpoint, "an endpoint") end
function M.manual(transport) return M.transport(transport) .. "/manual" end
function M.verb(transport, verb) return M.transport(transport) .. "/bin/" .. name(verb, "a verb") end

-- A link's directory from its id (or its address, which is kept): /conn first,
-- then the service sockets.
function M.link(id)
  id = tostring(id)
  if id:sub(1, 1) == "/" then return id end
  name(id, "a link id")
  local service = "/conn/services/live/" .. id
  if not exists("/conn/live/" .. id) and exists(service) then return service end
  return "/conn/live/" .. id
end

function M.input(link, k) return M.link(link) .. "/in/" .. tostring(k or 0) end
function M.output(link, k) return M.link(link) .. "/out/" .. tostring(k or 0) end
function M.state(link)
  local text = read(M.link(link) .. "/state")
  return text and trim(text)
end

-- Runs the verb with the words and answers the address it answered.
local function opened(words)
  local status, text, report = exec(words, true)
  if status ~= 0 then
    -- What the verb printed says more than its status: an argument it refused.
    local why = trim(tostring(text or ""):gsub("\27%[[%d;]*m", ""))
    if why == "" then why = report and report.error or "" end
    if why == "" then why = words[1] .. " did not open a link" end
    return nil, why
  end
  local at = report and report.address
  if at == nil then at = trim(text or ""):match("([^\n]*)$") end
  if at == nil or at == "" then return nil, words[1] .. " answered no link" end
  return at
end

-- Opens a link by running the transport's open verb with the words given
-- (open("net", "10.0.0.5", 4004), open("listen", 4004, "--service")); answers the
-- link's address.
function M.open(transport, ...)
  local words = { M.verb(transport, "open") }
  for _, w in ipairs({ ... }) do words[#words + 1] = tostring(w) end
  return opened(words)
end

-- Opens a link from a connection string or an endpoint's address.
function M.open_conn(target, from)
  local words = { "/conn/bin/open", tostring(target) }
  if from ~= nil and from ~= "" then words[#words + 1] = "--from=" .. tostring(from) end
  return opened(words)
end

function M.close(link)
  local status, text, report = exec({ M.link(link) .. "/bin/close" }, true)
  if status ~= 0 then return nil, (report and report.error) or trim(text or "") end
  return true
end

return M
