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

H.done()
