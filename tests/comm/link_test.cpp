// The link object: construction, activation, events and state, pipes, deliveries,
// sinks and the rules of closing, over the transport library's scripted backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "comm/text.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "link_fake.hpp"

namespace comm::testing {
namespace {

// The event borrows the text and copies nothing, so e.data is valid as long as the caller's
// characters are. The calls below pass literals, which outlive the event. With no text the size is
// 0, the case where the link must supply its own wording.
libcomm::Event event(int kind, std::string_view text = {}, int handle = 1, int pipe = 0) {
    libcomm::Event e;
    e.kind = kind;
    e.handle = handle;
    e.pipe = pipe;
    e.data = reinterpret_cast<const std::uint8_t*>(text.data());
    e.size = static_cast<int>(text.size());
    return e;
}

// Reads up to the first answer that is not a record, so it returns what the stream holds now and
// does not wait for more. A stream that cannot be opened yields one marker string, so a check for
// emptiness fails instead of passing by accident.
std::vector<std::string> drain(const infra::path& stream) {
    std::vector<std::string> out;
    auto reader = infra::unchecked::open_reader(stream, false);
    if (!reader) return {"<no reader>"};
    for (;;) {
        auto got = reader->read();
        if (got.status != infra::StreamRead::record) break;
        out.push_back(got.bytes);
    }
    return out;
}

using LinkTest = FakeLinkTest;

// Nothing here activates the link: the state, target text, metadata and verbs must all be present
// from construction, with the state still "connecting" and the error empty.
TEST_F(LinkTest, ConstructionDescribesTheLink) {
    auto link = made({"connection", "--conn=USRT/(COM3)/9600/8/1/0/0", "--from=/transports/serial/bus/COM3"});
    ASSERT_TRUE(link);
    std::string at = link->address().str();
    EXPECT_EQ(read(at + "/state"), "connecting");
    EXPECT_EQ(read(at + "/error"), "");
    EXPECT_EQ(read(at + "/conn"), "USRT/(COM3)/9600/8/1/0/0");
    EXPECT_EQ(read(at + "/target"), "serial COM3 9600 baud");
    EXPECT_TRUE(read(at + "/info").starts_with("conn: USRT/(COM3)/9600/8/1/0/0\nopened: "));
    // The symlink is stored relative to the link's own directory. Three steps up from
    // /conn/live/<name> reach the root, and the rest is the path given with --from.
    EXPECT_EQ(infra::read_symlink(infra::path(at + "/from")).value().str(), "../../../transports/serial/bus/COM3");
    auto meta = infra::unchecked::stat(infra::path(at));
    EXPECT_EQ(meta.caption, "Link " + link->name());
    EXPECT_EQ(meta.extra["link.kind"], "serial");
    EXPECT_EQ(meta.extra["link.slot"], link->name());
    EXPECT_TRUE(infra::unchecked::stat(infra::path(at + "/state")).readonly);
    EXPECT_TRUE(infra::is_executable(infra::path(at + "/bin/close")));
    EXPECT_TRUE(infra::is_executable(infra::path(at + "/bin/activate")));
    EXPECT_TRUE(infra::is_executable(infra::path(at + "/bin/run")));
}

TEST_F(LinkTest, FactoryRefusals) {
    std::string id;
    auto none = infra::make_instance("/conn", "connection", id, infra::path("/"), {"connection"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "a connection factory needs --conn=<transport connection string>");
    id.clear();
    // "NETW/" is 5 bytes, so 123 digits make 128 and are refused, while the 122 digits further
    // down make 127, the longest string accepted.
    auto long_one = infra::make_instance("/conn", "connection", id, infra::path("/"),
                                         {"connection", "--conn=NETW/" + std::string(123, '1')});
    ASSERT_FALSE(long_one);
    EXPECT_EQ(long_one.error(), "a connection string is at most 127 bytes — this one has 128");
    // A refused factory call must leave nothing registered; both refusals have happened by this
    // point.
    EXPECT_TRUE(detail::list_link_ids().empty());
    id.clear();
    EXPECT_TRUE(infra::make_instance("/conn", "connection", id, infra::path("/"),
                                     {"connection", "--conn=NETW/" + std::string(122, '1')}));
}

TEST_F(LinkTest, ActivationIsOnceAndAcceptedClientsAreTheListeners) {
    auto link = open();
    ASSERT_TRUE(link);
    EXPECT_EQ(read(link->address().str() + "/state"), "connected");
    // open() has already activated the link, so a repeated activation answers success and changes
    // nothing the caller must handle.
    EXPECT_TRUE(link->activate());
    // The string is a listener's, yet --accepted makes this the client side, so listener() is
    // false. The value also follows --conn as a separate word here, where other tests join it with
    // an equals sign.
    auto client = made({"connection", "--conn", "LSTN/127.0.0.1/4004", "--accepted"});
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->listener());
    EXPECT_EQ(client->activate().error(), "a listener activates its accepted client");
    // Closing works on a link that was not activated. Afterwards the closing refusal takes
    // precedence over the one for accepted clients, which the same call gave a moment earlier.
    ASSERT_TRUE(client->close());
    EXPECT_EQ(client->activate().error(), "this connection is closing; create a new connection");
}

TEST_F(LinkTest, PipeLayoutsBecomeNodesOrFailTheLink) {
    struct Case {
        // Each record is index, direction and address, with 0 for an input and 1 for an output.
        // Order is free, but the indices of a direction must run from 0 without repeats or gaps:
        // {1, 0, 0} alone fails because input 0 is absent, and {0, 2, 0} fails on its direction.
        // An empty layout fails a NETW link but leaves a listener connected.
        std::vector<libcomm_pipe_record> layout;
        const char* conn;
        const char* pipes;  // the pipes text, or null when the link fails
        const char* error;
    } cases[] = {
        {{{0, 0, 0}, {0, 1, 0}}, "NETW/127.0.0.1/9/1000", "1 in, 1 out", ""},
        {{{1, 0, 0x82}, {0, 1, 0x01}, {0, 0, 0x81}}, "NETW/127.0.0.1/9/1000", "2 in, 1 out", ""},
        {{{0, 0, 0}, {0, 0, 0}},
         "NETW/127.0.0.1/9/1000",
         nullptr,
         "transport returned duplicate or invalid pipe indices"},
        {{{1, 0, 0}}, "NETW/127.0.0.1/9/1000", nullptr, "transport returned duplicate or invalid pipe indices"},
        {{{0, 2, 0}}, "NETW/127.0.0.1/9/1000", nullptr, "transport returned duplicate or invalid pipe indices"},
        {{}, "NETW/127.0.0.1/9/1000", nullptr, "transport reported no pipes; connection is not usable"},
        {{}, "LSTN/127.0.0.1/9", "unknown", ""},
    };
    for (const auto& c : cases) {
        // One script serves all the cases, so the flags left by the previous connection are
        // cleared first. The layout has to be in place before the open, because the link asks for
        // its pipes while opening.
        rearm();
        script.set_layout(c.layout);
        if (c.pipes) {
            auto link = open(c.conn);
            ASSERT_TRUE(link);
            std::string at = link->address().str();
            EXPECT_EQ(read(at + "/state"), "connected") << c.conn;
            EXPECT_EQ(read(at + "/pipes"), c.pipes);
            ASSERT_TRUE(link->close());
        } else {
            // The open answers with the reason and leaves no dead link behind.
            auto id = detail::open_connection(c.conn, nullptr);
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error(), c.error);
            EXPECT_TRUE(detail::list_link_ids().empty());
            auto lines = logged();
            // The link's name changes with each open and the link is already gone, so the log line
            // is matched by its fixed beginning and by its end, which carries the connection
            // string and the reason.
            EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& line) {
                                       return line.starts_with("[error] /conn/live/") &&
                                              line.ends_with(fmt::format(" failed — {} — {}", c.conn, c.error));
                                   }),
                      lines.end());
        }
    }
    rearm();
    // The records arrive as input 1, output 0, input 0, so the checks below show that nodes are
    // named by the index in the record and not by its position in the list.
    script.set_layout({{1, 0, 0x82}, {0, 1, 0x01}, {0, 0, 0x81}});
    auto link = open();
    std::string at = link->address().str();
    auto in1 = infra::unchecked::stat(infra::path(at + "/in/1"));
    EXPECT_EQ(in1.caption, "Input 1");
    EXPECT_EQ(in1.extra["link.conn"], link->name());
    EXPECT_EQ(in1.extra["link.pipe"], "1");
    EXPECT_EQ(in1.extra["link.dir"], "in");
    // The address is shown in hex with two digits, so 0x01 keeps its leading zero.
    EXPECT_EQ(in1.extra["link.address"], "0x82");
    auto out0 = infra::unchecked::stat(infra::path(at + "/out/0"));
    EXPECT_EQ(out0.caption, "Output 0");
    EXPECT_EQ(out0.extra["link.dir"], "out");
    EXPECT_EQ(out0.extra["link.address"], "0x01");
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "/out/0")).error(),
              "an output is written, not read — what ARRIVES is in ../in");
    EXPECT_TRUE(infra::is_wire(infra::path(at + "/out/0")));
    // Although it is marked as a wire and refuses reads, the output still resolves to an ordinary
    // value node, so code that looks at the kind alone cannot tell it apart.
    EXPECT_EQ(infra::resolve(infra::path(at + "/out/0"))->node->kind(), infra::NodeKind::value);
    // A walk over the link lists its output without reading or entering it.
    std::vector<std::string> wires;
    for (infra::recursive_directory_iterator walk{infra::path(at)}; !walk.at_end(); ++walk)
        if (walk->wire) wires.push_back(walk->address.str());
    // The exact comparison also shows that neither of the two inputs counts as a wire.
    EXPECT_EQ(wires, std::vector<std::string>{at + "/out/0"});
}

TEST_F(LinkTest, ActivationPassesTheKeepAliveSettingsClamped) {
    // Numbers outside the range move to its nearest end, and text that is no number takes the
    // default. Idle 9999 becomes 3600 and -4 becomes 0; interval 0 becomes 1 and 601 becomes 600;
    // count 31 becomes 30. The default is 3 for count "abc" and 5 for an empty idle.
    struct Case {
        const char *idle, *interval, *count;
        int want_idle, want_interval, want_count;
    } cases[] = {
        {"9999", "0", "abc", 3600, 1, 3},
        {"-4", "601", "31", 0, 600, 30},
        {"", "7", "2", 5, 7, 2},
    };
    for (const auto& c : cases) {
        // The settings are written before the open because activation is what hands them to the
        // library. The library options are then read without a handle, so each pass must see the
        // values of its own open.
        setting("net/keepalive-idle", c.idle);
        setting("net/keepalive-interval", c.interval);
        setting("net/keepalive-count", c.count);
        rearm();
        auto link = open();
        ASSERT_TRUE(link);
        // The -1 passed along matches none of the wanted values, so an option that was not set
        // cannot pass for a correct one.
        EXPECT_EQ(libcomm_get_option("TCP_KEEPALIVE_IDLE_S", -1), c.want_idle) << c.idle;
        EXPECT_EQ(libcomm_get_option("TCP_KEEPALIVE_INTERVAL_S", -1), c.want_interval) << c.interval;
        EXPECT_EQ(libcomm_get_option("TCP_KEEPALIVE_COUNT", -1), c.want_count) << c.count;
        ASSERT_TRUE(link->close());
    }
}

TEST_F(LinkTest, EventsMoveStateAndError) {
    // The link is not activated, so no worker competes with the events that the test hands to
    // on_event directly.
    auto link = made({"connection", "--conn=NETW/127.0.0.1/9/1000"});
    ASSERT_TRUE(link);
    std::string at = link->address().str();
    EXPECT_EQ(link->on_event(event(LIBCOMM_EVENT_OPEN_FAILED)), 0);
    EXPECT_EQ(read(at + "/state"), "failed");
    EXPECT_EQ(read(at + "/error"), "Transport supplied no failure detail");
    // A close after a failure keeps "failed" rather than turning it into "disconnected", and a
    // close without text does not overwrite the recorded error. The log still reports the
    // disconnect.
    EXPECT_EQ(link->on_event(event(LIBCOMM_EVENT_CLOSED)), 0);
    EXPECT_EQ(read(at + "/state"), "failed");
    EXPECT_EQ(read(at + "/error"), "Transport supplied no failure detail");
    EXPECT_EQ(logged().back(), "[info] " + at + " disconnected");
    // When the close does bring a reason, that reason replaces the earlier error text.
    link->on_event(event(LIBCOMM_EVENT_CLOSED, "peer reset"));
    EXPECT_EQ(read(at + "/error"), "peer reset");

    auto other = made({"connection", "--conn=NETW/127.0.0.1/9/1000"});
    // Creates the input and output nodes without an activation, so the data events below have an
    // in/0 to land in.
    other->build_accepted_pipes();
    std::string there = other->address().str();
    other->on_event(event(LIBCOMM_EVENT_DATA, "one"));
    // An empty payload without a source is dropped, while the same payload with has_source set is
    // a real empty datagram and is kept as an empty record. Together with the event for pipe 5,
    // which does not exist, the four events leave just "one" and "" in input 0.
    other->on_event(event(LIBCOMM_EVENT_DATA, ""));
    auto empty_datagram = event(LIBCOMM_EVENT_DATA, "");
    empty_datagram.has_source = true;
    other->on_event(empty_datagram);
    other->on_event(event(LIBCOMM_EVENT_DATA, "lost", 1, 5));
    EXPECT_EQ(drain(infra::path(there + "/in/0")), (std::vector<std::string>{"one", ""}));
    // The return value steers the transport: 0 lets it carry on, 1 asks it to stop. The oversized
    // datagram is the first event here that answers 1.
    EXPECT_EQ(other->on_event(event(LIBCOMM_EVENT_DATAGRAM_TOO_LARGE)), 1);
    EXPECT_EQ(read(there + "/state"), "failed");
    EXPECT_EQ(read(there + "/error"), "UDP datagram exceeded the receive capacity; connection stopped");
    // Failing the link also ends its inputs, so a late write into the ring is refused.
    EXPECT_FALSE(infra::unchecked::write(infra::path(there + "/in/0"), "late"));
}

TEST_F(LinkTest, AnOversizedDatagramFailsTheLinkAndEndsItsInputs) {
    auto link = open();
    std::string at = link->address().str();
    // The reader is opened before the failure, so the test can watch an existing reader being told
    // that the stream has finished.
    auto reader = infra::unchecked::open_reader(infra::path(at + "/in/0"), false);
    ASSERT_TRUE(reader);
    {
        // The link's worker reads the script concurrently, hence the lock. The result is set
        // before the push, so the pushed bytes are already met with the too-large answer.
        std::lock_guard lock(script.mutex);
        script.read_result = LIBCOMM_READ_TOO_LARGE;
    }
    script.push("too big");
    ASSERT_TRUE(wait_state(at, "failed"));
    EXPECT_EQ(read(at + "/error"), "UDP datagram exceeded the receive capacity; connection stopped");
    EXPECT_TRUE(wait_until([&] { return reader->read().status == infra::StreamRead::finished; }));
}

TEST_F(LinkTest, ListenerLearnsItsHandleAndRefusesStrangers) {
    auto listener = made({"connection", "--conn=LSTN/127.0.0.1/9"});
    ASSERT_TRUE(listener);
    EXPECT_TRUE(listener->listener());
    // A listener that was not activated takes its handle from the first event, here 40. Data under
    // handle 41 then belongs to nobody it knows, so it answers 1 and no client link is created for
    // it.
    EXPECT_EQ(listener->on_event(event(LIBCOMM_EVENT_IDLE, {}, 40)), 0);
    EXPECT_EQ(listener->on_event(event(LIBCOMM_EVENT_DATA, "x", 41)), 1);
    EXPECT_EQ(detail::list_link_ids().size(), 1U);
}

TEST_F(LinkTest, DataReachesTheRingAndCloseEndsIt) {
    auto link = open();
    std::string at = link->address().str();
    auto reader = infra::unchecked::open_reader(infra::path(at + "/in/0"), false);
    ASSERT_TRUE(reader);
    script.push("hello");
    script.push("world");
    std::vector<std::string> got;
    ASSERT_TRUE(wait_until([&] {
        auto r = reader->read();
        // A poll that finds no record yet is simply retried. Records collect across polls, and the
        // two pushes must arrive as two records, not merged into one.
        if (r.status == infra::StreamRead::record) got.push_back(r.bytes);
        return got.size() == 2;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "world"}));
    ASSERT_TRUE(link->close());
    EXPECT_FALSE(infra::exists(infra::path(at)));
    // The reader outlives the removed node and still gets a proper end of stream instead of
    // waiting for data that cannot come.
    EXPECT_TRUE(wait_until([&] { return reader->read().status == infra::StreamRead::finished; }));
}

TEST_F(LinkTest, WritesGoOutUnlessClaimedOrClosing) {
    auto link = open();
    std::string at = link->address().str();
    ASSERT_TRUE(infra::unchecked::write(infra::path(at + "/out/0"), "ping"));
    EXPECT_EQ(script.written, "ping");

    auto claim = detail::claim_endpoint(infra::path(at + "/out/0"), detail::ClaimMode::normal, {}, "proto");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(infra::unchecked::stat(infra::path(at + "/out/0")).extra["link.claimed-by"], "proto");
    // A claim shuts out plain writes to the node as well as a second claim; the claimant itself
    // writes through write_within.
    EXPECT_EQ(infra::unchecked::write(infra::path(at + "/out/0"), "x").error(), "output 0 is claimed by proto");
    auto second = detail::claim_endpoint(infra::path(at + "/out/0"), detail::ClaimMode::normal, {}, "other");
    EXPECT_EQ(second.error(), at + "/out/0 is claimed by proto");
    auto bytes = std::as_bytes(std::span<const char>("abc", 3));
    EXPECT_EQ(detail::write_within(*claim, bytes, 1000).value(), 3U);
    // 2147483648 is one more than a signed 32-bit int can hold, so the budget is refused before
    // anything is sent. A budget of 0 is valid but expires at once with 0 of 3 bytes sent.
    EXPECT_EQ(detail::write_within(*claim, bytes, 2147483648ULL).error(),
              "write timeout must fit a nonnegative millisecond budget");
    EXPECT_EQ(detail::write_within(*claim, bytes, 0).error(), at + "/out/0: 0 of 3 bytes sent: connection timeout");
    EXPECT_TRUE(claim->release());
    ASSERT_TRUE(infra::unchecked::write(infra::path(at + "/out/0"), "!"));
    // written accumulates over the whole test: "ping", one "abc" from the claim, then "!". The
    // refused and timed-out writes must have added nothing.
    EXPECT_EQ(script.written, "pingabc!");

    // The backend takes 2 bytes and then reports an error, so the message must give the partial
    // count, 2 of 4, and not just the failure.
    script.write_max = 2;
    script.write_result = -1;
    auto short_write = infra::unchecked::write(infra::path(at + "/out/0"), "long");
    ASSERT_FALSE(short_write);
    EXPECT_EQ(short_write.error(), "output 0: 2 of 4 byte(s) went: connection error");
    script.write_max = 1 << 30;
    script.write_result = 0;

    // Keeps the node past its removal from the tree. While the test still holds the link, a write
    // is told that it is closing; once that reference goes, the node finds no link at all. The
    // node therefore does not keep its link alive.
    auto held = infra::resolve(infra::path(at + "/out/0"))->node;
    ASSERT_TRUE(link->close());
    EXPECT_EQ(held->write("x").error(), "the link is closing; no new writes are accepted");
    link.reset();
    EXPECT_EQ(held->write("x").error(), "the link has been closed");
    EXPECT_EQ(held->meta().extra["link.conn"], "-");
}

TEST_F(LinkTest, ClaimsOfInputsShareOrBypass) {
    auto link = open();
    std::string in0 = link->address().str() + "/in/0";
    // Normal claims on an input can coexist, since each claimant may open its own reader. A bypass
    // claim needs the input to itself, and the refusal names the first holder.
    auto a = detail::claim_endpoint(infra::path(in0), detail::ClaimMode::normal, {}, "a");
    auto b = detail::claim_endpoint(infra::path(in0), detail::ClaimMode::normal, {}, "b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->open_reader(false));
    EXPECT_EQ(detail::claim_endpoint(
                  infra::path(in0), detail::ClaimMode::bypass, [](auto) {}, "c")
                  .error(),
              in0 + " is claimed by a");
    a->release();
    b->release();
    EXPECT_EQ(detail::claim_endpoint(infra::path(in0), detail::ClaimMode::bypass, {}, "c").error(),
              "a bypass claim on an input needs a sink — that is where the bytes go");

    // The sink runs on the link's delivering thread while the test polls, so both sides lock
    // before touching seen.
    std::mutex mutex;
    std::string seen;
    auto bypass = detail::claim_endpoint(
        infra::path(in0), detail::ClaimMode::bypass,
        [&](std::span<const std::byte> bytes) {
            std::lock_guard lock(mutex);
            seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        "sniffer");
    ASSERT_TRUE(bypass);
    EXPECT_TRUE(bypass->bypass_target());
    EXPECT_EQ(detail::claim_endpoint(infra::path(in0), detail::ClaimMode::normal, {}, "late").error(),
              in0 + " is claimed by sniffer");
    script.push("raw");
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return seen == "raw";
    }));
    // Bypassed bytes go to the sink alone; none of them enter the ring that ordinary readers use.
    EXPECT_TRUE(drain(infra::path(in0)).empty());
    EXPECT_TRUE(bypass->release());

    // The first three texts fail as numbers. "07" passes that check and fails at the lookup
    // instead, because this link has input 0 alone.
    struct Bad {
        const char* pipe;
        const char* dir;
        std::string error;
    } bad[] = {{"1x", "in", "`1x` is not an endpoint number"},
               {"-1", "in", "`-1` is not an endpoint number"},
               {"", "in", "`` is not an endpoint number"},
               {"07", "in", "the link has no such endpoint"}};
    for (const auto& c : bad) {
        // A claim identifies its endpoint by the node's metadata, so a plain value carrying
        // link.conn, link.pipe and link.dir gets as far as the number check. The first removal
        // finds nothing, which is why its result is ignored.
        infra::path fake = link->address() / "in" / "fake-endpoint";
        (void)infra::unchecked::rm(fake);
        ASSERT_TRUE(infra::unchecked::mkvalue(fake, "", nullptr));
        infra::Meta meta;
        meta.extra = {{"link.conn", link->name()}, {"link.pipe", c.pipe}, {"link.dir", c.dir}};
        ASSERT_TRUE(infra::unchecked::set_meta(fake, meta));
        EXPECT_EQ(detail::claim_endpoint(fake, detail::ClaimMode::normal, {}, "x").error(),
                  fake.str() + ": " + c.error);
    }
    EXPECT_EQ(detail::claim_endpoint("/conn", detail::ClaimMode::normal, {}, "x").error(),
              "/conn: not a link endpoint");
}

TEST_F(LinkTest, ASinkThatThrowsFailsTheLink) {
    auto link = open();
    std::string at = link->address().str();
    auto claim = detail::claim_endpoint(
        infra::path(at + "/in/0"), detail::ClaimMode::bypass, [](auto) { throw std::runtime_error("parser choked"); },
        "p");
    ASSERT_TRUE(claim);
    script.push("x");
    ASSERT_TRUE(wait_state(at, "failed"));
    // The exception must not escape into the transport. Its text becomes the link's error, the
    // link starts closing, and later data events are answered with 1.
    EXPECT_EQ(read(at + "/error"), "parser choked");
    EXPECT_TRUE(link->closing());
    EXPECT_EQ(link->on_event(event(LIBCOMM_EVENT_DATA, "y")), 1);
}

TEST_F(LinkTest, CloseFromInsideASinkOnlyRequestsTheStop) {
    auto link = open();
    std::string at = link->address().str();
    std::atomic<bool> answered{false};
    std::string inside, released;
    // The sink needs the claim that is only being created, so it goes through this pointer. It is
    // set before the push, and the push is what first runs the sink.
    detail::Claim* self = nullptr;
    auto claim = detail::claim_endpoint(
        infra::path(at + "/in/0"), detail::ClaimMode::bypass,
        [&](auto) {
            // Closing waits for running callbacks, so a full close from within one would wait for
            // itself. The call therefore requests the stop and returns an error, and release
            // likewise returns without waiting.
            auto closed = link->close();
            inside = closed ? "<closed>" : closed.error();
            released = self->release() ? "waited" : "returned";
            // Stored last, so once the test sees true, both strings are complete and can be read
            // without a lock.
            answered.store(true);
        },
        "p");
    ASSERT_TRUE(claim);
    self = &*claim;
    script.push("x");
    ASSERT_TRUE(wait_until([&] { return answered.load(); }));
    EXPECT_EQ(inside, "stop requested from a transport callback; close outside the callback to wait");
    EXPECT_EQ(released, "returned");
    EXPECT_TRUE(link->close());
    EXPECT_FALSE(infra::exists(infra::path(at)));
}

TEST_F(LinkTest, CloseFromInsideAWriteOnlyRequestsTheStop) {
    auto link = open();
    std::string at = link->address().str();
    std::string inside;
    // The hook runs on the thread that writes, so this close comes from inside the very write it
    // would have to wait for.
    script.during_write = [&] {
        auto closed = link->close();
        inside = closed ? "<closed>" : closed.error();
    };
    // The write already under way is allowed to finish and succeeds in full, even though the link
    // is closing by the time it returns.
    EXPECT_TRUE(infra::unchecked::write(infra::path(at + "/out/0"), "last words"));
    script.during_write = nullptr;
    EXPECT_EQ(inside, "write stop requested; close outside this write callback to wait");
    EXPECT_EQ(script.written, "last words");
    EXPECT_TRUE(link->closing());
    // The stop was only requested, so the node stays in the tree until a close from outside the
    // write completes the job.
    EXPECT_TRUE(infra::exists(infra::path(at)));
    EXPECT_EQ(infra::unchecked::write(infra::path(at + "/out/0"), "x").error(),
              "the link is closing; no new writes are accepted");
    ASSERT_TRUE(link->close());
    EXPECT_FALSE(infra::exists(infra::path(at)));
}

TEST_F(LinkTest, CloseWaitsForTheWriteInFlight) {
    auto link = open();
    std::string at = link->address().str();
    {
        std::lock_guard lock(script.mutex);
        script.write_holds = true;
    }
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        (void)infra::unchecked::write(infra::path(at + "/out/0"), "slow");
        wrote.store(true);
    });
    // The close must start while the write is truly inside the backend, so the test waits for the
    // script to report it held.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(script.mutex);
        return script.write_held;
    }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        (void)link->close();
        closed.store(true);
    });
    // closing() turns true before close() returns. Waiting for it makes sure the next write meets
    // a closing link while the first write is still held.
    ASSERT_TRUE(wait_until([&] { return link->closing(); }));
    EXPECT_EQ(infra::unchecked::write(infra::path(at + "/out/0"), "x").error(),
              "the link is closing; no new writes are accepted");
    {
        // Letting the held write go is what allows the closer to finish, so this has to come
        // before the joins.
        std::lock_guard lock(script.mutex);
        script.write_holds = false;
        script.changed.notify_all();
    }
    writer.join();
    closer.join();
    EXPECT_TRUE(wrote.load() && closed.load());
    EXPECT_FALSE(infra::exists(infra::path(at)));
}

}  // namespace
}  // namespace comm::testing
