package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local values = H.load("scripts/lib/values")

-- Declarations as the schema writes them, and what they mean.
local parses = {
  { "0=off 1=on", { { value = 0, label = "off" }, { value = 1, label = "on" } } },
  { "  3  \t7=seven\n", { { value = 3, label = "3" }, { value = 7, label = "seven" } } },
  { '2="in progress" 4="say \\"hi\\"" 5="a\\\\b"',
    { { value = 2, label = "in progress" }, { value = 4, label = 'say "hi"' }, { value = 5, label = "a\\b" } } },
  { '-1=none 9=""', { { value = -1, label = "none" }, { value = 9, label = "" } } },
  { "6=", { { value = 6, label = "" } } },
  { "", {} },
}
for _, case in ipairs(parses) do
  local got, why = values.enum_entries(case[1])
  H.eq(why, nil, "parse " .. case[1])
  if got then H.same(got, case[2], "parse " .. case[1]) end
end

local malformed = {
  { "x=1", "'x' is not a number=label entry — write it as 3=label or just 3" },
  { '1="open', "the label of 1 has no closing quote" },
  { '1="a"b', "the quoted label of 1 must be followed by a blank" },
  { "99999999999999999999=big", "'99999999999999999999' is not a number=label entry — write it as 3=label or just 3" },
}
for _, case in ipairs(malformed) do
  local got, why = values.enum_entries(case[1])
  H.eq(got, nil, "malformed " .. case[1])
  H.eq(why, case[2], "malformed message " .. case[1])
end

-- Quoting round-trips through the parser.
local quotes = {
  { "plain", "plain" }, { "in progress", '"in progress"' }, { 'a"b', '"a\\"b"' },
  { "a\\b", '"a\\\\b"' }, { "", '""' }, { "tab\there", '"tab\there"' },
}
for _, case in ipairs(quotes) do
  H.eq(values.quote_label(case[1]), case[2], "quote " .. case[1])
  local back = values.enum_entries("1=" .. values.quote_label(case[1]))
  H.eq(back and back[1].label, case[1], "round trip " .. case[1])
end

local decl = '0=idle 1=running 2="over temp" 7'
H.eq(values.enum_label(decl, 1), "running", "label of 1")
H.eq(values.enum_label(decl, "2\n"), "over temp", "label of a value text")
H.eq(values.enum_label(decl, 7), "7", "bare number labels itself")
H.eq(values.enum_label(decl, 3), nil, "undeclared value")
H.eq(values.enum_value(decl, "over temp"), 2, "value of a label")
H.eq(values.enum_value(decl, "1"), 1, "a declared number stands for itself")
H.eq(values.enum_value(decl, "5"), nil, "an undeclared number")
H.eq(values.enum_value(decl, "stopped"), nil, "unknown label")
H.same(values.enum_labels(decl), { "idle", "running", "over temp", "7" }, "labels")

-- Bit sets: declared bits by label in bit order, the rest as one hex entry.
local bits = '0=ready 1="over temp" 4=fault 63=top'
local flags = {
  { "0", "" },
  { "1", "ready" },
  { "19", "ready, over temp, fault" },
  { "17\n", "ready, fault" },
  { "37", "ready, unknown bits 0x0024" },
  { "9223372036854775808", "top" },
  { "18446744073709551615", "ready, over temp, fault, top, unknown bits 0x7fffffffffffffec" },
  { "18446744073709551616", "18446744073709551616" },
  { "99999999999999999999", "99999999999999999999" },
  { "0x13", "0x13" },
  { "-1", "-1" },
  { "running", "running" },
  { "", "" },
}
for _, case in ipairs(flags) do
  H.eq(values.flags_text(case[1], bits), case[2], "flags " .. case[1])
end
H.eq(values.flags_text(32, bits, "spare"), "spare 0x0020", "own label for undeclared bits")
H.eq(values.flags_text(65536, {}), "unknown bits 0x10000", "more than four hex digits")
H.eq(values.flags_text(6, { [1] = "b1", [2] = "b2" }), "b1, b2", "labels by bit number")
H.eq(values.flags_text(3, { { value = 0, label = "zero" } }), "zero, unknown bits 0x0002", "parsed entries")

H.done()
