package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local asked = {}
local stubs = {
  questions = function() return asked.can end,
  ask = function(text, initial) asked.text, asked.initial = text, initial; return asked.answer end,
  choose = function(title, options, initial) asked.title, asked.options = title, options; return 2 end,
}
local ansi = H.load("scripts/lib/ansi", stubs)
local E = "\27"

-- bare strips complete and cut-off sequences and keeps everything else.
local bares = {
  { "plain", "plain" },
  { E .. "[91mred" .. E .. "[0m", "red" },
  { E .. "[1;38;5;208mx" .. E .. "[m", "x" },
  { "a" .. E .. "]0;title" .. E .. "\\b", "ab" },
  { "a" .. E .. "]0;title\7b", "ab" },
  { "cut" .. E .. "[12", "cut" },
  { "end" .. E, "end" },
  { "žluť" .. E .. "[2m…", "žluť…" },
}
for _, c in ipairs(bares) do H.eq(ansi.bare(c[1]), c[2], "bare " .. c[2]) end

local widths = {
  { "", 0 }, { "abc", 3 }, { "žluťoučký", 9 }, { E .. "[92mok" .. E .. "[0m", 2 }, { "─┐", 2 },
}
for _, c in ipairs(widths) do H.eq(ansi.width(c[1]), c[2], "width " .. c[1]) end

local fits = {
  { "short", 10, "short" },
  { "exactly10!", 10, "exactly10!" },
  { "longer text here", 8, "longer …" .. E .. "[0m" },
  { "žluťoučký kůň", 5, "žluť…" .. E .. "[0m" },
  { E .. "[91mred alert" .. E .. "[0m", 4, E .. "[91mred…" .. E .. "[0m" },
  { "abc", 1, "…" .. E .. "[0m" },
  { "abc", 0, "" },
}
for _, c in ipairs(fits) do
  local got = ansi.fit(c[1], c[2])
  H.eq(got, c[3], "fit " .. ansi.bare(c[1]) .. " to " .. c[2])
  H.eq(ansi.width(got) <= c[2], true, "fit stays within " .. c[2])
end

H.eq(ansi.paint(ansi.red, "x"), E .. "[91mx" .. E .. "[0m", "paint")
H.eq(ansi.row("main", "detail"), "main  " .. E .. "[2mdetail" .. E .. "[0m", "row with detail")
H.eq(ansi.row("main"), "main", "row without detail")

-- Frames: two columns of indent, inner width clamped, every line as wide.
H.eq(ansi.frame_width("t", { "x" }), 38, "frame at least 38")
H.eq(ansi.frame_width(string.rep("t", 100)), 74, "frame at most 74")
H.eq(ansi.frame_width("t", { string.rep("r", 50) }), 52, "frame fits its widest row")
local w = 40
local frame = {
  ansi.frame_top("Settings", w), ansi.frame_row("a row", w), ansi.frame_divider(w),
  ansi.frame_row(string.rep("x", 60), w), ansi.frame_bottom(w),
}
for i, l in ipairs(frame) do H.eq(ansi.width(l), w + 4, "frame line " .. i .. " width") end
H.eq(frame[1], "  ┌─ Settings " .. string.rep("─", 29) .. "┐", "frame top")
H.eq(frame[2], "  │ a row" .. string.rep(" ", 33) .. " │", "frame row")
H.eq(ansi.frame_top("T", 38, ansi.ascii), "  +- T " .. string.rep("-", 34) .. "+", "ascii frame")

local box = ansi.box({ "one", "three" }, "B")
H.same(box, { "┌─ B ───┐", "│ one   │", "│ three │", "└───────┘" }, "box")

-- prompt: escapes stripped, default for an empty answer, nil when cancelled.
asked.can, asked.answer = false, ""
H.eq(ansi.prompt(E .. "[1mName" .. E .. "[0m", "pump"), "pump", "empty answer takes the default")
H.eq(asked.text, "Name [pump]: ", "console prompt shows the default")
asked.answer = nil
H.eq(ansi.prompt("Name", "pump"), nil, "cancelled")
asked.can, asked.answer = true, "fan"
H.eq(ansi.prompt("Name", "pump"), "fan", "answered")
H.eq(asked.text, "Name", "question text is bare")
H.eq(asked.initial, "pump", "question gets the default as its initial text")

H.eq(ansi.pick(E .. "[1mPick" .. E .. "[0m", { E .. "[92ma" .. E .. "[0m", "b" }), 2, "pick")
H.eq(asked.title, "Pick", "pick title bare")
H.same(asked.options, { "a", "b" }, "pick options bare")
H.eq(ansi.pick("Pick", {}), nil, "pick from nothing")

H.done()
