package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local H = require("harness")
local F = require("fake_ns")

local ns = F.new()
local comm = ns.env.use("/scripts/lib/comm")

-- Addresses from the same words as the compiled layer.
H.eq(comm.transport("net"), "/transports/net", "transport")
H.eq(comm.bus("usb"), "/transports/usb/bus", "bus")
H.eq(comm.endpoint("serial", "COM7"), "/transports/serial/bus/COM7", "endpoint")
H.eq(comm.manual("net"), "/transports/net/manual", "manual draft")
H.eq(comm.verb("listen", "open"), "/transports/listen/bin/open", "verb")
H.raises(function() comm.endpoint("serial", "a/b") end, "an endpoint is one name", "a path is no endpoint name")
H.raises(function() comm.transport("..") end, "a transport is one name", "dots are no transport")
H.eq(comm.link("3"), "/conn/live/3", "a link id")
ns.dir("/conn")
ns.dir("/conn/services")
ns.dir("/conn/services/live")
ns.dir("/conn/services/live/4")
H.eq(comm.link("4"), "/conn/services/live/4", "a service socket by its id")
H.eq(comm.link("/conn/live/9"), "/conn/live/9", "an address stays")
H.eq(comm.input("3"), "/conn/live/3/in/0", "input 0")
H.eq(comm.output("3", 1), "/conn/live/3/out/1", "output 1")

-- Opening runs the transport's verb and answers the link it made.
local asked
ns.verb("/transports/net/bin/open", function(words) asked = words; return 0, "/conn/live/12\n" end)
H.eq(comm.open("net", "10.0.0.5", 4004), "/conn/live/12", "open answers the link's address")
H.same(asked, { "/transports/net/bin/open", "10.0.0.5", "4004" }, "open passes its words")
ns.verb("/transports/listen/bin/open", function() return 1, "\27[91mnope\27[0m\n" end)
local at, why = comm.open("listen", 1)
H.eq(at, nil, "a refused open answers nothing")
H.eq(why, "nope", "and what the verb said, without its colour")
ns.verb("/conn/bin/open", function(words) asked = words; return 0, "/conn/live/13\n" end)
H.eq(comm.open_conn("NETW/1.2.3.4/1/1000", "/transports/net/bus/x"), "/conn/live/13", "open_conn")
H.same(asked, { "/conn/bin/open", "NETW/1.2.3.4/1/1000", "--from=/transports/net/bus/x" }, "open_conn words")

-- The listener library finds the clients its listener accepted.
local listener = ns.env.use("/scripts/lib/listener")
ns.dir("/conn/services/live/20")
ns.value("/conn/services/live/20/info", "conn: LSTN/127.0.0.1/4004\naccepted: now\nby: 4\n")
ns.value("/conn/services/live/20/state", "connected")
ns.dir("/conn/services/live/21")
ns.value("/conn/services/live/21/info", "conn: LSTN/127.0.0.1/4004\naccepted: now\nby: 40\n")
H.same(listener.clients("/conn/services/live/4"), { "/conn/services/live/20" }, "only its own clients")
local made
ns.verb("/sim/registered/echo/bin/create", function(words) made = words; return 0, "/sim/live/1\n" end)
local handlers = {}
H.eq(listener.supervise("/conn/services/live/4", "/sim/registered/echo", handlers), 1, "one client served")
H.same(made, { "/sim/registered/echo/bin/create", "--input=/conn/services/live/20/in/0",
  "--output=/conn/services/live/20/out/0" }, "the handler gets the client's pipes")
ns.value("/conn/services/live/20/state", "disconnected")
local dropped
ns.verb("/sim/bin/drop", function(words) dropped = words; return 0 end)
ns.verb("/conn/services/live/20/bin/close", function() return 0 end)
H.eq(listener.supervise("/conn/services/live/4", "/sim/registered/echo", handlers), 0, "a disconnected client is let go")
H.same(dropped, { "/sim/bin/drop", "1" }, "its handler is dropped")

H.done()
