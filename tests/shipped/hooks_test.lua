package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")

-- A namespace of modules under /scripts/hooks, as the stubs see it.
local modules, logged, calls = {}, {}, {}
local stubs = {
  exists = function(at) return at == "/scripts/hooks/saved" or at == "/scripts/hooks/empty" end,
  ls = function(at)
    if at == "/scripts/hooks/empty" then return {} end
    return { "30-broken", "10-first", "40-not-a-function", "20-second", "50-fails-to-load", "60-last" }
  end,
  use = function(at)
    local m = modules[at:match("[^/]+$")]
    if m == nil then return nil, at .. ":1: syntax error near 'x'" end
    return m
  end,
  log = function(module, text, level) logged[#logged + 1] = { module = module, text = text, level = level } end,
}
modules["10-first"] = function(ctx) calls[#calls + 1] = "first " .. ctx.what end
modules["20-second"] = function(ctx) calls[#calls + 1] = "second " .. ctx.what end
modules["30-broken"] = function() error("pump went away", 0) end
modules["40-not-a-function"] = { table = true }
modules["60-last"] = function(ctx) calls[#calls + 1] = "last " .. ctx.what end
local hooks = H.load("scripts/lib/hooks", stubs)

-- Event names: letters, digits, underscore and hyphen, nothing else.
local names = {
  { "saved", true }, { "link-up_2", true }, { "A9", true }, { "", false }, { "a/b", false },
  { "..", false }, { "with space", false }, { "x.y", false }, { "ž", false }, { 5, false }, { nil, false },
}
for _, c in ipairs(names) do
  H.eq(hooks.valid_event(c[1]), c[2], "event name " .. tostring(c[1]))
  if not c[2] then H.raises(function() hooks.fire(c[1], {}) end, "invalid hook event", "fire " .. tostring(c[1])) end
end

H.eq(hooks.fire("saved", { what = "settings" }), 3, "three hooks ran cleanly")
H.same(calls, { "first settings", "second settings", "last settings" }, "sorted order, failures skipped")
H.same(logged, {
  { module = "hooks", level = "error", text = "/scripts/hooks/saved/30-broken: pump went away" },
  { module = "hooks", level = "error", text = "/scripts/hooks/saved/40-not-a-function: hook must return a function" },
  { module = "hooks", level = "error", text = "/scripts/hooks/saved/50-fails-to-load: /scripts/hooks/saved/50-fails-to-load:1: syntax error near 'x'" },
}, "failures logged for the hooks module")
H.eq(hooks.fire("absent", {}), 0, "an event without hooks")
H.eq(hooks.fire("empty", {}), 0, "an event with an empty directory")

H.done()
