#pragma once
// Fake link trees for the protocol tests: a directory that looks to the protocol like a
// link under /conn (state, in/<k> and out/<k> rings, dev and jqq), devices bound on it
// with their route pipes, and the /protocols kinds registered as the plug-ins do.

#include <memory>
#include <string>
#include <string_view>

#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "tests/comm/comm_fixture.hpp"

namespace protocol::testing {

using comm::testing::wait_until;

// The same records the plug-ins register, so a test needs neither plug-in linked.
inline void register_protocol_kinds() {
    for (const char* name : {"jqq", "modbus"})
        infra::register_kind({std::string(catalog), name, nullptr, &infra::make_kind<Channel>});
}

class LinkTreeTest : public comm::testing::CommTest {
protected:
    LinkTreeTest() { register_protocol_kinds(); }

    // A link at the address with input and output rings 0..pipes-1.
    infra::path fake_link(std::string_view at = "/mnt/mem/link", int pipes = 1, std::uint64_t ring = 4096) {
        infra::path link(at);
        EXPECT_TRUE(infra::unchecked::mkdirp(link, nullptr, true));
        EXPECT_TRUE(infra::unchecked::mkvalue(link / "state", "connected", nullptr));
        for (const char* side : {"in", "out", "dev"}) EXPECT_TRUE(infra::unchecked::mkdirp(link / side, nullptr, true));
        for (int k = 0; k < pipes; ++k) {
            EXPECT_TRUE(infra::unchecked::make_stream_at(link / ("in/" + std::to_string(k)), ring, nullptr));
            EXPECT_TRUE(infra::unchecked::make_stream_at(link / ("out/" + std::to_string(k)), ring, nullptr));
        }
        return link;
    }

    // Route pipes for the address and a device on the link that says it sits there.
    void bind_device(const infra::path& link, std::string_view name, std::string_view address,
                     std::string_view label = "in", bool heard = true) {
        infra::path route = link / "jqq" / address;
        EXPECT_TRUE(infra::unchecked::mkdirp(route, nullptr, true));
        auto stream_at = [](const infra::path& at) {
            if (infra::exists(at)) return;
            EXPECT_TRUE(infra::unchecked::make_stream_at(at, 4096, nullptr));
        };
        stream_at(route / label);
        if (heard) stream_at(route / "heard");
        stream_at(route / "out");
        EXPECT_TRUE(infra::unchecked::mkdirp(link / "dev" / name, nullptr, true));
        EXPECT_TRUE(infra::put(link / "dev" / name / "address", address, nullptr));
    }

    std::uint64_t identity(const infra::path& at) {
        auto found = infra::resolve(at);
        return found ? found->node->id() : 0;
    }
};

}  // namespace protocol::testing
