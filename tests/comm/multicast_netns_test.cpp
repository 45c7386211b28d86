// Joining a multicast group as a service link, inside a network namespace the test
// makes for itself (lo with an address and a multicast route); skipped with the
// reason where namespaces cannot be made.
#include <gtest/gtest.h>

#include "comm/registry.hpp"
#include "comm_fixture.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/stream_types.hpp"
#include "tests/libcomm/namespace.hpp"

namespace comm::testing {
namespace {

// Runs the verb at the address with a context of its own; the answer or the error.
std::pair<int, std::string> run_verb(const std::vector<std::string>& words) {
    infra::ExecContext context;
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    auto node = infra::resolve(infra::path(words.at(0)));
    if (!node) return {1, node.error()};
    infra::InvokeResult result = infra::run_reported(
        context,
        [&](infra::ExecContext& c) -> std::expected<int, std::string> { return node->node->invoke(c, words); });
    return {result.status, result.answer ? result.answer->str() : result.error};
}

void send_datagram(const char* group, int port, std::string_view text) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    in_addr from{};
    inet_pton(AF_INET, netns::first_net.address, &from);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, group, &to.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

TEST(MulticastNamespace, OpenMulticastJoinsAsAServiceLink) {
    netns::in_namespace({{netns::first_net}, true}, [] {
        infra::Root root;
        infra::run_startups(infra::Startup::boot);
        int port = 47000 + getpid() % 1000;
        auto [status, at] = run_verb({"/transports/net/bin/open-multicast", "239.77.1.2", std::to_string(port)});
        ASSERT_EQ(status, 0) << at;
        EXPECT_EQ(infra::path(at).parent().str(), "/conn/services/live");
        ASSERT_TRUE(wait_until([&] { return infra::read(infra::path(at) / "state").value_or("") == "connected"; }))
            << infra::read(infra::path(at) / "error").value_or("");
        EXPECT_EQ(infra::read(infra::path(at) / "conn").value_or(""), fmt::format("MCST/239.77.1.2/{}/1", port));
        auto reader = infra::open_reader(infra::path(at) / "in" / "0", false);
        ASSERT_TRUE(reader);
        std::string got;
        EXPECT_TRUE(wait_until([&] {
            send_datagram("239.77.1.2", port, "who is there");
            auto r = reader->read(std::chrono::milliseconds(100), {});
            if (r.status == infra::StreamRead::record) got = r.bytes;
            return got == "who is there";
        })) << got;
        detail::close_all_links();
    });
}

}  // namespace
}  // namespace comm::testing
