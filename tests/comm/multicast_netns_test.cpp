// Joining a multicast group as a service link, inside a network namespace the test
// makes for itself (lo with an address and a multicast route); skipped with the
// reason where namespaces cannot be made.
#include <gtest/gtest.h>

#include "comm/registry.hpp"
#include "comm_fixture.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/stream_types.hpp"
#include "tests/libcomm/namespace.hpp"

namespace comm::testing {
namespace {

// Runs the verb at the address with a context of its own; the answer or the error.
std::pair<int, std::string> run_verb(const std::vector<std::string>& words,
                                     infra::Privilege level = infra::Privilege::user) {
    // at(0) makes an empty word list throw rather than read past the end; the first word is both
    // the address resolved and the first argument passed on to invoke.
    infra::ExecContext context;
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(level);
    auto node = infra::resolve(infra::path(words.at(0)));
    // An address that does not resolve comes back as status 1 with the resolver's error, the same
    // shape as a verb that ran and failed.
    if (!node) return {1, node.error()};
    infra::InvokeResult result = infra::run_reported(
        context, [&](infra::ExecContext& c) -> infra::Result<int> { return node->node->invoke(c, words); });
    // On success the second part is the verb's answer, such as the new link's address; otherwise
    // it is the error text, which is why callers print it when the status is not 0.
    return {result.status, result.answer ? result.answer->str() : result.error};
}

// A datagram to the address (a group, or one of this machine's own), sent from the
// interface address `from`.
void send_datagram(const char* group, int port, std::string_view text,
                   const char* from_address = netns::first_net.address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Sender and receiver are on the same machine, so the kernel has to hand multicast sent here
    // back to local sockets.
    unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    in_addr from{};
    inet_pton(AF_INET, from_address, &from);
    // This picks the interface that a datagram to a group leaves by. It has no effect on a
    // datagram to an ordinary address, which is routed as usual.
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
        // The process id spreads concurrent runs over 47000 to 47999: process 12345 gets 47345.
        // The other test starts from 46000, so the two ranges never meet.
        int port = 47000 + getpid() % 1000;
        auto [status, at] = run_verb({"/transports/net/bin/open-multicast", "239.77.1.2", std::to_string(port)},
                                     infra::Privilege::poweruser);
        ASSERT_EQ(status, 0) << at;
        EXPECT_EQ(infra::path(at).parent().str(), "/conn/services/live");
        // Status 0 says only that the link was made; it reaches connected later, and if it does
        // not, its error value becomes the failure message.
        ASSERT_TRUE(wait_until([&] {
            return infra::unchecked::read(infra::path(at) / "state").value_or("") == "connected";
        })) << infra::unchecked::read(infra::path(at) / "error").value_or("");
        EXPECT_EQ(infra::unchecked::read(infra::path(at) / "conn").value_or(""),
                  fmt::format("MCST/239.77.1.2/{}/1", port));
        auto reader = infra::unchecked::open_reader(infra::path(at) / "in" / "0", false);
        ASSERT_TRUE(reader);
        std::string got;
        // UDP does not resend, so each round sends the datagram again and then reads for up to 100
        // ms. A read that yields no record leaves the last text in place.
        EXPECT_TRUE(wait_until([&] {
            send_datagram("239.77.1.2", port, "who is there");
            auto r = reader->read(std::chrono::milliseconds(100), {});
            if (r.status == infra::StreamRead::record) got = r.bytes;
            return got == "who is there";
        })) << got;
        detail::close_all_links();
    });
}

// What a loopback link hears: the group as spoken on lo, never a datagram sent to one of
// this machine's other addresses; a link on every interface (poweruser) hears both.
TEST(MulticastNamespace, ALoopbackLinkHearsThisMachineOnly) {
    netns::in_namespace({{netns::first_net}, true}, [] {
        infra::Root root;
        infra::run_startups(infra::Startup::boot);
        int port = 46000 + getpid() % 1000;
        // The checks in here are EXPECT and not ASSERT because a fatal assertion returns without a
        // value, which a lambda returning the address cannot do.
        auto open = [&](std::vector<std::string> words, infra::Privilege level) {
            auto [status, at] = run_verb(words, level);
            EXPECT_EQ(status, 0) << at;
            EXPECT_TRUE(wait_until([&] {
                return infra::unchecked::read(infra::path(at) / "state").value_or("") == "connected";
            })) << at
                << ": " << infra::unchecked::read(infra::path(at) / "error").value_or("");
            return at;
        };
        std::string group = "239.77.1.3", port_text = std::to_string(port);
        auto local = open({"/transports/net/bin/open-multicast", group, port_text, "--loopback"},
                          infra::Privilege::user);
        // Both links use the same group and port, so only the interfaces they listen on can make
        // them hear different things.
        auto every = open({"/transports/net/bin/open-multicast", group, port_text}, infra::Privilege::poweruser);
        auto local_in = infra::unchecked::open_reader(infra::path(local) / "in" / "0", false);
        auto every_in = infra::unchecked::open_reader(infra::path(every) / "in" / "0", false);
        ASSERT_TRUE(local_in && every_in);
        // Reads in slices of 50 ms until the text turns up or the time is over. Records with other
        // text are consumed and dropped, and a miss costs the whole window.
        auto heard = [](infra::StreamReader& in, std::string_view text, std::chrono::milliseconds within) {
            auto until = std::chrono::steady_clock::now() + within;
            while (std::chrono::steady_clock::now() < until) {
                auto r = in.read(std::chrono::milliseconds(50), {});
                if (r.status == infra::StreamRead::record && r.bytes == text) return true;
            }
            return false;
        };
        // One datagram serves both checks. The link on every interface is asked first: once it has
        // heard the text, silence on the loopback link means the datagram was kept from it, not
        // that it was late.
        send_datagram(netns::first_net.address, port, "to this machine's address");
        EXPECT_TRUE(heard(*every_in, "to this machine's address", std::chrono::seconds(5)));
        EXPECT_FALSE(heard(*local_in, "to this machine's address", std::chrono::milliseconds(500)));
        EXPECT_TRUE(wait_until([&] {
            send_datagram(group.c_str(), port, "on lo", "127.0.0.1");
            return heard(*local_in, "on lo", std::chrono::milliseconds(100));
        })) << "the loopback link never heard the group on lo";
        detail::close_all_links();
    });
}

}  // namespace
}  // namespace comm::testing
