-- usage: — what is connected, and what is on it
--[[ help
links

One row per open link: its transport, its state and the addresses of its pipes,
and underneath whatever the protocols made of it. Links that disconnected or failed
come last, apart, with the way to close them. It says link and not device on
purpose: a link is an open cable, a device is what answered a protocol on it,
published under /dev/live. /conn/bin/list gives the same facts tersely.
]]
local live = use("/scripts/lib/live")
local ansi = use("/scripts/lib/ansi")

if #arg > 0 then
  ansi.error("usage: links")
  return 1
end

local function pipes(link, side)
  local names = {}
  for _, k in ipairs(ls(link .. "/" .. side) or {}) do names[#names + 1] = link .. "/" .. side .. "/" .. k end
  return names
end

local open = ls(live.links) or {}
-- Slots by number, as they were given, not as text ("10" after "9").
table.sort(open, function(a, b)
  local na, nb = tonumber(a), tonumber(b)
  if na and nb and na ~= nb then return na < nb end
  if (na == nil) ~= (nb == nil) then return na ~= nil end
  return a < b
end)
if #open == 0 then
  print("no link is open — connect opens one")
  return 0
end
local function show(name)
  local link = live.links .. "/" .. name
  local kind = (meta(link) or {})["link.kind"] or "?"
  local state = live.state(link) or "?"
  local style = state == "connected" and ansi.green or (state == "connecting" and ansi.yellow or ansi.red)
  -- Targets, errors and captions come from the other end: shown escaped.
  local target = printable(live.value(link .. "/target") or "")
  print(string.format("%s  %s  %s  %s", link, kind, ansi.paint(style, state), target))
  local ins, outs = pipes(link, "in"), pipes(link, "out")
  if #ins + #outs > 0 then
    print(ansi.paint(ansi.dim, "    in " .. table.concat(ins, " ") .. "   out " .. table.concat(outs, " ")))
  end
  local why = live.value(link .. "/error") or ""
  if why ~= "" then print(ansi.paint(ansi.dim, "    " .. printable(why))) end
  for _, device in ipairs(live.devices(link)) do
    local caption = (meta(device) or {}).caption or ""
    local address = live.value(device .. "/address")
    print(string.format("    %s  %s%s  %s", device, live.value(device .. "/protocol") or "?",
      address and (" at " .. printable(address)) or "", printable(caption)))
  end
end

-- A link that disconnected or failed carries nothing again: it is listed apart, after
-- those that work, with the way to close it.
local working, ended = {}, {}
for _, name in ipairs(open) do
  local state = live.state(live.links .. "/" .. name)
  local list = (state == "disconnected" or state == "failed") and ended or working
  list[#list + 1] = name
end
for _, name in ipairs(working) do show(name) end
if #ended > 0 then
  if #working > 0 then print("") end
  print(ansi.paint(ansi.dim, #ended .. " ended link(s): nothing travels on them again — `disconnect " .. ended[1] ..
    "` closes one"))
  for _, name in ipairs(ended) do show(name) end
end
return 0
