-- A curses programming interface over the console: keys come from the
-- session's keyboard (keys) and drawing goes to its screen (draw). Windows
-- keep a grid of cells; refresh sends only the runs of cells that changed.
local M = {}

M.KEY_DOWN, M.KEY_UP, M.KEY_LEFT, M.KEY_RIGHT = 258, 259, 260, 261
M.KEY_HOME, M.KEY_BACKSPACE, M.KEY_DC = 262, 263, 330
M.KEY_NPAGE, M.KEY_PPAGE, M.KEY_ENTER, M.KEY_END, M.KEY_RESIZE = 338, 339, 343, 360, 410

M.A_NORMAL, M.A_BOLD, M.A_DIM, M.A_UNDERLINE, M.A_REVERSE = 0, 1, 2, 4, 8
M.COLOR_BLACK, M.COLOR_RED, M.COLOR_GREEN, M.COLOR_YELLOW = 0, 1, 2, 3
M.COLOR_BLUE, M.COLOR_MAGENTA, M.COLOR_CYAN, M.COLOR_WHITE = 4, 5, 6, 7
M.ERR, M.OK = -1, 0

M.max_cells = 1000000

function M.color_pair(n) return n * 256 end

local key_codes = {
  up = M.KEY_UP, down = M.KEY_DOWN, left = M.KEY_LEFT, right = M.KEY_RIGHT,
  home = M.KEY_HOME, ["end"] = M.KEY_END, backspace = M.KEY_BACKSPACE, delete = M.KEY_DC,
  pageup = M.KEY_PPAGE, pagedown = M.KEY_NPAGE,
  enter = 10, tab = 9, esc = 27, interrupt = 3, eof = 4,
}

local screen = nil -- the one active screen: keys, size, stdscr, pairs, pending typed text

local pairs_table = {}

local function sgr(attr)
  local codes = { "0" }
  if attr & M.A_BOLD ~= 0 then codes[#codes + 1] = "1" end
  if attr & M.A_DIM ~= 0 then codes[#codes + 1] = "2" end
  if attr & M.A_UNDERLINE ~= 0 then codes[#codes + 1] = "4" end
  if attr & M.A_REVERSE ~= 0 then codes[#codes + 1] = "7" end
  local pair = pairs_table[(attr >> 8) & 0xff]
  if pair then
    if pair.fg and pair.fg >= 0 then codes[#codes + 1] = tostring(30 + pair.fg) end
    if pair.bg and pair.bg >= 0 then codes[#codes + 1] = tostring(40 + pair.bg) end
  end
  return "\27[" .. table.concat(codes, ";") .. "m"
end

local Window = {}
Window.__index = Window

local function blank_row(cols)
  local chars, attrs = {}, {}
  for c = 1, cols do chars[c], attrs[c] = " ", 0 end
  return { chars = chars, attrs = attrs }
end

local function make_window(rows, cols, y, x)
  local w = setmetatable({ rows = rows, cols = cols, y = y, x = x, cy = 0, cx = 0, attr = 0,
    grid = {}, sent = {}, delay = -1 }, Window)
  for r = 1, rows do
    w.grid[r] = blank_row(cols)
    w.sent[r] = false -- nothing of this row is on the screen yet
  end
  return w
end

function M.newwin(nlines, ncols, begin_y, begin_x)
  local srows, scols = 24, 80
  if screen then srows, scols = screen.rows, screen.cols end
  begin_y, begin_x = begin_y or 0, begin_x or 0
  if nlines == nil or nlines <= 0 then nlines = srows - begin_y end
  if ncols == nil or ncols <= 0 then ncols = scols - begin_x end
  nlines, ncols = math.tointeger(nlines), math.tointeger(ncols)
  if nlines == nil or ncols == nil or nlines < 1 or ncols < 1 then
    return nil, "a window needs at least one row and one column"
  end
  if nlines * ncols > M.max_cells then return nil, "a window of more than a million cells is refused" end
  return make_window(nlines, ncols, begin_y, begin_x)
end

local function size_of(k)
  local rows, cols = k:size()
  if rows == nil or rows <= 0 or cols == nil or cols <= 0 then return 24, 80 end
  return rows, cols
end

-- Takes the keyboard and the screen; answers the whole-screen window.
function M.initscr()
  local k = keys()
  if k == nil then
    return nil, "this session has no terminal — curses needs a console with a keyboard"
  end
  local rows, cols = size_of(k)
  screen = { keys = k, rows = rows, cols = cols, typed = {} }
  draw("\27[?1049h\27[0m\27[2J\27[H")
  screen.stdscr = make_window(rows, cols, 0, 0)
  M.stdscr, M.LINES, M.COLS = screen.stdscr, rows, cols
  return screen.stdscr
end

-- Gives the screen back: the normal screen, a visible cursor, line input.
function M.endwin()
  if screen == nil then return M.OK end
  draw("\27[0m\27[?25h\27[?1049l")
  screen.keys:close()
  screen = nil
  return M.OK
end

function M.isendwin() return screen == nil end

function M.curs_set(visibility)
  draw(visibility == 0 and "\27[?25l" or "\27[?25h")
  return M.OK
end

function M.beep()
  draw("\7")
  return M.OK
end

-- Sleeps without a key being taken: a wait for a change that never comes.
function M.napms(ms)
  local deadline = now() + math.max(0, ms) / 1000
  while true do
    local left = deadline - now()
    if left <= 0 then return M.OK end
    local event, reason = sleep_until_change("/", left)
    if event == nil and (reason == "interrupted" or reason == "killed") then
      M.endwin()
      error(reason, 0)
    end
  end
end

function M.init_pair(n, fg, bg)
  pairs_table[n] = { fg = fg, bg = bg }
  return M.OK
end

function M.has_colors() return true end

-- Terminal modes belong to the console; these exist so programs written for
-- curses run unchanged.
local function ok() return M.OK end
M.start_color, M.use_default_colors = ok, ok
M.cbreak, M.nocbreak, M.raw, M.noraw = ok, ok, ok, ok
M.echo, M.noecho, M.nl, M.nonl = ok, ok, ok, ok
M.keypad, M.meta, M.intrflush, M.leaveok, M.scrollok, M.idlok = ok, ok, ok, ok, ok, ok
function Window:keypad() return M.OK end
function Window:scrollok() return M.OK end
function Window:leaveok() return M.OK end

function Window:getmaxyx() return self.rows, self.cols end
function Window:getyx() return self.cy, self.cx end
function Window:getbegyx() return self.y, self.x end

function Window:move(y, x)
  if y < 0 or y >= self.rows or x < 0 or x >= self.cols then return M.ERR end
  self.cy, self.cx = y, x
  return M.OK
end

function Window:attron(a) self.attr = self.attr | a; return M.OK end
function Window:attroff(a) self.attr = self.attr & ~a; return M.OK end
function Window:attrset(a) self.attr = a; return M.OK end

-- Writes text at the cursor; a line feed goes to the next row, text past
-- the last column wraps, text past the last row is dropped.
function Window:addstr(text)
  text = tostring(text)
  for ch in text:gmatch("[^\128-\191][\128-\191]*") do
    if self.cy >= self.rows then return M.ERR end
    if ch == "\n" then
      for c = self.cx + 1, self.cols do
        self.grid[self.cy + 1].chars[c], self.grid[self.cy + 1].attrs[c] = " ", self.attr
      end
      self.cy, self.cx = self.cy + 1, 0
    elseif ch == "\r" then
      self.cx = 0
    else
      local b = ch:byte()
      if b < 32 or b == 127 then ch = "?" end
      local row = self.grid[self.cy + 1]
      row.chars[self.cx + 1], row.attrs[self.cx + 1] = ch, self.attr
      self.cx = self.cx + 1
      if self.cx >= self.cols then self.cy, self.cx = self.cy + 1, 0 end
    end
  end
  if self.cy >= self.rows then self.cy, self.cx = self.rows - 1, self.cols - 1 end
  return M.OK
end

function Window:addch(ch)
  if math.type(ch) == "integer" then
    local attr = ch & ~0xff
    local saved = self.attr
    self.attr = self.attr | attr
    local r = self:addstr(utf8.char(ch & 0xff))
    self.attr = saved
    return r
  end
  return self:addstr(ch)
end

function Window:mvaddstr(y, x, text)
  if self:move(y, x) == M.ERR then return M.ERR end
  return self:addstr(text)
end

function Window:mvaddch(y, x, ch)
  if self:move(y, x) == M.ERR then return M.ERR end
  return self:addch(ch)
end

function Window:erase()
  for r = 1, self.rows do self.grid[r] = blank_row(self.cols) end
  self.cy, self.cx = 0, 0
  return M.OK
end

-- Like erase, and the next refresh draws every cell again.
function Window:clear()
  self:erase()
  for r = 1, self.rows do self.sent[r] = false end
  return M.OK
end

function Window:clrtoeol()
  local row = self.grid[self.cy + 1]
  for c = self.cx + 1, self.cols do row.chars[c], row.attrs[c] = " ", self.attr end
  return M.OK
end

function Window:clrtobot()
  self:clrtoeol()
  for r = self.cy + 2, self.rows do self.grid[r] = blank_row(self.cols) end
  return M.OK
end

function Window:box(vertical, horizontal)
  local v, h = vertical or "│", horizontal or "─"
  if math.type(v) == "integer" then v = utf8.char(v) end
  if math.type(h) == "integer" then h = utf8.char(h) end
  local saved_y, saved_x = self.cy, self.cx
  local last_row, last_col = self.rows, self.cols
  for c = 2, last_col - 1 do
    self.grid[1].chars[c], self.grid[last_row].chars[c] = h, h
  end
  for r = 2, last_row - 1 do
    self.grid[r].chars[1], self.grid[r].chars[last_col] = v, v
  end
  self.grid[1].chars[1], self.grid[1].chars[last_col] = "┌", "┐"
  self.grid[last_row].chars[1], self.grid[last_row].chars[last_col] = "└", "┘"
  self.cy, self.cx = saved_y, saved_x
  return M.OK
end

-- Sends the runs of cells that differ from what the screen shows.
function Window:refresh()
  local out = {}
  for r = 1, self.rows do
    local row, sent = self.grid[r], self.sent[r]
    local c = 1
    while c <= self.cols do
      if sent and sent.chars[c] == row.chars[c] and sent.attrs[c] == row.attrs[c] then
        c = c + 1
      else
        local start = c
        local run, attr = {}, row.attrs[c]
        out[#out + 1] = string.format("\27[%d;%dH", self.y + r, self.x + start)
        out[#out + 1] = sgr(attr)
        while c <= self.cols and not (sent and sent.chars[c] == row.chars[c] and sent.attrs[c] == row.attrs[c]) do
          if row.attrs[c] ~= attr then
            out[#out + 1] = table.concat(run)
            run, attr = {}, row.attrs[c]
            out[#out + 1] = sgr(attr)
          end
          run[#run + 1] = row.chars[c]
          c = c + 1
        end
        out[#out + 1] = table.concat(run)
      end
    end
    local copy = blank_row(self.cols)
    for k = 1, self.cols do copy.chars[k], copy.attrs[k] = row.chars[k], row.attrs[k] end
    self.sent[r] = copy
  end
  out[#out + 1] = string.format("\27[0m\27[%d;%dH", self.y + self.cy + 1, self.x + self.cx + 1)
  draw(table.concat(out))
  return M.OK
end

function Window:timeout(ms) self.delay = ms; return M.OK end
function Window:nodelay(on) self.delay = on and 0 or -1; return M.OK end

-- One key as a number: typed text one code point at a time, named keys as
-- their curses codes, KEY_RESIZE after a change of size, ERR when the wait
-- ran out.
function Window:getch()
  if screen == nil then return M.ERR end
  if #screen.typed > 0 then return table.remove(screen.typed, 1) end
  local k = screen.keys
  local rows, cols = size_of(k)
  if rows ~= screen.rows or cols ~= screen.cols then
    screen.rows, screen.cols, M.LINES, M.COLS = rows, cols, rows, cols
    return M.KEY_RESIZE
  end
  local word, reason
  if self.delay >= 0 then word, reason = k:next(self.delay / 1000) else word, reason = k:next() end
  if word == nil then
    if reason == "interrupted" or reason == "killed" then
      M.endwin()
      error(reason, 0)
    end
    return M.ERR
  end
  local code = key_codes[word]
  if code then return code end
  for ch in word:gmatch("[^\128-\191][\128-\191]*") do
    local valid, c = pcall(utf8.codepoint, ch, 1, 1, true)
    screen.typed[#screen.typed + 1] = valid and c or ch:byte()
  end
  if #screen.typed == 0 then return M.ERR end
  return table.remove(screen.typed, 1)
end

-- The usual module-level forms, acting on the whole-screen window.
for _, name in ipairs({ "addstr", "addch", "mvaddstr", "mvaddch", "move", "erase", "clear", "clrtoeol",
  "clrtobot", "refresh", "getch", "attron", "attroff", "attrset", "timeout", "nodelay", "getmaxyx", "getyx" }) do
  M[name] = function(...)
    if screen == nil then return M.ERR end
    return Window[name](screen.stdscr, ...)
  end
end

return M
