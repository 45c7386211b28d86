package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")

local drawn, words, size = {}, {}, { 0, 0 }
local closed = false
local key_source = {
  next = function(_, seconds) local w = table.remove(words, 1); if w then return w end; return nil, "timeout" end,
  size = function() return size[1], size[2] end,
  close = function() closed = true end,
}
local have_keys = false
local stubs = {
  keys = function() if have_keys then return key_source end; return nil end,
  draw = function(b) drawn[#drawn + 1] = b end,
}
local curses = H.load("scripts/lib/curses", stubs)

local scr, why = curses.initscr()
H.eq(scr, nil, "no keyboard, no screen")
H.eq(why, "this session has no terminal — curses needs a console with a keyboard", "no terminal message")

have_keys = true
scr = curses.initscr()
H.eq(select(1, scr:getmaxyx()), 24, "unknown size taken as 24 rows")
H.eq(select(2, scr:getmaxyx()), 80, "and 80 columns")
H.eq(drawn[1], "\27[?1049h\27[0m\27[2J\27[H", "alternate screen, cleared")

-- refresh sends only the changed runs of each row.
local w = assert(curses.newwin(2, 6, 3, 10))
w:mvaddstr(0, 0, "ab")
w:attron(curses.A_BOLD)
w:addstr("c")
drawn = {}
w:refresh()
H.eq(drawn[1], "\27[4;11H\27[0mab\27[0;1mc\27[0m   \27[5;11H\27[0m      \27[0m\27[4;14H",
  "the first refresh draws every cell")
w:attrset(0)
w:mvaddstr(1, 2, "xy")
drawn = {}
w:refresh()
H.eq(drawn[1], "\27[5;13H\27[0mxy\27[0m\27[5;15H", "later refreshes draw what changed")
drawn = {}
w:refresh()
H.eq(drawn[1], "\27[0m\27[5;15H", "nothing changed, nothing drawn")
curses.init_pair(1, curses.COLOR_RED, curses.COLOR_BLACK)
w:attrset(curses.color_pair(1) | curses.A_REVERSE)
w:mvaddstr(0, 5, "!")
drawn = {}
w:refresh()
H.eq(drawn[1], "\27[4;16H\27[0;7;31;40m!\27[0m\27[5;11H", "colour pairs; the cursor wraps after the last column")

H.eq(curses.color_pair(3), 768, "colour pair attribute")
local big, refusal = curses.newwin(1001, 1000)
H.eq(big, nil, "more than a million cells refused")
H.eq(refusal, "a window of more than a million cells is refused", "refusal message")
H.eq(curses.newwin(1000, 1000) ~= nil, true, "a million cells allowed")

-- getch: named keys to their codes, typed text one code point at a time.
local keys = {
  { "up", 259 }, { "down", 258 }, { "left", 260 }, { "right", 261 }, { "home", 262 }, { "end", 360 },
  { "backspace", 263 }, { "delete", 330 }, { "enter", 10 }, { "tab", 9 }, { "esc", 27 },
  { "interrupt", 3 }, { "eof", 4 }, { "q", 113 }, { "ž", 382 },
}
for _, c in ipairs(keys) do
  words = { c[1] }
  H.eq(scr:getch(), c[2], "key " .. c[1])
end
words = { "ok" }
H.eq(scr:getch(), 111, "first of typed text")
H.eq(scr:getch(), 107, "then the rest")
words = {}
scr:timeout(0)
H.eq(scr:getch(), curses.ERR, "ERR when the wait runs out")
size = { 30, 100 }
H.eq(scr:getch(), curses.KEY_RESIZE, "a new size")
H.eq(curses.LINES, 30, "LINES follows the size")
H.eq(scr:getch(), curses.ERR, "resize reported once")

drawn = {}
curses.endwin()
H.eq(drawn[1], "\27[0m\27[?25h\27[?1049l", "back to the normal screen")
H.eq(closed, true, "keyboard given back")

H.done()
