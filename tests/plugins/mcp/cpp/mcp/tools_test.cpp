// The tool frame (control entry, provider turn, path checks), the control tool, listing,
// description, documents, bootstrap and the read tools on a fixture namespace.
#include "plugins/mcp/cpp/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "tests/plugins/mcp/cpp/mcp/tools_fixture.hpp"

namespace mcp {
namespace {

using testing::eventually;
using testing::png_bytes;

// Gives the suite its name and adds nothing to the fixture. Inside mcp the word testing means
// mcp::testing, so gtest's own namespace has to be written ::testing here.
class AgentTools : public testing::ToolsTree {};

// A runnable value with no declared usage.
class Runnable final : public infra::MemValue {
public:
    // The empty text is enough: describe reports a verb because executable() is true, whatever the
    // value holds.
    Runnable() : MemValue("") {}
    bool executable() const override { return true; }
};

TEST_F(AgentTools, ControlMovesFromObserverToControllerAndBack) {
    // The whole object is compared, so a member added to the status answer fails here and has to
    // be added on purpose.
    EXPECT_EQ(result("zaq_control", {{"action", "status"}}),
              json::parse(R"({"controlEnabled":true,"schemaVersion":1,"state":"observer"})"));
    // A release without control is answered, not refused, so an agent may release without asking
    // for its state first.
    EXPECT_EQ(result("zaq_control", {{"action", "release"}}).at("state"), "observer");
    acquire();
    // The address is kept to show that acquiring twice leaves the first control in place. A
    // replacement would drop the one already in use.
    const Control* first = control.get();
    acquire();
    EXPECT_EQ(control.get(), first) << "a second acquire made a second control";
    EXPECT_EQ(result("zaq_bootstrap", json::object()).at("access"), "controller");

    // The release may return before the control has stopped, so both states are right at this
    // point and the test must not expect one of them.
    const std::string state = result("zaq_control", {{"action", "release"}}).at("state");
    EXPECT_TRUE(state == "draining" || state == "observer") << state;
    // Status is asked again until the draining ends; a single look could come too early.
    ASSERT_TRUE(eventually([&] {
        return result("zaq_control", {{"action", "status"}}).at("state") == "observer";
    })) << "control never drained";
    // Two releases were sent but one counts: the first came from an observer and had nothing to
    // give up.
    EXPECT_EQ(releases.load(), 1);
    acquire();
    // Only checks that a control exists. A new object may be placed at the freed address, so
    // comparing it with first would prove nothing.
    EXPECT_NE(control.get(), nullptr);
}

TEST_F(AgentTools, ControlIsRefusedOnAnObservationService) {
    // Replaces the fixture's tools, which were made with control allowed.
    make_tools(false);
    EXPECT_EQ(result("zaq_control", {{"action", "status"}}).at("controlEnabled"), false);
    const json error = failure("zaq_control", {{"action", "acquire"}});
    EXPECT_EQ(error.at("code"), "control_not_offered");
    EXPECT_EQ(error.at("nextAction"), "ask_the_person") << "acquiring again would fail the same way";
    EXPECT_EQ(error.at("message"),
              "control is not offered by this service: a person at the console enables it by setting "
              "/settings/mcp/control to 1 and restarting the service, or by starting it with --control");
    // The refusal comes before a control is made, so the shared pointer stays null.
    EXPECT_EQ(control, nullptr);

    // Calls tool() directly and so skips the argument check of tools/call. That check would stop
    // "Status" as an unsupported enum value; here the tool's own check has to refuse it.
    std::unique_lock lock(session_mutex);
    EXPECT_EQ(infra::testing::thrown_by([&] {
                  (void)tools->tool("zaq_control", {{"action", "Status"}}, &lock);
              }),
              "action must be status, acquire or release");
}

TEST_F(AgentTools, AHostRefusalLeavesTheSessionAnObserver) {
    host->refusal = "the console keeps control";
    EXPECT_EQ(failure("zaq_control", {{"action", "acquire"}}).at("message"), "the console keeps control");
    // A host that says no must leave no half-made control behind, or the session would pass for a
    // controller.
    EXPECT_EQ(control, nullptr);
    EXPECT_EQ(result("zaq_bootstrap", json::object()).at("access"), "observer");
}

TEST_F(AgentTools, PathsAreCheckedBeforeAnythingResolves) {
    EXPECT_EQ(rpc_error("zaq_describe", {{"path", ""}}), "path must be an absolute ZAQ address without NUL");
    EXPECT_EQ(rpc_error("zaq_describe", {{"path", "data/text"}}), "path must be an absolute ZAQ address without NUL");
    // The length 7 is needed: five characters, the NUL and the x. Without it the string would end
    // at the NUL and be the valid address /data.
    EXPECT_EQ(rpc_error("zaq_describe", {{"path", std::string("/data\0x", 7)}}),
              "path must be an absolute ZAQ address without NUL");

    // A malformed path is an invalid-params exception, while a well-formed path that leads nowhere
    // is a tool error inside the envelope, with a next action the agent can follow.
    const json missing = failure("zaq_describe", {{"path", "/data/nothing"}});
    EXPECT_EQ(missing.at("code"), "resolve_failed");
    EXPECT_EQ(missing.at("nextAction"), "discover_path");

    infra::Access root_only;
    // Only reading is closed, so the node still resolves and the answer is permission_denied, not
    // resolve_failed.
    root_only.read = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access(infra::path("/data/text"), root_only));
    const json refused = failure("zaq_read", {{"path", "/data/text"}});
    EXPECT_EQ(refused.at("code"), "permission_denied");
    EXPECT_EQ(refused.at("nextAction"), "inspect_permissions");
}

TEST_F(AgentTools, ProviderToolsTakeTurnsAndGiveTheSessionLockBack) {
    {
        // The test holds the turn itself, on the same thread. The frame must try the mutex and
        // report io_busy; a frame that waited for it would hang here.
        std::lock_guard busy(provider_mutex);
        const json error = failure("zaq_read", {{"path", "/data/text"}});
        EXPECT_EQ(error.at("code"), "io_busy");
        // Being busy passes by itself, so the agent is told that the same call may work later.
        EXPECT_EQ(error.at("retryable"), true);
        EXPECT_EQ(error.at("message"), "another provider operation is in progress");
        // Not provider tools: neither is refused.
        EXPECT_EQ(call("zaq_bootstrap", json::object()).at("isError"), false);
        EXPECT_EQ(call("zaq_control", {{"action", "status"}}).at("isError"), false);
        // Without a lock the frame takes no turn.
        EXPECT_EQ(tools->tool("zaq_read", {{"path", "/data/text"}}, nullptr).at("bytes"), 11);
    }
    // A failing provider tool still re-locks the session and frees the turn.
    EXPECT_EQ(failure("zaq_read", {{"path", "/data/nothing"}}).at("code"), "resolve_failed");
    // The inner block has ended and with it the test's own guard, so a turn still taken here could
    // only have been left by the failed read.
    std::unique_lock turn(provider_mutex, std::try_to_lock);
    EXPECT_TRUE(turn.owns_lock());
}

TEST_F(AgentTools, TheTranscriptShowsTheRequestAndItsOutcome) {
    (void)result("zaq_read", {{"path", "/data/text"}});
    (void)failure("zaq_read", {{"path", "/data/nothing"}});
    (void)rpc_error("zaq_read", {{"path", 5}});
    // Two lines for the read that worked, two for the one that failed, and none for the last call,
    // which was refused for its arguments before it ran.
    ASSERT_EQ(transcript.size(), 4u);
    EXPECT_TRUE(transcript[0].starts_with("agent>")) << transcript[0];
    EXPECT_TRUE(transcript[1].starts_with("zaq<")) << transcript[1];
    // Index 3 is the outcome of the failed read: its request is at index 2.
    EXPECT_TRUE(transcript[3].starts_with("zaq< error: ")) << transcript[3];
}

// A person watching an agent poll sees the poll once and then how often it came again the
// same, not two lines a poll; a poll with another answer, or any other call, shows again.
TEST_F(AgentTools, RepeatedIdenticalPollsFoldIntoOneLineWithACount) {
    for (int i = 0; i < 5; ++i) (void)result("zaq_control", {{"action", "status"}});
    // The first poll writes its request and its answer; the four that follow write nothing yet.
    ASSERT_EQ(transcript.size(), 2u) << "the first poll, asked and answered";
    (void)result("zaq_read", {{"path", "/data/text"}});
    // The read first writes out the pending count and then its own two lines: 2 + 1 + 2 = 5.
    ASSERT_EQ(transcript.size(), 5u);
    // Five polls were made and the first was shown, so the count is 4. It appears when a different
    // call ends the run.
    EXPECT_EQ(transcript[2], "zaq< the same again, 4 more times\n");
    EXPECT_TRUE(transcript[3].starts_with("agent>")) << transcript[3];
    (void)result("zaq_read", {{"path", "/data/text"}});
    (void)result("zaq_control", {{"action", "status"}});
    // The second read repeated the first and was folded, so folding is not limited to the control
    // tool. The status call then writes the count, in the singular, and its own two lines: 5 + 1 +
    // 2 = 8.
    EXPECT_EQ(transcript[5], "zaq< the same again, 1 more time\n");
    EXPECT_EQ(transcript.size(), 8u);
}

TEST_F(AgentTools, AnObserverDescribesButNeitherListsNorEntersAWire) {
    // Describing stops at the wire node itself and needs nothing from behind it, so an observer
    // may do it.
    const json wire = result("zaq_describe", {{"path", "/wire"}});
    EXPECT_EQ(wire.at("wire"), true);
    EXPECT_EQ(failure("zaq_list", {{"path", "/wire"}}).at("message"), "observer cannot list a wire provider");
    // The value below the wire exists, but for an observer the address does not resolve, so the
    // answer is the same as for a missing node.
    EXPECT_EQ(failure("zaq_read", {{"path", "/wire/inside"}}).at("code"), "resolve_failed");
    const json observed = result("zaq_describe", {{"path", "/data/text"}});
    // Checks that nothing beyond these three is offered, without requiring all of them.
    for (const json& op : observed.at("allowedOperations"))
        EXPECT_TRUE(op == "show" || op == "read" || op == "list") << op;

    // The same calls are repeated in control, so the differences that follow come from the
    // session's state and not from the nodes.
    acquire();
    EXPECT_EQ(result("zaq_list", {{"path", "/wire"}}).at("entries")[0].at("name"), "inside");
    EXPECT_EQ(result("zaq_read", {{"path", "/wire/inside"}, {"encoding", "utf8"}}).at("data"), "below the wire");
    const json ops = result("zaq_describe", {{"path", "/data/text"}}).at("allowedOperations");
    // Compared as an array, so the order of the operations is fixed as well as their set.
    EXPECT_EQ(ops, json::parse(R"(["show","read","list","write","execute","create","remove"])"));
    // Documents never enter a wire provider, in control or not.
    EXPECT_EQ(failure("zaq_document", {{"path", "/wire/inside"}}).at("code"), "resolve_failed");
}

TEST_F(AgentTools, ListingPagesCountOnlyVisibleChildren) {
    // a..j with b, e and j hidden: a c d f g h i.
    auto names = [&](const json& page) {
        // Joins the one-letter names, so that a page compares as a short string such as "acd".
        std::string joined;
        for (const json& entry : page.at("entries")) joined += entry.at("name").get<std::string>();
        return joined;
    };
    const json first = result("zaq_list", {{"path", "/data/many"}, {"limit", 3}});
    EXPECT_EQ(names(first), "acd");
    // The offset counts visible children. d is the fourth child but the third visible one, so the
    // next page starts at 3; counting all children would give 4 and reveal that something is
    // hidden.
    EXPECT_EQ(first.at("nextOffset"), 3);
    EXPECT_EQ(first.at("snapshot"), false);
    // The id is sent as decimal text, which keeps a large number exact for clients that read JSON
    // numbers as doubles.
    EXPECT_EQ(first.at("directoryId"), std::to_string(infra::resolve(infra::path("/data/many"))->node->id()));
    const json second = result("zaq_list", {{"path", "/data/many"}, {"limit", 3}, {"offset", 3}});
    // Offset 3 skips a, c and d; e is hidden and takes no place, so the page goes on with f.
    EXPECT_EQ(names(second), "fgh");
    EXPECT_EQ(second.at("nextOffset"), 6);
    // i is the seventh visible child, at offset 6. The hidden j comes after it, and offering a
    // next page for it would give its presence away.
    const json last = result("zaq_list", {{"path", "/data/many"}, {"limit", 1}, {"offset", 6}});
    EXPECT_EQ(names(last), "i");
    EXPECT_EQ(last.at("nextOffset"), nullptr) << "the page ends at the last visible child";
    // An offset past the end gives an empty page, not an error, so a listing that shrinks between
    // two pages still ends cleanly.
    const json beyond = result("zaq_list", {{"path", "/data/many"}, {"offset", 40}});
    EXPECT_EQ(beyond.at("entries"), json::array());
    EXPECT_EQ(beyond.at("nextOffset"), nullptr);

    // Entries are a name, and a kind unless a value, unless detail asks for more; describe stays full.
    EXPECT_EQ(first.at("entries")[0], json({{"name", "a"}}));
    const json top = result("zaq_list", {{"path", "/"}}).at("entries");
    // Searches for the entry instead of indexing it, since the root holds more than the
    // directories this test knows of.
    EXPECT_NE(std::find(top.begin(), top.end(), json({{"kind", "directory"}, {"name", "data"}})), top.end()) << top;
    const json compact =
        result("zaq_list", {{"path", "/data/many"}, {"limit", 1}, {"detail", "compact"}}).at("entries")[0].at("node");
    EXPECT_TRUE(compact.contains("kind") && !compact.contains("allowedOperations")) << compact.dump();
    const json full = result("zaq_list", {{"path", "/data/many"}, {"limit", 1}, {"detail", "full"}});
    EXPECT_TRUE(full.at("entries")[0].at("node").contains("allowedOperations")) << full.dump();
    EXPECT_TRUE(result("zaq_describe", {{"path", "/data/many/a"}}).contains("allowedOperations"));

    EXPECT_EQ(failure("zaq_list", {{"path", "/data/text"}}).at("code"), "operation_failed");
    // Goes past the catalog's argument check to reach the limits the tool itself keeps.
    std::unique_lock lock(session_mutex);
    EXPECT_EQ(infra::testing::thrown_by([&] {
                  (void)tools->tool("zaq_list", {{"path", "/data/many"}, {"limit", 0}}, &lock);
              }),
              "limit must be positive");
    EXPECT_EQ(infra::testing::thrown_by([&] {
                  (void)tools->tool("zaq_list", {{"path", "/data/many"}, {"offset", 1000001}}, &lock);
              }),
              "offset is outside the supported range");
}

// A listing tells a device from its number: each entry gives its caption where its node has
// one, at every detail level, and the text the model reads gives it beside the name.
TEST_F(AgentTools, ListingsGiveEachEntrysCaptionAtEveryDetailLevel) {
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/data/live/12"), nullptr, true));
    value("/data/live/13", "x");
    value("/data/live/14", "x");
    infra::Meta drive;
    drive.caption = "k512 BLDC-FOC S/N FC512001";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/data/live/12"), drive));
    // A caption with a line break could pass for two entries in a text listing, where each entry
    // has one line.
    infra::Meta broken;
    broken.caption = "two\nlines";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/data/live/13"), broken));
    for (const char* detail : {"none", "compact", "full"}) {
        const json entries = result("zaq_list", {{"path", "/data/live"}, {"detail", detail}}).at("entries");
        ASSERT_EQ(entries.size(), 3u) << detail;
        // value() gives an empty string when the caption is missing, so a lost caption shows as a
        // mismatch and not as an exception.
        EXPECT_EQ(entries[0].value("caption", ""), "k512 BLDC-FOC S/N FC512001") << detail << ": " << entries.dump();
        EXPECT_EQ(entries[1].value("caption", ""), "two\nlines") << detail;
        EXPECT_FALSE(entries[2].contains("caption")) << detail << ": a node without a caption has none";
    }
    // A directory has a slash after its name, and the caption follows after two spaces. The
    // caption with the line break is quoted and escaped, which keeps its entry on one line; a node
    // without a caption is its bare name.
    EXPECT_EQ(call("zaq_list", {{"path", "/data/live"}}).at("content")[0].at("text"),
              "12/  k512 BLDC-FOC S/N FC512001\n13  \"two\\nlines\"\n14\n");
}

TEST_F(AgentTools, DescriptionsCarryTheVerbContractAndDetailLevels) {
    auto verb = infra::VerbNode::script_verb("print(1)", "say one");
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/data/verb"), verb, nullptr));
    // Starts from the verb's present metadata, because set_meta takes a whole Meta and the usage
    // checked below must survive.
    infra::Meta meta = infra::unchecked::stat(infra::path("/data/verb"));
    meta.extra["verb.schema"] = "{not json";
    meta.extra["verb.arguments"] = R"(["count"])";
    // Begins with valid JSON, but the text after it makes the whole entry invalid. A parser that
    // stopped at the closing bracket would let it pass.
    meta.extra["verb.effects"] = "[] trailing";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/data/verb"), meta));

    const json described = result("zaq_describe", {{"path", "/data/verb"}});
    const json& contract = described.at("verb");
    EXPECT_EQ(contract.at("usage"), "say one");
    EXPECT_EQ(contract.at("body"), "script");
    EXPECT_EQ(contract.at("arguments"), json::parse(R"(["count"])"));
    // Broken metadata becomes null and the description still succeeds, with the valid arguments in
    // place.
    EXPECT_EQ(contract.at("schema"), nullptr);
    // The broken entries are listed without their "verb." prefix and in sorted order, so an agent
    // can tell a broken schema from one never given.
    EXPECT_EQ(contract.at("invalidMetadata"), json::parse(R"(["effects","schema"])"));
    EXPECT_FALSE(result("zaq_describe", {{"path", "/data/text"}}).contains("verb"));

    // A node that is executable but has no script reports the body "native".
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/data/runnable"), std::make_shared<Runnable>(), nullptr));
    infra::Meta captioned;
    captioned.caption = "start the pump";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/data/runnable"), captioned));
    const json native = result("zaq_describe", {{"path", "/data/runnable"}}).at("verb");
    EXPECT_EQ(native.at("usage"), "start the pump") << "without verb.usage the caption stands in";
    EXPECT_EQ(native.at("body"), "native");
    // With nothing broken the member is left out, not sent as an empty array.
    EXPECT_FALSE(native.contains("invalidMetadata"));

    const json text = result("zaq_describe", {{"path", "/data/text"}});
    // Sizes are decimal text like the ids: "hello world" has 11 bytes.
    EXPECT_EQ(text.at("size"), "11");
    EXPECT_EQ(text.at("kind"), "value");
    // The node doesn't know its size, and null says so; 0 would claim that it is empty.
    EXPECT_EQ(result("zaq_describe", {{"path", "/data/odd"}}).at("size"), nullptr);
    EXPECT_EQ(result("zaq_describe", {{"path", "/data/stream"}}).at("kind"), "stream");
    EXPECT_EQ(result("zaq_describe", {{"path", "/data/region"}}).at("kind"), "region");

    const json compact = result("zaq_describe", {{"path", "/data/text"}, {"detail", "compact"}});
    EXPECT_EQ(compact.size(), 8u) << compact.dump();  // seven keys and schemaVersion
    infra::Meta documented = infra::unchecked::stat(infra::path("/data/text"));
    documented.extra["agent.document"] = "/doc/mcp/mcp";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/data/text"), documented));
    const json with_doc = result("zaq_describe", {{"path", "/data/text"}, {"detail", "compact"}});
    // The eight members from before and documentation, which is present only when the node names a
    // document.
    EXPECT_EQ(with_doc.size(), 9u);
    EXPECT_EQ(with_doc.at("documentation"),
              json::parse(R"({"path":"/doc/mcp/mcp","uri":"zaq://document/doc/mcp/mcp"})"));
}

TEST_F(AgentTools, NamespaceTextsAreMadeValidUtf8) {
    // A name of one byte that can't occur in UTF-8. Sent raw, it would make the whole JSON answer
    // invalid.
    value("/data/many/\xff", "x");
    infra::Meta meta = infra::unchecked::stat(infra::path("/data/text"));
    meta.caption = "bad \xc3";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/data/text"), meta));
    // EF BF BD is U+FFFD in UTF-8. The lone lead byte is replaced and the text before it kept.
    EXPECT_EQ(result("zaq_describe", {{"path", "/data/text"}}).at("caption"), "bad \xEF\xBF\xBD");
    // Seven letters are visible before it, so the new child is alone on the page at offset 7.
    const json page = result("zaq_list", {{"path", "/data/many"}, {"offset", 7}});
    ASSERT_EQ(page.at("entries").size(), 1u);
    EXPECT_EQ(page.at("entries")[0].at("name"), "\xEF\xBF\xBD");
}

TEST_F(AgentTools, DocumentsComeWholeByManualNameOrAddress) {
    EXPECT_EQ(rpc_error("zaq_document", json::object()), "supply exactly one of name or path");
    EXPECT_EQ(rpc_error("zaq_document", {{"name", "mcp"}, {"path", "/doc/mcp/mcp"}}),
              "supply exactly one of name or path");
    // The name becomes part of an address, so slashes and dots are refused before it is used:
    // "../x" would otherwise lead out of /doc/mcp.
    for (const char* bad : {"", "MCP", "mcp.md", "../x", "a/b"})
        EXPECT_EQ(rpc_error("zaq_document", {{"name", bad}}),
                  "document name must be a single lowercase name from /doc/mcp")
            << bad;

    EXPECT_EQ(result("zaq_document", {{"name", "mcp"}}),
              json::parse(R"({"name":"mcp","path":"/doc/mcp/mcp","runtimeVersion":"9.9.9","schemaVersion":1,
                  "text":"# MCP\n","uri":"zaq://document/doc/mcp/mcp"})"));
    // Read by an address outside the manual, a value is still given whole but has no manual name.
    EXPECT_EQ(result("zaq_document", {{"path", "/data/text"}}).at("name"), "");
    // The hyphen is allowed, so the name passes the check and fails later, when no such document
    // is found.
    EXPECT_EQ(failure("zaq_document", {{"name", "mcp-client"}}).at("code"), "resolve_failed");
    EXPECT_EQ(failure("zaq_document", {{"path", "/data"}}).at("message"), "document must be a text value");

    // 131072 bytes, 128 KiB, is the largest document given whole; one byte more is refused, and
    // the message points to reading in windows.
    value("/data/fits", std::string(131072, 'a'));
    value("/data/too-big", std::string(131073, 'a'));
    EXPECT_EQ(result("zaq_document", {{"path", "/data/fits"}}).at("text").get<std::string>().size(), 131072u);
    EXPECT_EQ(failure("zaq_document", {{"path", "/data/too-big"}}).at("message"),
              "document is too large or has unknown size; use zaq_read windows");
    // A node that can't tell its size is refused like one that is too large, since the limit can't
    // be checked before reading.
    EXPECT_EQ(failure("zaq_document", {{"path", "/data/odd"}}).at("message"),
              "document is too large or has unknown size; use zaq_read windows");
}

TEST_F(AgentTools, BootstrapReportsTheConnectionAsTheNamespaceHasIt) {
    const json bare = result("zaq_bootstrap", json::object());
    EXPECT_EQ(bare.size(), 15u);  // fourteen keys and schemaVersion
    // The directory exists but holds no values yet, so the connection is "unavailable" with empty
    // texts, not an error.
    EXPECT_EQ(bare.at("autoConnect"), json::parse(R"({"enabled":false,"error":"","inProgress":false,"link":"",
        "state":"unavailable","statusPath":"/startup/connect"})"));
    // Compared with the node itself, so the answer must come from the namespace and not from a
    // value kept elsewhere.
    EXPECT_EQ(bare.at("runtime").at("id"), infra::unchecked::read_or_empty(infra::path("/runtime/id")));
    EXPECT_EQ(bare.at("privilege"), "user");
    EXPECT_EQ(bare.at("session"), session->address());
    EXPECT_EQ(bare.at("consoleResource"), "zaq://console" + session->address());
    EXPECT_EQ(bare.at("limits").at("readBytes"), 65536);
    EXPECT_EQ(bare.at("access"), result("zaq_control", {{"action", "status"}}).at("state"));

    value("/startup/connect/state", "connecting");
    // The link is named before its node exists, which is the state the next check needs.
    value("/startup/connect/link", "/conn/live/usb1");
    EXPECT_EQ(result("zaq_bootstrap", json::object()).at("autoConnect").at("inProgress"), true);
    // A well-formed link to nothing is reported as "gone". Once the node and its state are there,
    // the same link reports "open".
    EXPECT_EQ(result("zaq_bootstrap", json::object()).at("autoConnect").at("linkState"), "gone");
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/conn/live/usb1"), nullptr, true));
    value("/conn/live/usb1/state", "open");
    EXPECT_EQ(result("zaq_bootstrap", json::object()).at("autoConnect").at("linkState"), "open");
    // A link must be one name directly under /conn/live. These have a part too many, an empty name
    // and another parent, and for them linkState is left out instead of reporting "gone".
    for (const char* link : {"/conn/live/usb1/more", "/conn/live/", "/conn/other/usb1"}) {
        ASSERT_TRUE(infra::unchecked::write(infra::path("/startup/connect/link"), link));
        EXPECT_FALSE(result("zaq_bootstrap", json::object()).at("autoConnect").contains("linkState")) << link;
    }
}

// One read and the members it must return. Members not listed are not compared, so a row states
// just what it is about.
struct WindowCase {
    const char* what;
    json arguments;
    json expected;  // the members of the result compared
};

TEST_F(AgentTools, ReadWindowsEncodeAndEchoOffsets) {
    // The value "hello world" has 11 bytes, so reading from "6" gives five bytes and the next
    // offset "11", as text because the offset came as text. Reading at 11 gives nothing and the
    // same offset again, which tells the caller that the end is reached. In base64 four bytes make
    // one full group and one with two pads, "aGVsbA==".
    const std::vector<WindowCase> cases = {
        {"default text",
         {{"path", "/data/text"}, {"limit", 5}},
         {{"data", "hello"}, {"encoding", "utf8"}, {"bytes", 5}, {"offset", 0}, {"nextOffset", 5}}},
        {"default hex for bytes that are not text",
         {{"path", "/data/binary"}},
         {{"data", "c328"}, {"encoding", "hex"}}},
        {"hex asked for",
         {{"path", "/data/text"}, {"limit", 5}, {"encoding", "hex"}},
         {{"data", "68656c6c6f"}, {"encoding", "hex"}}},
        {"text offset echoes text",
         {{"path", "/data/text"}, {"offset", "6"}, {"encoding", "utf8"}},
         {{"data", "world"}, {"offset", "6"}, {"nextOffset", "11"}}},
        {"at the end", {{"path", "/data/text"}, {"offset", 11}}, {{"data", ""}, {"bytes", 0}, {"nextOffset", 11}}},
        {"auto falls back to hex",
         {{"path", "/data/binary"}, {"encoding", "auto"}},
         {{"data", "c328"}, {"encoding", "hex"}}},
        {"auto on nothing is text",
         {{"path", "/data/empty"}, {"encoding", "auto"}},
         {{"data", ""}, {"encoding", "utf8"}}},
        {"base64 pads",
         {{"path", "/data/text"}, {"limit", 4}, {"encoding", "base64"}},
         {{"data", "aGVsbA=="}, {"encoding", "base64"}}},
        {"a region window",
         {{"path", "/data/region"}, {"offset", 10}, {"encoding", "utf8"}},
         {{"data", "abcdef"}, {"bytes", 6}}},
        {"a revision seen around the read", {{"path", "/data/odd"}, {"limit", 2}}, {{"readRevision", "7"}}},
        {"compact detail", {{"path", "/data/text"}, {"detail", "compact"}, {"limit", 1}}, {{"snapshot", false}}},
    };
    for (const WindowCase& c : cases) {
        const json read = result("zaq_read", c.arguments);
        // at() throws when a member is missing, so an expected member that was left out fails the
        // test too.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(read.at(key), value) << c.what << ": " << key;
    }
    EXPECT_FALSE(result("zaq_read", {{"path", "/data/text"}, {"detail", "compact"}}).at("node").contains("hint"));
    EXPECT_EQ(result("zaq_read", {{"path", "/data/text"}}).at("bytes"), 11) << "the default limit reads it all";

    // The same two bytes come back as hex when no encoding is asked for. Asking for utf8 outright
    // is an error, so a caller never takes hex digits for the text.
    const json invalid = failure("zaq_read", {{"path", "/data/binary"}, {"encoding", "utf8"}});
    EXPECT_EQ(invalid.at("code"), "invalid_utf8");
    EXPECT_EQ(invalid.at("nextAction"), "read_binary");
}

TEST_F(AgentTools, ReadsRefuseWhatIsNoWindow) {
    EXPECT_EQ(failure("zaq_read", {{"path", "/data"}}).at("message"),
              "use zaq_list for directories; stream access requires a cursor");
    // A stream gets the same refusal as a directory: a window by offset means nothing on it.
    EXPECT_EQ(failure("zaq_read", {{"path", "/data/stream"}}).at("message"),
              "use zaq_list for directories; stream access requires a cursor");
    EXPECT_EQ(failure("zaq_read", {{"path", "/wire"}}).at("message"), "observer cannot read a wire provider");
    // The catalog check does not look at the range of a text offset, so this refusal comes from
    // reading the argument inside the tool. The value is 2^64, one more than fits.
    EXPECT_EQ(rpc_error("zaq_read", {{"path", "/data/text"}, {"offset", "18446744073709551616"}}),
              "offset must be a nonnegative integer or exact decimal string");

    std::unique_lock lock(session_mutex);
    // A count of 0 gets through the reader of counts, so the tool has to refuse it separately.
    EXPECT_EQ(infra::testing::thrown_by([&] {
                  (void)tools->tool("zaq_read", {{"path", "/data/text"}, {"limit", 0}}, &lock);
              }),
              "limit must be positive");
    // One above the 65536 bytes that bootstrap reports as the limit of a read.
    EXPECT_EQ(infra::testing::thrown_by([&] {
                  (void)tools->tool("zaq_read", {{"path", "/data/text"}, {"limit", 65537}}, &lock);
              }),
              "limit is outside the supported range");
}

TEST_F(AgentTools, ProvidersThatMisbehaveAreCaught) {
    // The node claims 10 bytes for a buffer of 4. Taking the claim as it stands would read past
    // the buffer's end.
    odd->answer = 10;
    EXPECT_EQ(failure("zaq_read", {{"path", "/data/odd"}, {"limit", 4}}).at("message"),
              "provider returned more bytes than requested");
    odd->answer = 0;
    // The offset itself is valid, but two bytes from there end beyond 64 bits: 2^64 - 1 plus 2
    // would wrap to 1 and send the reader back to the start.
    const json overflow = failure("zaq_read",
                                  {{"path", "/data/odd"}, {"offset", "18446744073709551615"}, {"limit", 2}});
    EXPECT_EQ(overflow.at("code"), "offset_overflow");

    // The revision is looked at before and after the read. When the two differ, neither describes
    // the bytes, so the answer is null and the read still succeeds.
    odd->moving = true;
    EXPECT_EQ(result("zaq_read", {{"path", "/data/odd"}, {"limit", 1}}).at("readRevision"), nullptr);
    // Null again for another reason: the node has no revisions at all.
    odd->revisions = false;
    EXPECT_EQ(result("zaq_read", {{"path", "/data/odd"}, {"limit", 1}}).at("readRevision"), nullptr);
}

TEST_F(AgentTools, PreconditionsCompareDecimalTextsExactly) {
    const json node = result("zaq_describe", {{"path", "/data/text"}});
    const std::string id = node.at("id");
    const std::string revision = node.at("revision");
    EXPECT_EQ(result("zaq_read", {{"path", "/data/text"}, {"expectedId", id}, {"expectedRevision", revision}})
                  .at("readRevision"),
              revision);
    // The added zero leaves the number the same but not the text, and the text is what counts.
    EXPECT_EQ(failure("zaq_read", {{"path", "/data/text"}, {"expectedId", "0" + id}}).at("code"), "identity_changed");
    // The write moves the revision on, so the one taken above is out of date.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/data/text"), "changed"));
    const json moved = failure("zaq_read", {{"path", "/data/text"}, {"expectedRevision", revision}});
    EXPECT_EQ(moved.at("code"), "revision_changed");
    EXPECT_EQ(moved.at("nextAction"), "read_current_revision");
    // A condition that can't be checked fails the read. Ignoring it would let the caller believe
    // that it held.
    odd->revisions = false;
    EXPECT_EQ(failure("zaq_read", {{"path", "/data/odd"}, {"expectedRevision", "7"}}).at("code"),
              "revision_unavailable");
    odd->revisions = true;
    odd->moving = true;
    // Nothing has counted looks so far, so the first one gives 1 and meets the condition. The look
    // after the read gives 2, which shows the change during the read; without a condition the same
    // change gives only a null readRevision.
    const json during = failure("zaq_read", {{"path", "/data/odd"}, {"expectedRevision", "1"}});
    EXPECT_EQ(during.at("message"), "node changed during the read; discard this window");
    // Reading again could meet the same change, so the agent is sent to a snapshot instead.
    EXPECT_EQ(during.at("nextAction"), "open_snapshot");
}

TEST_F(AgentTools, AScreenshotIsReadWholeAsAnImage) {
    // No offset or limit: the picture comes whole, as a part of it could not be shown.
    const json envelope = call("zaq_read", {{"path", "/data/shot"}});
    ASSERT_EQ(envelope.at("content").size(), 2u) << envelope.dump();
    EXPECT_EQ(envelope.at("content")[1].at("type"), "image");
    EXPECT_EQ(envelope.at("content")[1].at("mimeType"), "image/png");
    // All 16 bytes are counted although data itself has moved to the image item.
    EXPECT_EQ(envelope.at("structuredContent").at("bytes"), png_bytes.size());
    EXPECT_FALSE(envelope.at("structuredContent").contains("data"));

    // Giving the offset is what is refused, not its value: 0 would start at the same place and is
    // still an error.
    EXPECT_EQ(rpc_error("zaq_read", {{"path", "/data/shot"}, {"offset", 0}}),
              "a screenshot is one snapshot; omit offset and limit");
    // Marked as a screenshot but one byte short of the signature, so the metadata alone does not
    // make an image.
    EXPECT_EQ(failure("zaq_read", {{"path", "/data/fake-shot"}}).at("message"),
              "the provider returned an invalid or oversized PNG snapshot");
}

TEST_F(AgentTools, ReadManyAnswersEachAddressOnItsOwn) {
    EXPECT_EQ(rpc_error("zaq_read_many", {{"paths", json::array()}}), "paths must contain 1..32 addresses");
    // 33 is one more than allowed. The address repeats, and still every copy counts.
    EXPECT_EQ(rpc_error("zaq_read_many", {{"paths", std::vector<std::string>(33, "/data/text")}}),
              "paths must contain 1..32 addresses");
    // One wrong entry refuses the whole call, unlike an address that fails to read, which spoils
    // its own item alone.
    EXPECT_EQ(rpc_error("zaq_read_many", {{"paths", json::array({"/data/text", 5})}}), "every path must be a string");

    const json paths = {"/data/text", "/data/nothing", "/data/shot", "/data/binary"};
    // Text, a missing node, a picture and raw bytes in one call. The envelope is a success
    // although two of the four items hold errors.
    const json envelope = call("zaq_read_many", {{"paths", paths}});
    const json& items = envelope.at("structuredContent").at("items");
    ASSERT_EQ(items.size(), 4u);
    // The items answer the paths in their order: a text value as its text alone, the others
    // as what they need to be read; the text names each beside its path.
    EXPECT_EQ(items[0], "hello world");
    EXPECT_EQ(items[1].at("error").at("code"), "resolve_failed");
    // A picture needs an image item of its own, so the agent is told to read it alone.
    EXPECT_EQ(items[2],
              json::parse(R"({"error":{"code":"use_single_read","message":"read a screenshot separately"}})"));
    EXPECT_EQ(items[3], json({{"data", "c328"}, {"encoding", "hex"}}));
    // The shared directory is written once, and the lines under it give the last part of each
    // path, with the encoding named where it is not text.
    EXPECT_EQ(envelope.at("content")[0].at("text"),
              "in /data/\n"
              "text = hello world\n"
              "nothing: resolve_failed: no such node: '/data' has no 'nothing'\n"
              "shot: use_single_read: read a screenshot separately\n"
              "binary = c328 (hex)\n");
    const json cut = result("zaq_read_many", {{"paths", {"/data/text"}}, {"limit", 5}});
    // Five of eleven bytes: the item becomes an object, because a bare string could not say that
    // it was cut.
    EXPECT_EQ(cut.at("items")[0], json({{"data", "hello"}, {"truncated", true}}));

    // A description only when detail asks for one; the text then is the answer whole, each
    // item with its path.
    const json described = call("zaq_read_many", {{"paths", {"/data/text"}}, {"detail", "compact"}});
    const json& node = described.at("structuredContent").at("items")[0].at("node");
    EXPECT_FALSE(node.contains("hint")) << "items describe compactly";
    EXPECT_TRUE(node.contains("kind")) << described.dump();
    // Parsing the text proves that with detail it is JSON, not the short listing.
    const json written = json::parse(described.at("content")[0].at("text").get<std::string>());
    EXPECT_EQ(written.at("items")[0].at("path"), "/data/text");
    EXPECT_EQ(written.at("items")[0].at("value").at("data"), "hello world");

    // Goes past the catalog check so that limits it might refuse reach the tool. Each is then
    // reported in its item, not for the call as a whole.
    std::unique_lock lock(session_mutex);
    const json zero = tools->tool("zaq_read_many", {{"paths", {"/data/text"}}, {"limit", 0}}, &lock);
    EXPECT_EQ(zero.at("items")[0].at("error"),
              json::parse(R"({"code":"read_failed","message":"limit must be positive"})"));
    const json over = tools->tool("zaq_read_many", {{"paths", {"/data/text"}}, {"limit", 2049}}, &lock);
    EXPECT_EQ(over.at("items")[0].at("error").at("message"), "limit is outside the supported range");
}

// What an agent pays for a block: 32 values of a drive's parameters read at once cost at
// most three times the values' own text and 1 KiB, a page of their names at most twice
// the names and 1 KiB, the whole answer counted, text and structure both.
TEST_F(AgentTools, ABlockCostsLittleMoreThanItsValuesAndAPageLittleMoreThanItsNames) {
    std::size_t value_bytes = 0;
    std::size_t name_bytes = 0;
    json paths = json::array();
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/data/params"), nullptr, true));
    // 32 is also the most addresses one call may take, so this is the largest block an agent can
    // ask for.
    for (int i = 0; i < 32; ++i) {
        const std::string name = (i % 3 == 0 ? "MaxVelocity" : "CurrentGain") + std::to_string(i);
        // Whole numbers and fractions alternate: i = 2 gives "74" and i = 31 gives "147.25", since
        // 1147 is cut to 147.
        const std::string text = std::to_string(i * 37 % 1000) + (i % 2 ? ".25" : "");
        value("/data/params/" + name, text);
        paths.push_back("/data/params/" + name);
        value_bytes += text.size();
        name_bytes += name.size();
    }
    const json values = call("zaq_read_many", {{"paths", paths}});
    // The values come to 138 bytes, so the bound is 3 * 138 + 1024 = 1438. They appear twice, in
    // the text and in the structure, which leaves one more share and the 1 KiB for names, quotes
    // and the envelope.
    EXPECT_LE(values.dump().size(), 3 * value_bytes + 1024) << values.dump();
    const json names = call("zaq_list", {{"path", "/data/params"}, {"limit", 32}});
    // Each name has 11 letters and its number, 406 bytes in all, so the bound is 1836. The names
    // alone, given in text and structure, use up the doubled part, and everything around them has
    // to fit in the 1 KiB.
    EXPECT_LE(names.dump().size(), 2 * name_bytes + 1024) << names.dump();
    // Nothing a client needs is given up for it: every value is there, at its path's place.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(values.at("structuredContent").at("items")[i], std::to_string(i * 37 % 1000) + (i % 2 ? ".25" : ""));
    EXPECT_EQ(names.at("structuredContent").at("entries").size(), 32u);
}

}  // namespace
}  // namespace mcp
