-- usage: <endpoint> — does any registered protocol recognise it?
--[[ help
/protocols/bin/filter-usb <endpoint>

Exit 0 if some enabled protocol recognises that USB endpoint, non-zero if none does.
Prints nothing: whoever asked wants the answer, not a report.

The answer is a status so that the connect command can ask it with a plain command
call, which hands back a status and nothing else. The convention it relies on:
    /protocols/registered/<name>/bin/filter-usb <endpoint>   exit 0 = mine
    /protocols/registered/<name>/enabled                     "0" takes it out
]]
local live = use("/scripts/lib/live")

if #arg ~= 1 then return 2 end
local endpoint = arg[1]
if endpoint:sub(1, 1) ~= "/" then endpoint = "/transports/usb/bus/" .. endpoint end
for _, p in ipairs(live.with_verb("filter-usb")) do
  if exec({ p.verb, endpoint }, true) == 0 then return 0 end
end
return 1
