-- A small in-memory namespace with the console functions the shipped files
-- call, enough to run them under the plain interpreter. Nodes are kept by
-- absolute address; listing order is name order.
local H = require("harness")
local F = {}

local function normalise(p)
  local parts = {}
  for seg in p:gmatch("[^/]+") do
    if seg == ".." then parts[#parts] = nil elseif seg ~= "." then parts[#parts + 1] = seg end
  end
  return "/" .. table.concat(parts, "/")
end

local function parent_of(p)
  local q = p:match("^(.*)/[^/]*$")
  return (q == nil or q == "") and "/" or q
end

function F.new()
  local ns = { nodes = {}, ids = 1, out = {}, drawn = {}, asked = {}, chosen = {}, execs = {}, logged = {},
    answers = {}, verbs = {}, can_ask = false, mode = "cli", style = "cursor", modules = {} }
  local nodes = ns.nodes
  local env = setmetatable({}, { __index = _G })
  ns.env = env

  local function add(p, n)
    ns.ids = ns.ids + 1
    n.id = tostring(ns.ids)
    n.meta = n.meta or {}
    nodes[p] = n
    return true
  end
  function ns.dir(p, meta) return add(normalise(p), { kind = "directory", meta = meta }) end
  function ns.value(p, v, meta) return add(normalise(p), { kind = "value", value = tostring(v), meta = meta }) end
  function ns.verb(p, f) ns.verbs[p] = f; return add(p, { kind = "value", value = "-- verb", verb = true }) end
  ns.dir("/")

  local function children(p)
    local names = {}
    local prefix = p == "/" and "/" or p .. "/"
    for at in pairs(nodes) do
      if at ~= p and at:sub(1, #prefix) == prefix and not at:sub(#prefix + 1):find("/") then
        names[#names + 1] = at:sub(#prefix + 1)
      end
    end
    table.sort(names)
    return names
  end
  local function join(p, name) return (p == "/" and "" or p) .. "/" .. name end
  local function copy_meta(n)
    local t = {}
    for k, v in pairs(n.meta) do t[k] = v end
    t.id = n.id
    return t
  end

  env.node = function(p)
    local at = p:sub(1, 1) == "/" and normalise(p) or normalise("/work/" .. p)
    return setmetatable({}, { __tostring = function() return at end })
  end
  local function abs(p) return tostring(type(p) == "table" and p or env.node(tostring(p))) end
  env.exists = function(p) return nodes[abs(p)] ~= nil end
  env.kind = function(p) local n = nodes[abs(p)]; return n and n.kind end
  env.meta = function(p, t)
    local at = abs(p)
    local n = nodes[at]
    if not n then return nil, at .. ": no such node" end
    if t then n.meta = t; return true end
    return copy_meta(n)
  end
  env.ls = function(p)
    local at = abs(p)
    if not nodes[at] then return nil, at .. ": no such node" end
    return children(at)
  end
  env.fields = function(p)
    local at = abs(p)
    if not nodes[at] then return nil, at .. ": no such node" end
    local list = {}
    for _, name in ipairs(children(at)) do
      local c = nodes[join(at, name)]
      local t = copy_meta(c)
      t.name, t.at, t.kind = name, join(at, name), c.kind
      if c.kind == "value" then t.value = c.value end
      list[#list + 1] = t
    end
    return list
  end
  env.read = function(p)
    local at = abs(p)
    local n = nodes[at]
    if not n then return nil, at .. ": no such node" end
    if n.kind ~= "value" then return nil, at .. ": a directory has no value" end
    return n.value
  end
  env.write = function(p, v)
    local at = abs(p)
    local n = nodes[at]
    if n and n.meta.readonly then return nil, at .. " is read-only" end
    if n and n.refuse then return nil, n.refuse end
    if n then n.value = tostring(v); return true end
    if not nodes[parent_of(at)] then return nil, parent_of(at) .. ": no such node" end
    return ns.value(at, v)
  end
  local function make(p, n)
    local at = abs(p)
    if nodes[at] then return nil, at .. ": exists" end
    local parent = nodes[parent_of(at)]
    if not parent then return nil, parent_of(at) .. ": no such node" end
    if parent.kind ~= "directory" then return nil, parent_of(at) .. ": not a directory" end
    if parent.no_create then return nil, "you may not create in " .. parent_of(at) end
    return add(at, n)
  end
  env.mkdir = function(p) return make(p, { kind = "directory" }) end
  env.mkvalue = function(p, text) return make(p, { kind = "value", value = text and tostring(text) or "" }) end
  env.publish = function(p, v, meta)
    if nodes[abs(p)] then return env.write(p, v) end
    return make(p, { kind = "value", value = tostring(v), meta = type(meta) == "table" and meta or {} })
  end
  env.put = function(p, v) return env.publish(p, v) end
  env.rm = function(p, recursive, id)
    local at = abs(p)
    local n = nodes[at]
    if not n then return nil, at .. ": no such node" end
    if id and n.id ~= id then return nil, at .. ": replaced since it was looked at" end
    if #children(at) > 0 and not recursive then return nil, at .. ": not empty" end
    local prefix = at .. "/"
    for k in pairs(nodes) do if k == at or k:sub(1, #prefix) == prefix then nodes[k] = nil end end
    return true
  end
  env.owner = function() return nil, "this script is not running as a task — `run --bg` gives it an owner" end
  env.session = function() return "/tty/test" end
  env.asking = function(word)
    if word == "ui" or word == "cli" then ns.mode = word elseif word then ns.style = word end
    return "plain", ns.mode, ns.style
  end
  env.questions = function() return ns.can_ask end
  env.ask = function(text, initial, display)
    ns.asked[#ns.asked + 1] = { text = text, initial = initial, display = display }
    return table.remove(ns.answers, 1)
  end
  env.choose = function(title, options, initial)
    ns.chosen[#ns.chosen + 1] = { title = title, options = options, initial = initial }
    return table.remove(ns.answers, 1)
  end
  env.exec = function(first, ...)
    local words, capture
    if type(first) == "table" then
      words, capture = {}, ...
      for i, w in ipairs(first) do words[i] = tostring(w) end
    else
      words = { first }
      for _, w in ipairs({ ... }) do words[#words + 1] = tostring(w) end
    end
    ns.execs[#ns.execs + 1] = table.concat(words, " ")
    local verb = ns.verbs[words[1]]
    if not verb then
      if capture then return nil, words[1] .. ": no such node", { error = words[1] .. ": no such node" } end
      return nil, words[1] .. ": no such node"
    end
    local status, text = verb(words)
    if capture then return status, text or "", { status = status } end
    return status
  end
  env.print = function(...)
    local parts = table.pack(...)
    for i = 1, parts.n do parts[i] = tostring(parts[i]) end
    ns.out[#ns.out + 1] = table.concat(parts, "\t", 1, parts.n)
  end
  env.draw = function(bytes) ns.drawn[#ns.drawn + 1] = bytes end
  env.log = function(module, text, level) ns.logged[#ns.logged + 1] = module .. " " .. (level or "info") .. " " .. text end
  local clock = 0
  env.now = function() clock = clock + 0.001; return clock end
  env.mkverb = function(p, script, usage)
    local at = abs(p)
    local ok, why = make(p, { kind = "value", value = script, usage = usage })
    if ok then ns.verbs[at] = ns.verbs[at] or function() return 0 end end
    return ok, why
  end
  -- A watcher whose waits pass fake time; ns.on_wait(at) may change the
  -- namespace and answer the results of next (or nil for a timeout).
  ns.watched = {}
  env.watcher = function(p, filter)
    local at = abs(p)
    if not nodes[at] then return nil, at .. ": no such node" end
    ns.watched[#ns.watched + 1] = { at = at, filter = filter }
    local w = {}
    function w:next(seconds)
      clock = clock + seconds
      local r = ns.on_wait and ns.on_wait(at)
      if r then return table.unpack(r) end
      return nil, "timeout"
    end
    function w:try_next() return nil, "timeout" end
    function w:pending() return 0 end
    function w:close() end
    return setmetatable(w, { __close = function() end })
  end
  env.use = function(p)
    local at = abs(p)
    if ns.modules[at] == nil then
      local file = H.source_dir .. "/shipped" .. at .. ".lua"
      local chunk = assert(loadfile(file, "t", env))
      ns.modules[at] = chunk()
    end
    return ns.modules[at]
  end
  -- Runs a shipped command with its words as arg.
  function ns.run(path, ...)
    local file = H.source_dir .. "/shipped" .. path .. ".lua"
    local chunk = assert(loadfile(file, "t", env))
    env.arg = { [0] = path, ... }
    return chunk()
  end
  return ns
end

return F
