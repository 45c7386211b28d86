-- usage: [<slot> | current] — close a link, with a menu when there is a choice
--[[ help
disconnect [<slot> | current | plain]

With one link open it closes that one; with several it asks which, in the menu
`connect` uses. A slot can be named outright, as `disconnect 2` or
`disconnect /conn/live/2`. `connect --off` is the same thing and comes here.
current closes the link of the current device, the one /dev/current names —
what the window's Disconnect button runs. plain asks with the numbered list
even where a cursor works.

Underneath is /conn/live/<n>/bin/close.
]]
local comm = use("/scripts/lib/comm")
local choose = use("/scripts/lib/choose")
local ansi = use("/scripts/lib/ansi")

local function refuse(text)
  ansi.error(text)
  return 1
end

local word = arg[1]
if #arg > 1 then return refuse("usage: disconnect [<slot> | current | plain]") end
if word == "plain" then
  asking("plain")
  word = nil
end

local link
if word == "current" then
  local target = link_target("/dev/current/link")
  if not target or not exists(target .. "/bin/close") then
    return refuse("no device is connected — there is no current link to close")
  end
  link = target
elseif word ~= nil then
  link = word:sub(1, 1) == "/" and tostring(node(word)) or ("/conn/live/" .. word)
  if not link:match("^/conn/live/[^/]+$") or not exists(link .. "/bin/close") then
    return refuse(word .. ": no such link — /conn/bin/list shows what is open")
  end
else
  local open = ls("/conn/live") or {}
  if #open == 0 then
    print("no link is open")
    return 0
  end
  local function describe(name)
    local at = "/conn/live/" .. name
    return name, tostring(read(at .. "/target") or "") .. "  " .. tostring(read(at .. "/state") or "")
  end
  local chosen = #open == 1 and open[1] or choose.pick("Close which link?", open, describe)
  if not chosen then return refuse("nothing chosen") end
  link = "/conn/live/" .. chosen
end
local closed, why = comm.close(link)
if not closed then return refuse(link .. ": " .. tostring(why)) end
ansi.ok(link .. " closed")
return 0
