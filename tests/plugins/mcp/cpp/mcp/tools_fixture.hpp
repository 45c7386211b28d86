/*
 * Builds a namespace with well-behaved, hidden, wire and misbehaving nodes and puts a Tools object
 * over it. SetUp makes the nodes first and the tools last; the tools work on the fixture's own
 * control pointer, mutexes, clock and transcript, so a test can steer or inspect them. Calls go
 * through call(), which holds the session lock; result() and failure() take the envelope apart,
 * and rpc_error() catches the refusals that arrive as exceptions. TearDown drops the tools, then
 * the control, then the base's services.
 */
#pragma once
// An agent session's tools on a small namespace: values, a region, a wire provider, PNG
// nodes, a verb and nodes that misbehave on purpose.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/host/region.hpp"
#include "infra/host/region_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/tools.hpp"
#include "tests/plugins/mcp/cpp/mcp/control_fixture.hpp"

namespace mcp::testing {

// A value whose reads answer what the test sets: a count beyond the buffer, a revision
// that moves on every look.
class OddValue final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    // With moving set, two looks around one read never agree: the first gives 1, the next 2.
    // Otherwise the revision stays at 7, or is absent when revisions is off.
    std::optional<std::uint64_t> revision() const override {
        if (!revisions) return std::nullopt;
        return moving ? ++looks : 7;
    }
    // Returns a count and leaves the buffer's bytes and the offset alone. An answer of 10 for a
    // 4-byte buffer claims more than was asked for.
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t) override {
        return answer == 0 ? buffer.size() : answer;
    }
    // An unknown size makes describe answer null and the document tool refuse the node.
    std::optional<std::uint64_t> size() const override { return std::nullopt; }

    bool revisions = true;
    bool moving = false;
    std::size_t answer = 0;  // 0: fills the buffer
    // Mutable because revision() is const and still has to count.
    mutable std::atomic<std::uint64_t> looks{0};
};

// The 8-byte PNG signature and 8 more characters, 16 bytes in all. There is no real image behind
// the signature, so tests can use it only where nobody decodes the picture.
inline const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-ish";

class ToolsTree : public ServiceTree {
protected:
    void SetUp() override {
        // The base comes first: the session used on the next line is its work.
        ServiceTree::SetUp();
        // The session acts as a plain user, so nodes that show themselves to root alone are hidden
        // from it.
        session->context().privilege->store(infra::Privilege::user);
        for (const char* top : {"data", "doc", "startup", "conn"})
            ASSERT_TRUE(infra::unchecked::ensure_root_dir(top, true)) << top;
        for (const char* dir : {"/data/many", "/doc/mcp", "/startup/connect"})
            ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(dir), nullptr, true)) << dir;
        value("/data/text", "hello world");
        // \xc3 opens a two-byte UTF-8 sequence and \x28 can't continue it, so this value is not
        // text.
        value("/data/binary", "\xc3\x28");
        value("/data/empty", "");
        value("/data/shot", png_bytes);
        // Seven bytes, one short of the signature.
        value("/data/fake-shot", png_bytes.substr(0, 7));
        value("/doc/mcp/mcp", "# MCP\n");
        screenshot("/data/shot");
        screenshot("/data/fake-shot");
        for (int i = 0; i < 10; ++i) value("/data/many/" + std::string(1, static_cast<char>('a' + i)), "x");
        // Seven of ten children stay visible. Hiding j, the last, lets a test tell the last
        // visible child from the last child.
        for (const char* hidden : {"/data/many/b", "/data/many/e", "/data/many/j"}) {
            infra::Access access;
            access.show = infra::Privilege::root;
            ASSERT_TRUE(infra::unchecked::set_access(infra::path(hidden), access));
        }
        auto wire = std::make_shared<infra::testing::WireDir>();
        ASSERT_TRUE(infra::unchecked::insert(infra::path("/wire"), wire, nullptr));
        value("/wire/inside", "below the wire");
        // The tree shares this node with the fixture, so a test changes its answers while it is in
        // place.
        ASSERT_TRUE(infra::unchecked::insert(infra::path("/data/odd"), odd, nullptr));
        auto region = infra::make_region(infra::path("/data/region"), 16, nullptr, infra::RegionBacking::memory);
        ASSERT_TRUE(region) << region.error();
        // Exactly the region's 16 bytes, so a read from offset 10 ends after "abcdef".
        ASSERT_TRUE(infra::unchecked::write(infra::path("/data/region"), "0123456789abcdef"));
        auto stream = infra::unchecked::make_stream_at(infra::path("/data/stream"), 4, nullptr);
        ASSERT_TRUE(stream) << stream.error();
        make_tools(true);
    }

    void TearDown() override {
        // The tools go first, since their callbacks use this fixture and they share its control
        // pointer.
        tools.reset();
        // Moving the pointer out leaves the member null while the control is destroyed, and the
        // reset drops it before the base takes its services down.
        std::shared_ptr<Control> stopping = std::move(control);
        stopping.reset();
        ServiceTree::TearDown();
    }

    void value(const std::string& address, const std::string& text) {
        auto made = infra::unchecked::mkvalue(infra::path(address), text, nullptr);
        ASSERT_TRUE(made) << address << ": " << infra::testing::error_of(made);
    }
    void screenshot(const std::string& address) {
        // Starts from the metadata the node has, so that setting the two entries does not wipe the
        // rest.
        infra::Meta meta = infra::unchecked::stat(infra::path(address));
        meta.extra["read.snapshot"] = "1";
        meta.extra["content-type"] = "image/png";
        ASSERT_TRUE(infra::unchecked::set_meta(infra::path(address), meta));
    }

    void make_tools(bool control_allowed) {
        // Replaces any earlier tools. The new object is built before the old one is destroyed, and
        // both share the same control pointer and locks.
        tools = std::make_unique<Tools>(ToolSeat{.session = *session,
                                                 .access = access,
                                                 .control = control,
                                                 .provider_mutex = provider_mutex,
                                                 .control_allowed = control_allowed,
                                                 .version = "9.9.9",
                                                 .service = service,
                                                 .on_control_release =
                                                     [this] {
                                                         // A test may keep the release waiting, never for long.
                                                         if (release_gate.valid())
                                                             (void)release_gate.wait_for(std::chrono::seconds(20));
                                                         // Counted after the wait, so releases stays
                                                         // unchanged while a test holds the gate shut.
                                                         ++releases;
                                                     },
                                                 .write_transcript =
                                                     [this](std::string_view text) {
                                                         if (text.empty()) return;
                                                         std::lock_guard lock(transcript_mutex);
                                                         // Copied into a string, because the view need not
                                                         // outlive the callback.
                                                         transcript.emplace_back(text);
                                                     },
                                                 .transcript_mirror = {},
                                                 .cursor_mutex = nullptr,
                                                 .clock = [this] { return now_ns.load(); }});
    }

    // tools/call as the protocol makes it, under the session lock.
    json call(const std::string& name, const json& arguments) {
        // The tools get a pointer to this lock so that they can let go of it during a provider
        // operation; they must hold it again on return.
        std::unique_lock lock(session_mutex);
        json envelope = tools->call(json{{"name", name}, {"arguments", arguments}}, &lock);
        EXPECT_TRUE(lock.owns_lock());
        return envelope;
    }
    json result(const std::string& name, const json& arguments) {
        json envelope = call(name, arguments);
        EXPECT_EQ(envelope.at("isError"), false) << envelope.dump();
        return envelope.at("structuredContent");
    }
    json failure(const std::string& name, const json& arguments) {
        json envelope = call(name, arguments);
        EXPECT_EQ(envelope.at("isError"), true) << envelope.dump();
        return envelope.at("structuredContent").at("error");
    }
    // The invalid-params message of the call, or "<no error>".
    std::string rpc_error(const std::string& name, const json& arguments) {
        try {
            (void)call(name, arguments);
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code, -32602);
            return e.what();
        }
        return "<no error>";
    }
    // A failed assertion here ends this helper, not the calling test, which runs on as an
    // observer.
    void acquire() { ASSERT_EQ(result("zaq_control", {{"action", "acquire"}}).at("state"), "controller"); }

    std::shared_ptr<OddValue> odd = std::make_shared<OddValue>();
    // Null while the session is an observer; acquiring control fills it.
    std::shared_ptr<Control> control;
    std::mutex session_mutex;
    std::mutex provider_mutex;
    std::atomic<int> releases{0};
    // Empty by default, and then a release does not wait.
    std::shared_future<void> release_gate;
    // The tools' clock, starting at 1000 seconds; time stands still unless a test moves it.
    std::atomic<std::int64_t> now_ns{1'000'000'000'000};
    std::mutex transcript_mutex;  // job output arrives on task threads
    std::vector<std::string> transcript;
    // Declared last and so destroyed first, before the locks and the transcript it uses.
    std::unique_ptr<Tools> tools;
};

}  // namespace mcp::testing
