package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")

local ns = F.new()
local tree = ns.env.use("/scripts/lib/tree")
local ids = {}
ns.verb("/bin/next-id", function() return 0, table.remove(ids, 1) end)

H.eq(tree.mkdirp("/a/b/c"), true, "mkdirp makes every level")
H.eq(ns.env.kind("/a/b/c"), "directory", "deepest level made")
H.eq(tree.mkdirp("/a/b/c"), true, "mkdirp of an existing directory")
ns.value("/a/v", "1")
local ok, why = tree.mkdirp("/a/v/x")
H.eq(ok, nil, "mkdirp through a value fails")
H.eq(why, "/a/v: not a directory", "mkdirp passes the tree's refusal on")

-- next_id accepts a decimal name only.
local id_texts = { { "17\n", "17" }, { " 3 ", "3" }, { "", nil }, { "x1", nil }, { "-1", nil } }
for _, c in ipairs(id_texts) do
  ids = { c[1] }
  local id, err = tree.next_id()
  H.eq(id, c[2], "next_id of " .. string.format("%q", c[1]))
  if c[2] == nil then H.eq(err, "next-id did not return a decimal instance name", "next_id message") end
end

-- new_dir retries a name someone took, and stops at a refusal.
ns.dir("/pool")
ns.dir("/pool/5")
ids = { "5", "6" }
H.eq(tree.new_dir("/pool"), "/pool/6", "a taken name is tried again with the next")
ns.nodes["/pool"].no_create = true
ids = { "7", "8" }
ok, why = tree.new_dir("/pool")
H.eq(ok, nil, "a refusal ends new_dir")
H.eq(why, "you may not create in /pool", "refusal text")
H.eq(#ids, 1, "no retry after a refusal")
ns.nodes["/pool"].no_create = nil

-- cleanup removes the reserved node only, not one made again in its place.
do
  local guard <close> = tree.cleanup("/pool/6")
end
H.eq(ns.env.exists("/pool/6"), false, "cleanup removed the reservation")
ns.dir("/pool/9")
do
  local guard <close> = tree.cleanup("/pool/9")
  ns.env.rm("/pool/9")
  ns.dir("/pool/9")
end
H.eq(ns.env.exists("/pool/9"), true, "a directory made again at the address stays")

-- edit holds .editing while work runs; a second edit is refused with why.
ns.dir("/w")
local inside
local r1, r2 = tree.edit("/w", function(at)
  inside = ns.env.read(at .. "/.editing")
  local again, refusal = tree.edit("/w", function() end)
  return again, refusal
end)
H.eq(inside, "/tty/test", "the reservation names the editor")
H.eq(r1, nil, "a nested edit is refused")
H.eq(r2, "/w: another edit is running: /tty/test", "refusal text")
H.eq(ns.env.exists("/w/.editing"), false, "reservation removed after the edit")
H.raises(function() tree.edit("/w", function() error("broke", 0) end) end, "broke", "edit re-raises")
H.eq(ns.env.exists("/w/.editing"), false, "reservation removed after a failed edit")

-- workspace: built with its kind published last, reattached, or refused.
local built = 0
local function build(at) built = built + 1; return ns.env.mkvalue(at .. "/cfg", "x") end
local at, fresh = tree.workspace("/ws", "one", "recorder", build)
H.eq(at, "/ws/one", "workspace address")
H.eq(fresh, true, "built")
H.eq(ns.env.read("/ws/one/kind"), "recorder", "kind value")
H.eq(ns.nodes["/ws/one/kind"].meta.readonly, true, "kind is read-only")
at, fresh = tree.workspace("/ws", "/ws/one", "recorder", build)
H.eq(fresh, false, "the same kind is reattached")
H.eq(built, 1, "without building again")
ok, why = tree.workspace("/ws", "one", "scope", build)
H.eq(why, "/ws/one: holds a recorder workspace, not scope", "another kind refused")
ns.dir("/ws/plain")
ok, why = tree.workspace("/ws", "plain", "scope", build)
H.eq(why, "/ws/plain: exists and is not a workspace — choose another address", "not a workspace")
ok, why = tree.workspace("/ws", "two", "scope", function() return nil, "no room" end)
H.eq(why, "no room", "a failed build's reason")
H.eq(ns.env.exists("/ws/two"), false, "a failed build is removed")
ok, why = tree.workspace("/ws", "three", "scope", function() error("build broke", 0) end)
H.eq(why, "build broke", "a raised build error")
H.eq(ns.env.exists("/ws/three"), false, "removed after a raised error")

-- Waits: arm, read, then go through events; interruptions are raised.
ns = F.new()
tree = ns.env.use("/scripts/lib/tree")
ns.dir("/d")
ns.value("/d/state", "opening\n")
local waits = 0
ns.on_wait = function()
  waits = waits + 1
  if waits == 3 then ns.env.write("/d/state", "open\n") end
  return waits == 3 and { "written", "open", "", {} } or nil
end
H.eq(tree.until_value("/d/state", "open"), "open", "until_value sees the change")
H.eq(ns.watched[1].at, "/d/state", "the node itself is watched")
waits = 0
H.eq(tree.until_value("/d/state", "open"), "open", "a value already there needs no event")
H.eq(waits, 0, "no wait for it")
ns.on_wait = nil
ok, why = tree.until_value("/d/state", "shut", 2)
H.eq(why, "/d/state: still open, not shut after 2 s", "timeout text")
ok, why = tree.until_one_of("/d/state", { "shut", "broken" })
H.eq(why, "/d/state: still open, not one of shut, broken after 5 s", "one_of timeout text, five seconds by default")
ns.env.write("/d/state", "broken")
H.eq(tree.until_one_of("/d/state", { "shut", "broken" }), "broken", "one of")
for _, reason in ipairs({ "interrupted", "killed" }) do
  ns.on_wait = function() return { nil, reason } end
  H.raises(function() tree.until_value("/d/state", "never") end, reason, "raised " .. reason)
end
ok, why = tree.until_value("/d/none", "x")
H.eq(why, "/d/none: no such node", "waiting on a missing node")

-- until_at_least: every change restarts the quiet period.
ns.value("/d/count", "0")
local changes = 0
ns.on_wait = function()
  changes = changes + 1
  if changes <= 40 then
    ns.env.write("/d/count", tostring(changes))
    return { "written", tostring(changes), "", {} }
  end
end
H.eq(tree.until_at_least("/d/count", 40), 40, "slow progress keeps the wait going")
changes = 100
ok, why = tree.until_at_least("/d/count", 50, 3)
H.eq(why, "/d/count: stayed at 40 for 3 s, short of 50", "no progress for the quiet period")
ns.on_wait = function()
  if not ns.env.exists("/d/later") then ns.value("/d/later", "9") end
  return { "created", "later", "later", {} }
end
H.eq(tree.until_at_least("/d/later", 5), 9, "a node that does not exist yet")
local w = ns.watched[#ns.watched]
H.eq(w.at, "/d", "its parent is watched")
H.eq(w.filter and w.filter.paths[1], "later", "for that name only")

-- until_gone.
ns.value("/d/tmp", "x")
ns.on_wait = function() ns.env.rm("/d/tmp"); return { "deleted", "", "", {} } end
H.eq(tree.until_gone("/d/tmp"), true, "gone after the event")
H.eq(tree.until_gone("/d/tmp"), true, "already gone")
ns.value("/d/stays", "x")
ns.on_wait = nil
ok, why = tree.until_gone("/d/stays", 1)
H.eq(why, "/d/stays: still there after 1 s", "still there")

H.done()
