-- usage: — ask every protocol to look for devices on the network
--[[ help
/protocols/bin/discover-net

Runs every enabled protocol's own network discovery. What they find is published
under /transports/net, where the connect wizard and the connection dialog already
look. The network transport has no scan of its own: what finds things on a network
is a protocol (the JQQ protocol multicasts a request and reads the replies). A
published endpoint carries ip and port rather than a connection string, and
/transports/net/bin/open builds the connection string from the two.
]]
local live = use("/scripts/lib/live")
local ansi = use("/scripts/lib/ansi")

if #arg > 0 then
  ansi.error("usage: /protocols/bin/discover-net")
  return 1
end
local asked, failed = 0, {}
for _, p in ipairs(live.with_verb("discover-net")) do
  asked = asked + 1
  if exec({ p.verb }) ~= 0 then failed[#failed + 1] = p.name end
end
if asked == 0 then
  ansi.error("no enabled protocol can discover devices on the network")
  return 1
end
if #failed > 0 then
  ansi.error("network discovery failed for " .. table.concat(failed, ", "))
  return 1
end
return 0
