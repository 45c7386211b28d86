package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")
local E = "\27"

-- tell: always the console; the box too when a window is wanted and there.
local ns = F.new()
local tell = ns.env.use("/scripts/lib/tell")
tell.error("the link dropped", "cable out?\nor the unit is off")
H.same(ns.out, {
  E .. "[91mthe link dropped" .. E .. "[0m",
  E .. "[2m  cable out?" .. E .. "[0m",
  E .. "[2m  or the unit is off" .. E .. "[0m",
}, "error with a two-line reason")
ns.out = {}
tell.warn("slow")
tell.info("done")
H.same(ns.out, { E .. "[93mslow" .. E .. "[0m", "done" }, "warning yellow, info plain")
H.eq(#ns.execs, 0, "no box without the verb")
ns.verb("/bin/notify-ui", function() return 0 end)
tell.say("warning", "at a terminal", "the verb is there, the window is not")
H.eq(#ns.execs, 0, "no box at a terminal even though the verb is published")
ns.value("/runtime/frontend", "qt")
ns.out = {}
tell.say("error", "no reply", "check the address")
H.eq(#ns.execs, 0, "no box when the session asks on the console")
ns.mode = "ui"
tell.say("warning", "no reply", "check the address")
H.eq(ns.execs[1], "/bin/notify-ui warning no reply\ncheck the address", "box with the reason on a second line")
tell.info("plain")
H.eq(ns.execs[2], "/bin/notify-ui info plain", "box without a reason")
H.raises(function() tell.say("fatal", "x") end, "say needs the level error, warning or info", "unknown level")

-- front.mode: a leading word decides; otherwise a window only for a bare
-- command in a build that has one and a session that wants one.
local modes = {
  { { "gui", "a" }, true, "ui", "gui", { "a" }, "ui" },
  { { "--ui" }, false, "cli", "gui", {}, "ui" },
  { { "cli" }, true, "ui", "cli", {}, "cli" },
  { { "--cli", "x", "y" }, true, "ui", "cli", { "x", "y" }, "cli" },
  { {}, true, "ui", "gui", {}, "ui" },
  { {}, false, "ui", "cli", {}, "cli" },
  { {}, true, "cli", "cli", {}, "cli" },
  { { "x" }, true, "ui", "cli", { "x" }, "cli" },
  { {}, "terminal", "ui", "cli", {}, "cli" },
}
for i, c in ipairs(modes) do
  ns = F.new()
  -- true: the Qt front end with its verb; "terminal": the verb published, no window.
  if c[2] then ns.verb("/bin/panel", function() return 0 end) end
  if c[2] then ns.value("/runtime/frontend", c[2] == true and "qt" or c[2]) end
  ns.mode = c[3]
  local front = ns.env.use("/scripts/lib/front")
  local mode, rest = front.mode(c[1])
  H.eq(mode, c[4], "mode case " .. i)
  H.same(rest, c[5], "rest case " .. i)
  H.eq(ns.mode, c[6], "asking wish case " .. i)
end

-- front.panel and front.window.
ns = F.new()
local front = ns.env.use("/scripts/lib/front")
H.eq(front.window("panel scope"), 1, "no window in this build")
H.eq(ns.out[1], E .. "[93mthis build has no window — run it in the desktop program, or use the console form" .. E .. "[0m", "no window message")
ns.verb("/bin/panel", function(words) return 0, "/panels/live/3\n" end)
H.eq(front.panel("scope", "/dev/0"), "/panels/live/3", "panel address")
H.eq(ns.execs[1], "/bin/panel scope /dev/0 --tab", "placement defaults to a tab")
front.panel("scope", nil, "--window")
H.eq(ns.execs[2], "/bin/panel scope --window", "no address, own placement")
ns.verbs["/bin/panel"] = function() return 1, "" end
local at, why = front.panel("scope")
H.eq(why, "the panel did not open", "a failing panel verb")

-- front.as: the previous level comes back, also after a failure.
ns = F.new()
front = ns.env.use("/scripts/lib/front")
ns.dir("/tty"); ns.dir("/tty/test"); ns.dir("/tty/test/ctrl")
ns.value("/tty/test/ctrl/privilege", "user\n")
local seen
H.eq(front.as("poweruser", function() seen = ns.env.read("/tty/test/ctrl/privilege"); return 7 end), 7, "work's result")
H.eq(seen, "poweruser", "work ran at the level")
H.eq(ns.env.read("/tty/test/ctrl/privilege"), "user", "level restored")
H.raises(function() front.as("root", function() error("went wrong", 0) end) end, "went wrong", "failure raised again")
H.eq(ns.env.read("/tty/test/ctrl/privilege"), "user", "level restored after a failure")
ns.nodes["/tty/test/ctrl/privilege"].refuse = "you may not become root here"
local ran = false
local ok, refusal = front.as("root", function() ran = true end)
H.eq(refusal, "you may not become root here", "the node's refusal")
H.eq(ran, false, "work not run when the level is refused")

-- Work at a lower level: the session cannot raise itself back by a write, and says how.
ns = F.new()
front = ns.env.use("/scripts/lib/front")
ns.dir("/tty"); ns.dir("/tty/test"); ns.dir("/tty/test/ctrl")
ns.value("/tty/test/ctrl/privilege", "root\n")
H.eq(front.as("user", function()
  ns.nodes["/tty/test/ctrl/privilege"].refuse = "root is above this session's level — raise it with `su`"
  return 5
end), 5, "work's result kept")
H.eq(ns.env.read("/tty/test/ctrl/privilege"), "user", "the level stays lowered")
H.eq(ns.out[#ns.out], E .. "[93mthe level stays user — `su root` puts it back" .. E .. "[0m", "how to get it back")

H.done()
