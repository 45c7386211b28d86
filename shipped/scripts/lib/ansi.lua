-- Colour and box drawing for scripts that print to the console.
local M = {}

local CSI = "\27["
M.reset = CSI .. "0m"
M.bold = CSI .. "1m"
M.dim = CSI .. "2m"
M.invert = CSI .. "7m"
M.red = CSI .. "91m"
M.green = CSI .. "92m"
M.yellow = CSI .. "93m"
M.blue = CSI .. "94m"
M.magenta = CSI .. "95m"
M.cyan = CSI .. "96m"
M.white = CSI .. "97m"

M.line = { h = "─", v = "│", tl = "┌", tr = "┐", bl = "└", br = "┘", lt = "├", rt = "┤" }
M.ascii = { h = "-", v = "|", tl = "+", tr = "+", bl = "+", br = "+", lt = "+", rt = "+" }

M.frame_min = 38
M.frame_max = 74
local indent = "  "

-- Length of the escape sequence starting at i (an ESC), or the rest of the
-- text when it never ends: a cut-off sequence prints nothing either.
local function escape_length(s, i)
  local c = s:sub(i + 1, i + 1)
  if c == "[" then
    local j = s:find("[\64-\126]", i + 2)
    return j and (j - i + 1) or (#s - i + 1)
  elseif c == "]" then
    local j = i + 2
    while j <= #s do
      local b = s:sub(j, j)
      if b == "\7" then return j - i + 1 end
      if b == "\27" and s:sub(j + 1, j + 1) == "\\" then return j - i + 2 end
      j = j + 1
    end
    return #s - i + 1
  elseif c == "" then
    return 1
  end
  return 2
end

-- Calls each(piece, is_escape) over the text in order.
local function scan(s, each)
  local i, n = 1, #s
  while i <= n do
    local e = s:find("\27", i, true)
    if not e then
      each(s:sub(i), false)
      return
    end
    if e > i then each(s:sub(i, e - 1), false) end
    local len = escape_length(s, e)
    each(s:sub(e, e + len - 1), true)
    i = e + len
  end
end

function M.bare(text)
  local out = {}
  scan(tostring(text), function(piece, is_escape)
    if not is_escape then out[#out + 1] = piece end
  end)
  return table.concat(out)
end

-- Printed columns: one per code point, continuation bytes and escapes not counted.
local function columns(piece)
  local _, starts = piece:gsub("[^\128-\191]", "")
  return starts
end

function M.width(text)
  return columns(M.bare(text))
end

-- Cuts to a number of columns; a cut text ends in an ellipsis and a reset,
-- and keeps the escapes met before the cut so its colours still apply.
function M.fit(text, cols)
  text = tostring(text)
  cols = math.max(0, math.floor(cols))
  if M.width(text) <= cols then return text end
  if cols == 0 then return "" end
  local out, room, cut = {}, cols - 1, false
  scan(text, function(piece, is_escape)
    if cut then return end
    if is_escape then
      out[#out + 1] = piece
      return
    end
    for ch in piece:gmatch("[^\128-\191][\128-\191]*") do
      if room == 0 then
        cut = true
        return
      end
      out[#out + 1] = ch
      room = room - 1
    end
  end)
  return table.concat(out) .. "…" .. M.reset
end

local function pad(text, cols)
  local w = M.width(text)
  if w >= cols then return text end
  return text .. string.rep(" ", cols - w)
end
M.pad = pad

function M.paint(style, text)
  return style .. tostring(text) .. M.reset
end

function M.say(style, text) print(M.paint(style, text)) end
function M.error(text) print(M.paint(M.red, text)) end
function M.warn(text) print(M.paint(M.yellow, text)) end
function M.ok(text) print(M.paint(M.green, text)) end
function M.note(text) print(M.paint(M.dim, text)) end

function M.rule(cols, glyphs)
  return string.rep((glyphs or M.line).h, math.max(0, cols or M.frame_min))
end

-- Lines of text in a box, widened to the widest line (and the title).
function M.box(lines, title, glyphs)
  local g = glyphs or M.line
  local inner = 0
  for _, l in ipairs(lines) do inner = math.max(inner, M.width(l)) end
  if title and title ~= "" then inner = math.max(inner, M.width(title) + 2) end
  local out = {}
  if title and title ~= "" then
    out[1] = g.tl .. g.h .. " " .. title .. " " .. string.rep(g.h, inner - M.width(title) - 1) .. g.tr
  else
    out[1] = g.tl .. string.rep(g.h, inner + 2) .. g.tr
  end
  for _, l in ipairs(lines) do out[#out + 1] = g.v .. " " .. pad(l, inner) .. " " .. g.v end
  out[#out + 1] = g.bl .. string.rep(g.h, inner + 2) .. g.br
  return out
end

function M.print_box(lines, title, glyphs)
  for _, l in ipairs(M.box(lines, title, glyphs)) do print(l) end
end

-- Inner width of a frame that holds the title and every row, within bounds.
function M.frame_width(title, rows)
  local w = title and (M.width(title) + 4) or 0
  for _, r in ipairs(rows or {}) do w = math.max(w, M.width(r) + 2) end
  return math.min(M.frame_max, math.max(M.frame_min, w))
end

function M.frame_top(title, width, glyphs)
  local g = glyphs or M.line
  width = width or M.frame_width(title)
  if not title or title == "" then
    return indent .. g.tl .. string.rep(g.h, width) .. g.tr
  end
  local t = M.fit(title, width - 4)
  return indent .. g.tl .. g.h .. " " .. t .. " " .. string.rep(g.h, width - 3 - M.width(t)) .. g.tr
end

function M.frame_row(text, width, glyphs)
  local g = glyphs or M.line
  width = width or M.frame_min
  return indent .. g.v .. " " .. pad(M.fit(text or "", width - 2), width - 2) .. " " .. g.v
end

function M.frame_divider(width, glyphs)
  local g = glyphs or M.line
  return indent .. g.lt .. string.rep(g.h, width or M.frame_min) .. g.rt
end

function M.frame_bottom(width, glyphs)
  local g = glyphs or M.line
  return indent .. g.bl .. string.rep(g.h, width or M.frame_min) .. g.br
end

-- A list entry: its main text, then the detail dimmed after two blanks.
function M.row(main, detail)
  main = tostring(main)
  if detail == nil or detail == "" then return main end
  return main .. "  " .. M.dim .. tostring(detail) .. M.reset
end

-- Picks one entry; front ends that draw without styles get bare texts.
function M.pick(title, options, initial)
  local plain = {}
  for i, o in ipairs(options) do plain[i] = M.bare(tostring(o)) end
  if #plain == 0 then return nil end
  return choose(M.bare(title or ""), plain, initial)
end

-- Asks for a line; nil when cancelled, the default for an empty answer.
function M.prompt(title, default)
  local text = M.bare(title or "")
  default = default ~= nil and tostring(default) or ""
  if not questions() then
    if default ~= "" then text = text .. " [" .. M.bare(default) .. "]" end
    text = text .. ": "
  end
  local answer = ask(text, default)
  if answer == nil then return nil end
  if answer == "" then return default end
  return answer
end

return M
