package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local seen = {}
local answer
local stubs = {
  choose = function(title, options, initial, _, headings)
    seen.title, seen.options, seen.initial, seen.headings = title, options, initial, headings
    if answer then return answer end
    return nil, "cancelled"
  end,
}
local ch = H.load("scripts/lib/choose", stubs)

-- An initial outside the list (or not a whole number) preselects the first.
local initials = { { nil, 1 }, { 1, 1 }, { 3, 3 }, { 0, 1 }, { 4, 1 }, { -2, 1 }, { 2.0, 2 }, { 2.5, 1 }, { "2", 2 }, { "x", 1 } }
answer = 2
for _, c in ipairs(initials) do
  seen.initial = nil
  H.eq(ch.one("T", { "a", "b", "c" }, c[1]), 2, "one returns the index")
  H.eq(seen.initial, c[2], "initial " .. tostring(c[1]))
end

seen.title = "untouched"
H.eq(ch.one("T", {}), nil, "empty options give nil")
H.eq(seen.title, "untouched", "nothing is asked for an empty list")
answer = nil
local index, why = ch.one(nil, { "a" })
H.eq(index, nil, "no choice")
H.eq(why, "cancelled", "the reason is passed on")
H.eq(seen.title, "", "a missing title is empty")

-- pick labels items through describe and answers the item and its index.
answer = 2
local items = { { n = "pump", d = "idle" }, { n = "fan" } }
local item, i = ch.pick("Device", items, function(x) return x.n, x.d end)
H.eq(item, items[2], "picked item")
H.eq(i, 2, "picked index")
H.same(seen.options, { "pump  \27[2midle\27[0m", "fan" }, "labels with dimmed details")
ch.pick("Numbers", { 10, 20 })
H.same(seen.options, { "10", "20" }, "items without describe")
H.eq(ch.pick("Nothing", {}), nil, "pick from an empty list")
H.eq(seen.headings, nil, "a list without headings passes none")

-- Headings name the items after them and are never choices: the chosen item and its
-- index are the list's own, and an item's own heading field is no heading.
answer = 3
local sectioned = { ch.heading("Motor"), { n = "poles" }, { n = "rs", heading = "mine" }, ch.heading("Sensor"),
  ch.heading("Hall"), { n = "offset" } }
item, i = ch.pick("Params", sectioned, function(x) return x.n end)
H.eq(item, sectioned[6], "the third choice is the item after the headings")
H.eq(i, 6, "its index in the list")
H.same(seen.options, { "poles", "rs", "offset" }, "only the items are choices")
H.same(seen.headings, { [1] = "Motor", [3] = "Hall" }, "a heading stands above the next item; the last one wins")
H.eq(ch.pick("Only headings", { ch.heading("Empty") }), nil, "a list of headings alone offers nothing")

H.done()
