-- usage: [<connection>] — find JQQ devices on the local network, over a multicast link
--[[ help
discover-net [<connection>] — find JQQ devices on the local network, over a multicast link

Multicasts a discovery request to the JQQ discovery group and prints every device
that answers within a second: its address, identifier, serial number, MAC address,
network state (dhcp or static) and the TCP ports it offers. Each is published as an
endpoint under /transports/net/bus (its ip, its first port and protocol jqq), where
the connection dialog finds it. Without a connection it uses the multicast link
already open on the group, or joins the group for the while.
]]
local discovery = use("/protocols/registered/jqq/lib/discovery")

if #arg > 1 then error("usage: discover-net [<connection>]", 0) end
local link, opened = discovery.link(arg[1])
if not link then error(opened, 0) end
local answers, why = discovery.ask(link, "discover", {}, 1)
if opened then discovery.close(link) end
if not answers then error(why, 0) end
for _, a in ipairs(answers) do
  print(string.format("%-15s  uid %s  S/N %s  MAC %s  %s  ports %s", discovery.ip_text(a.ip), a.uid, a.serial,
    discovery.mac_text(a.mac), a.dhcp ~= 0 and "dhcp" or "static", a.ports ~= "" and a.ports or "none"))
  local published, why = discovery.publish(a)
  if not published then print("\27[93m" .. why .. "\27[0m") end
end
print(#answers .. " device(s) answered")
return 0
