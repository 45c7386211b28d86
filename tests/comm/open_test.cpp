// Opening links from connection strings and endpoints, and the registry's verbs:
// their texts, the console notice, and who may do what.
#include <gtest/gtest.h>

#include "comm/text.hpp"
#include "infra/exec/session.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "link_fake.hpp"

namespace comm::testing {
namespace {

using OpenTest = FakeLinkTest;

// An empty conn makes the directory without a `conn` value, which is how the tests get something
// that is not an endpoint. A failed ASSERT here leaves only this helper, not the test that called
// it.
void endpoint(std::string_view at, std::string_view conn) {
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(at), nullptr, true));
    if (!conn.empty()) {
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path(at) / "conn", conn, nullptr));
    }
}

TEST_F(OpenTest, TargetsAndTheirRefusals) {
    EXPECT_EQ(detail::open_connection("", nullptr).error(), "a connection string or an endpoint address is needed");
    endpoint("/transports/net/bus/bare", "");
    // The address is given with a trailing slash, but the refusal has to name it without one.
    auto bare = detail::open_connection("/transports/net/bus/bare/", nullptr);
    ASSERT_FALSE(bare);
    EXPECT_TRUE(bare.error().starts_with("/transports/net/bus/bare: not an endpoint — no `conn` inside it ("))
        << bare.error();

    // The value ends in a carriage return and newline, as a file or a network answer might; the
    // link's own `conn` below must come out without them.
    endpoint("/transports/net/bus/x", "NETW/127.0.0.1/1/3000\r\n");
    auto id = detail::open_connection("/transports/net/bus/x", nullptr);
    ASSERT_TRUE(id) << id.error();
    // The id is a bare name, not an address; link_path puts it under /conn/live.
    EXPECT_EQ(id->find('/'), std::string::npos);
    std::string at = detail::link_path(*id).str();
    EXPECT_EQ(at, "/conn/live/" + *id);
    EXPECT_EQ(read(at + "/conn"), "NETW/127.0.0.1/1/3000");
    // `from` is a link in the tree that leads back to the endpoint the connection string was read
    // from.
    EXPECT_EQ(infra::link_target(infra::path(at + "/from")).value().str(), "/transports/net/bus/x");

    // What a discovery answer wrote is untrusted: it opens only a TCP target.
    endpoint("/transports/net/bus/evil", "LSTN/0.0.0.0/22");
    // The refusal depends on where the string was found: an LSTN string handed straight to the
    // open verb is accepted elsewhere in these tests.
    EXPECT_EQ(detail::open_connection("/transports/net/bus/evil", nullptr).error(),
              "/transports/net/bus/evil: a network endpoint opens only a NETW connection string");
}

TEST_F(OpenTest, FailedActivationLeavesNothing) {
    detail::set_library_open_for_testing([](auto...) { return -1; });
    EXPECT_EQ(detail::open_connection("NETW/127.0.0.1/9/1000", nullptr).error(),
              "NETW/127.0.0.1/9/1000: connection error");
    EXPECT_TRUE(detail::list_link_ids().empty());
}

TEST_F(OpenTest, BluetoothPinsNeverReachTheTree) {
    auto id = detail::open_connection("BLTH/00:11:22:33:44:55/1/4321/60000/0/Meter", nullptr);
    ASSERT_TRUE(id) << id.error();
    std::string at = detail::link_path(*id).str();
    EXPECT_EQ(read(at + "/conn"), "BLTH/00:11:22:33:44:55/1/*/60000/0/Meter");
    EXPECT_EQ(read(at + "/info").find("4321"), std::string::npos);
    // The log is searched too, since a line about the opening could repeat the string as it was
    // typed.
    for (const auto& line : logged()) EXPECT_EQ(line.find("4321"), std::string::npos) << line;
}

TEST_F(OpenTest, TheConsoleIsToldWhatItConnectsTo) {
    infra::Session session({"notice", 100});
    auto& console = session.context();
    console.privilege->store(infra::Privilege::user);
    auto opened = run_as(console, {"/conn/bin/open", "NETW/127.0.0.1/9/1000"});
    ASSERT_EQ(opened.status, 0) << opened.error;
    std::string at = opened.answer;
    // The link keeps both the path of the session's output, built from the session name, and the
    // id of that very stream.
    EXPECT_EQ(read(at + "/console-output"), "/tty/notice/out");
    EXPECT_EQ(read(at + "/console-output-id"), std::to_string(session.state()->output->id()));
    auto listener = run_as(console, {"/conn/bin/open", "LSTN/127.0.0.1/9"});
    ASSERT_EQ(listener.status, 0) << listener.error;
    std::vector<std::string> lines;
    // This reader is opened after both verbs have run, so it has to return what the stream already
    // holds. The loop ends at the first read that is not a record.
    auto reader = session.state()->output->open(false);
    for (auto r = reader->read(); r.status == infra::StreamRead::record; r = reader->read()) lines.push_back(r.bytes);
    std::string notice = fmt::format("\033[96mConnecting to TCP 127.0.0.1:9 as {}...\033[0m\n", at);
    // The notice must appear exactly once, for the NETW link; the LSTN link opened after it must
    // add no line about listening.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);
    for (const auto& line : lines) EXPECT_EQ(line.find("listening"), std::string::npos) << line;
}

TEST_F(OpenTest, NoNoticeForServicesQuietEndpointsOrOutsideASession) {
    infra::Session session({"quiet", 100});
    auto& console = session.context();
    console.privilege->store(infra::Privilege::user);
    endpoint("/transports/net/bus/probe", "NETW/127.0.0.1/9/1000");
    infra::Meta quiet;
    // This entry in the endpoint's metadata is what keeps the notice away for the second opening
    // below; the connection string is the same as in the first.
    quiet.extra["link.probe"] = "0";
    ASSERT_TRUE(infra::unchecked::set_meta("/transports/net/bus/probe", quiet));
    // Both are opened before the loop body starts. Each link still records the console's output
    // path, so leaving out the notice does not cut the link off from its console.
    for (auto opened : {detail::open_service("NETW/127.0.0.1/9/1000", &console),
                        detail::open_connection("/transports/net/bus/probe", &console)}) {
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(read(detail::link_path(*opened).str() + "/console-output"), "/tty/quiet/out");
    }
    auto reader = session.state()->output->open(false);
    for (auto r = reader->read(); r.status == infra::StreamRead::record; r = reader->read())
        EXPECT_EQ(r.bytes.find("Connecting to"), std::string::npos) << r.bytes;

    // A context that no Session made has no console stream, so the link gets no `console-output`
    // value at all, rather than an empty one.
    infra::ExecContext outside;
    auto opened = detail::open_connection("NETW/127.0.0.1/9/1000", &outside);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(infra::exists(detail::link_path(*opened) / "console-output"));
}

TEST_F(OpenTest, OpenVerbTexts) {
    const std::string usage =
        "\033[91musage: /conn/bin/open <conn-string | endpoint> [--from=endpoint]\033[0m\n"
        "an endpoint is a directory under /transports/<transport>/bus or /transports/<transport>/manual with a "
        "`conn` inside it\n";
    // No target and two targets are both wrong counts, and both give the same usage text on the
    // output with status 1.
    for (auto words : {std::vector<std::string>{"/conn/bin/open"}, {"/conn/bin/open", "a", "b"}}) {
        auto ran = run(words);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, usage);
    }
    // An empty --from= counts as not given: the link opens and has no `from`.
    auto ran = run({"/conn/bin/open", "NETW/127.0.0.1/9/1000", "--from="});
    ASSERT_EQ(ran.status, 0) << ran.error;
    EXPECT_TRUE(ran.out.starts_with("/conn/live/"));
    EXPECT_FALSE(infra::exists(infra::path(ran.answer) / "from"));
    // An unknown option is reported as an error that names the accepted one, not as usage text on
    // the output.
    EXPECT_EQ(run({"/conn/bin/open", "--bogus", "x"}).error, "--bogus: no such option — this takes --from");
}

TEST_F(OpenTest, CloseAndListVerbTexts) {
    // The links are the system's own (opened at root), which only root closes.
    set_privilege(infra::Privilege::root);
    // With nothing open, a close without arguments is a notice and status 0. Further down, with
    // links open, the same words give usage and status 1.
    auto none = run({"/conn/bin/close"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "\033[93mno link is open\033[0m\n");
    EXPECT_EQ(run({"/conn/bin/list"}).out, "no link is open\n");
    auto a = open(), b = open();
    // The emptied layout is why the third link's row says unknown where the first two say 1 in, 1
    // out.
    script.set_layout({});
    rearm();
    auto c = open("LSTN/127.0.0.1/9");
    auto usage = run({"/conn/bin/close"});
    EXPECT_EQ(usage.status, 1);
    // The usage text ends with the names of the open links in the order they were opened, so one
    // can be copied from it.
    EXPECT_EQ(usage.out, fmt::format("\033[91musage: /conn/bin/close <connection>\033[0m\nopen: {} {} {}\n", a->name(),
                                     b->name(), c->name()));
    auto list = run({"/conn/bin/list"});
    // Columns are padded on the right to 4, 14 and 12 characters with one space between them:
    // connected has nine letters, so five spaces of padding and the separator follow it.
    EXPECT_EQ(list.out,
              fmt::format("{:<4} {:<14} {:<12} {}\n{:<4} {:<14} {:<12} {}\n{:<4} {:<14} {:<12} {}\n", a->name(),
                          "connected", "1 in, 1 out", "NETW/127.0.0.1/9/1000", b->name(), "connected", "1 in, 1 out",
                          "NETW/127.0.0.1/9/1000", c->name(), "connected", "unknown", "LSTN/127.0.0.1/9"));
    auto nosuch = run({"/conn/bin/close", "999999"});
    EXPECT_EQ(nosuch.status, 1);
    EXPECT_EQ(nosuch.out, "\033[91m999999: no such link — /conn/bin/list shows what is open\033[0m\n");
    EXPECT_EQ(run({"/conn/bin/close", a->name()}).status, 0);
    EXPECT_FALSE(infra::exists(a->address()));
    // The link's own close verb takes no name, since its address already says which link is meant.
    auto own = run({b->address().str() + "/bin/close"});
    EXPECT_EQ(own.status, 0) << own.out;
    EXPECT_FALSE(infra::exists(b->address()));
    // A link is named by its address as well, as ls and the open verb print it; an
    // address that is no link's says so.
    EXPECT_EQ(run({"/conn/bin/close", "/conn/live/999999"}).out,
              "\033[91m/conn/live/999999: no such link — /conn/bin/list shows what is open\033[0m\n");
    // The last part of this address is the name of a link that is open, but the directory is not
    // where links live. It must be refused and the link left open for the next step.
    EXPECT_EQ(run({"/conn/bin/close", "/mnt/" + c->name()}).status, 1);
    auto by_address = run({"/conn/bin/close", c->address().str()});
    EXPECT_EQ(by_address.status, 0) << by_address.out;
    EXPECT_FALSE(infra::exists(c->address()));
}

TEST_F(OpenTest, OnlyTheOpenerOrAHigherLevelCloses) {
    // Both sessions are at the same level, so the refusals below come from who opened the link and
    // not from a difference in privilege.
    infra::Session mine({"mine", 100}), theirs({"theirs", 100});
    mine.context().privilege->store(infra::Privilege::user);
    theirs.context().privilege->store(infra::Privilege::user);
    auto opened = run_as(mine.context(), {"/conn/bin/open", "NETW/127.0.0.1/9/1000"});
    ASSERT_EQ(opened.status, 0);
    std::string id(infra::path(opened.answer).name());
    std::string refusal = "\033[91m" + id + ": another session opened this link — closing it needs poweruser\033[0m\n";
    // The refusal is written to the caller's output, so that output is replaced by a capture. The
    // capture collects both attempts, hence the refusal expected twice in a row.
    auto out = std::make_shared<Capture>();
    theirs.context().out = std::make_shared<infra::Out>(out);
    EXPECT_EQ(run_as(theirs.context(), {"/conn/bin/close", id}).status, 1);
    EXPECT_EQ(run_as(theirs.context(), {opened.answer + "/bin/close"}).status, 1);
    EXPECT_EQ(out->take(), refusal + refusal);
    EXPECT_TRUE(infra::exists(infra::path(opened.answer)));
    // Raising the second session to poweruser is enough by itself; the same command with the same
    // id now succeeds.
    theirs.context().privilege->store(infra::Privilege::poweruser);
    EXPECT_EQ(run_as(theirs.context(), {"/conn/bin/close", id}).status, 0);
    EXPECT_FALSE(infra::exists(infra::path(opened.answer)));

    // A link made through the catalog is its maker's before anyone activates it.
    theirs.context().privilege->store(infra::Privilege::user);
    // create makes the link without opening it, so ownership has to be recorded at creation: the
    // other session, back at user, is refused and the maker is not.
    auto made = run_as(mine.context(), {"/conn/registered/connection/bin/create", "--conn=NETW/127.0.0.1/9/1000"});
    ASSERT_EQ(made.status, 0) << made.error;
    EXPECT_EQ(run_as(theirs.context(), {made.answer + "/bin/close"}).status, 1);
    EXPECT_EQ(run_as(mine.context(), {made.answer + "/bin/close"}).status, 0);

    rearm();
    auto again = run_as(mine.context(), {"/conn/bin/open", "NETW/127.0.0.1/9/1000"});
    ASSERT_EQ(again.status, 0) << again.error;
    // An opener at plain user level may close its own link, here through the link's own verb.
    EXPECT_EQ(run_as(mine.context(), {again.answer + "/bin/close"}).status, 0);

    // The holder of /tty/control may close what another session opened.
    rearm();
    auto held = run_as(mine.context(), {"/conn/bin/open", "NETW/127.0.0.1/9/1000"});
    ASSERT_EQ(held.status, 0) << held.error;
    // The value may be absent in this tree, and the lease below needs a node to sit on.
    if (!infra::exists("/tty/control")) {
        ASSERT_TRUE(infra::unchecked::mkvalue("/tty/control", "", nullptr));
    }
    auto token = std::make_shared<int>(0);
    auto control = infra::resolve("/tty/control")->node;
    // The lease names the second session's console as holder. That session is at user again and
    // did not open the link, so the lease alone is what lets the close through.
    infra::swap_lease(*control, std::make_shared<infra::Lease>(infra::Lease{"/tty/theirs", "test", token}));
    EXPECT_EQ(run_as(theirs.context(), {held.answer + "/bin/close"}).status, 0);
    EXPECT_FALSE(infra::exists(infra::path(held.answer)));
    infra::swap_lease(*control, nullptr);

    set_privilege(infra::Privilege::user);
    // This refusal is about running the verb at all, so it reads differently from the one about
    // another session's link.
    EXPECT_EQ(run({"/conn/bin/drop", "1"}).error, "you may not run this — it needs poweruser");
    EXPECT_EQ(run({"/conn/services/bin/drop", "1"}).error, "you may not run this — it needs poweruser");
}

TEST_F(OpenTest, BroadcastAndMulticastLinksNeedPoweruser) {
    // The second BCST case shows that naming a loopback broadcast address does not lower the level
    // needed. Only the multicast refusal offers --loopback as a way round su.
    const struct {
        const char* conn;
        const char* refusal;
    } cases[] = {
        {"BCST/4014", "BCST/4014: a broadcast link hears every interface and needs poweruser — su poweruser"},
        {"BCST/4014/127.255.255.255",
         "BCST/4014/127.255.255.255: a broadcast link hears every interface and needs poweruser — su poweruser"},
        {"MCST/239.255.74.81/4012/1",
         "MCST/239.255.74.81/4012/1: a multicast link hears every interface and needs poweruser — join with "
         "--loopback to keep to this machine, or su poweruser"},
    };
    for (const auto& c : cases) {
        set_privilege(infra::Privilege::user);
        auto refused = run({"/conn/bin/open", c.conn});
        EXPECT_EQ(refused.status, 1) << c.conn;
        EXPECT_EQ(refused.error, c.refusal);
        // The refusal has to come before a link is left in the tree, not merely before the socket
        // is opened.
        EXPECT_TRUE(detail::list_link_ids().empty()) << c.conn;
        set_privilege(infra::Privilege::poweruser);
        rearm();
        auto opened = run({"/conn/bin/open", c.conn});
        ASSERT_EQ(opened.status, 0) << c.conn << ": " << opened.error;
        // Closing the link here is what lets the next round expect an empty list after its
        // refusal.
        EXPECT_EQ(run({opened.answer + "/bin/close"}).status, 0) << c.conn;
    }
}

TEST_F(OpenTest, ListeningBeyondThisMachineNeedsPoweruser) {
    set_privilege(infra::Privilege::user);
    auto refused = run({"/conn/bin/open", "LSTN/0.0.0.0/4004"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error,
              "LSTN/0.0.0.0/4004: listening beyond this machine needs poweruser — bind 127.0.0.1, or su poweruser");
    EXPECT_TRUE(detail::list_link_ids().empty());
    script.set_layout({});
    // Same port and same level as the refused attempt; only the bound address differs, so the
    // address decides.
    EXPECT_EQ(run({"/conn/bin/open", "LSTN/127.0.0.1/4004"}).status, 0);
    set_privilege(infra::Privilege::poweruser);
    rearm();
    EXPECT_EQ(run({"/conn/bin/open", "LSTN/0.0.0.0/4004"}).status, 0);

    set_privilege(infra::Privilege::user);
    // create accepts the string at user level, and the check is made when the link is activated.
    // That refusal comes from the link itself and lacks the connection string the open verb puts
    // in front.
    auto made = run({"/conn/registered/connection/bin/create", "--conn=LSTN/0.0.0.0/4005"});
    ASSERT_EQ(made.status, 0) << made.error;
    EXPECT_EQ(run({made.answer + "/bin/activate"}).error,
              "listening beyond this machine needs poweruser — bind 127.0.0.1, or su poweruser");
}

}  // namespace
}  // namespace comm::testing
