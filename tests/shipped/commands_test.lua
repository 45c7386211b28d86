package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")
local E = "\27"

-- view-struct: usage, missing node, nothing to show, one table.
local ns = F.new()
H.eq(ns.run("/scripts/bin/view-struct"), 1, "no address")
H.eq(ns.out[1], "usage: view-struct <block> [cont] [plain] — show a directory of fields", "usage line")
ns.out = {}
H.eq(ns.run("/scripts/bin/view-struct", "/dev/none"), 1, "missing block")
H.same(ns.out, { E .. "[91m/dev/none: no such node" .. E .. "[0m" }, "missing block message")
ns.dir("/dev")
ns.dir("/dev/empty")
ns.dir("/dev/empty/bin")
ns.out = {}
H.eq(ns.run("/scripts/bin/view-struct", "/dev/empty"), 1, "nothing to show")
H.same(ns.out, { E .. "[91m/dev/empty: nothing to show — no fields under it" .. E .. "[0m" }, "nothing to show message")
ns.dir("/dev/b")
ns.value("/dev/b/x", "1")
ns.out = {}
H.eq(ns.run("/scripts/bin/view-struct", "/dev/b"), 0, "shown once")
H.eq(#ns.out, 3, "a one-field table")

-- cont: on the alternate screen, one whole redraw per burst; the last table
-- stays in the transcript. plain prints the table again instead.
local function watched_block(plain_style)
  local n = F.new()
  n.dir("/dev"); n.dir("/dev/b")
  n.value("/dev/b/x", "1")
  if plain_style then n.style = "plain" end
  local turn = 0
  n.on_wait = function()
    turn = turn + 1
    if turn == 1 then n.env.write("/dev/b/x", "2"); return { "written", "2", "x", {} } end
    if turn == 2 then return nil end
    return { nil, "interrupted" }
  end
  return n
end
ns = watched_block(false)
H.eq(ns.run("/scripts/bin/view-struct", "/dev/b", "cont"), 0, "an interrupted view ends well")
H.eq(ns.drawn[1], E .. "[?1049h", "alternate screen")
H.eq(#ns.drawn, 4, "first table and one redraw, then back")
H.eq(ns.drawn[2]:sub(1, 6), E .. "[H" .. E .. "[J", "each table drawn from the top")
H.eq(ns.drawn[3]:find("[97m2", 1, true) ~= nil, true, "the redraw shows the new value")
H.eq(ns.drawn[4], E .. "[0m" .. E .. "[?1049l", "back to the transcript")
H.eq(#ns.out, 3, "the last table is left in the transcript")
H.eq(ns.out[2]:find("[97m2", 1, true) ~= nil, true, "with the new value")
ns = watched_block(true)
H.eq(ns.run("/scripts/bin/view-struct", "/dev/b", "-c"), 0, "plain view")
H.eq(#ns.drawn, 0, "plain draws no screen")
H.eq(#ns.out, 6, "the table printed again after the change")
ns = watched_block(false)
H.eq(ns.run("/scripts/bin/view-struct", "/dev/b", "--cont", "plain"), 0, "plain word")
H.eq(#ns.out, 6, "plain word prints again too")

-- edit-struct: the window form when wanted, else menus.
ns = F.new()
ns.dir("/dev")
ns.dir("/dev/b")
ns.value("/dev/b/serial", "A1", { readonly = true })
ns.mode = "ui"
ns.verb("/bin/edit-ui", function() return 0 end)
ns.value("/runtime/frontend", "qt")
H.eq(ns.run("/scripts/bin/edit-struct", "/dev/b"), 0, "edit-ui status")
H.eq(ns.execs[1], "/bin/edit-ui /dev/b", "handed to edit-ui")
ns.mode = "cli"
ns.out = {}
H.eq(ns.run("/scripts/bin/edit-struct", "/dev/b", "plain"), 0, "menu form")
H.eq(ns.out[#ns.out], "every field here is read-only — nothing to change", "read-only block")
H.eq(ns.style, "plain", "plain asks for numbered lists")
H.eq(#ns.execs, 1, "edit-ui not used when the session asks on the console")

-- Into a group, change a field, cancel back out of both levels.
ns.dir("/dev/b/limits")
ns.value("/dev/b/limits/max", "10", { caption = "Max" })
ns.answers = { 1, 1, "20", nil }
ns.out = {}
H.eq(ns.run("/scripts/bin/edit-struct", "/dev/b"), 0, "menu edit")
H.eq(ns.nodes["/dev/b/limits/max"].value, "20", "field written")
H.same(ns.chosen[1].options, { "limits …  " .. E .. "[2m1 items" .. E .. "[0m" }, "groups with their item counts")
H.eq(ns.chosen[2].title, "/dev/b/limits", "menu inside the group")
local printed = false
for _, l in ipairs(ns.out) do printed = printed or l == E .. "[92mMax = 20" .. E .. "[0m" end
H.eq(printed, true, "the new value is printed")

-- settings: a group of /settings, with or without the settings/ prefix.
local routes = {
  { {}, "/scripts/bin/edit-struct /settings" },
  { { "console" }, "/scripts/bin/edit-struct /settings/console" },
  { { "settings/lua", "plain" }, "/scripts/bin/edit-struct /settings/lua plain" },
  { { "/settings/log/" }, "/scripts/bin/edit-struct /settings/log" },
}
for _, c in ipairs(routes) do
  ns = F.new()
  ns.verb("/scripts/bin/edit-struct", function() return 0 end)
  H.eq(ns.run("/scripts/bin/settings", table.unpack(c[1])), 0, "settings " .. table.concat(c[1], " "))
  H.eq(ns.execs[1], c[2], "settings runs " .. c[2])
end
ns = F.new()
H.eq(ns.run("/scripts/bin/settings", "../bin"), 1, "a group outside /settings")
H.eq(#ns.execs, 0, "nothing run for it")
H.eq(ns.out[1], E .. "[91m../bin: a settings group is a name under /settings, such as console" .. E .. "[0m", "refusal")

H.done()
