// Fuzz target for the request exchange. The input's first NUL-separated part is a command
// (two bytes) and its payload, the others are what the instrument sends once the request
// is out, a matching reply last: the request goes out exactly as framed, and the exchange
// answers what the first reply that decides says (its payload, the instrument's refusal,
// an unknown command, a reply without status) whatever else arrives around it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/jqq/cpp/jqq/exchange.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

constexpr std::size_t most_replies = 48;  // within the pipes' room, so none is lost

std::vector<std::string> replies;
std::string sent;

// The instrument: whatever goes out is answered at once with the replies of the input.
class AnsweringOut final : public infra::StreamNode {
public:
    explicit AnsweringOut(infra::path in) : StreamNode(64), in_(std::move(in)) {}
    infra::Result<void> write(std::string_view record) override {
        sent.assign(record);
        for (const auto& reply : replies) INFRA_TRY(infra::unchecked::write(in_, reply));
        return {};
    }

private:
    infra::path in_;
};

std::uint16_t word(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                  << 8);
}

std::string word_text(std::uint16_t w) { return {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)}; }

int generation = 0;

// Fresh pipes behind the device's frame link, since a channel an undecided reply closed
// stays closed; the closed one and its pipes go.
void fresh_pipes() {
    if (generation > 0) {
        const infra::path old("/mnt/mem/pipes/" + std::to_string(generation));
        if (auto out = infra::resolve(old / "out"))
            (void)infra::release_instance(protocol::catalog, "jqq-" + std::to_string(out->node->id()));
        for (const char* pipe : {"out", "in"}) (void)infra::unchecked::remove(old / pipe);
        (void)infra::unchecked::remove(old);
    }
    const infra::path pipes("/mnt/mem/pipes/" + std::to_string(++generation));
    require(infra::unchecked::mkdirp(pipes, nullptr, true).has_value());
    require(infra::unchecked::make_stream_at(pipes / "in", 64, nullptr).has_value());
    require(infra::unchecked::insert(pipes / "out", std::make_shared<AnsweringOut>(pipes / "in"), nullptr).has_value());
    (void)infra::unchecked::remove(infra::path("/mnt/mem/device/jqq/frame"));
    require(infra::unchecked::symlink(pipes, infra::path("/mnt/mem/device/jqq/frame"), nullptr).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto root = [] {
        auto made = std::make_unique<infra::Root>();
        infra::register_kind({std::string(protocol::catalog), "jqq", nullptr, &infra::make_kind<protocol::Channel>});
        require(infra::unchecked::mkdirp(infra::path("/mnt/mem/device/jqq"), nullptr, true).has_value());
        fresh_pipes();
        return made;
    }();

    auto parts = fuzz::split_at_nul(fuzz::input(data, size));
    const std::string head = parts[0];
    const auto command = static_cast<std::uint16_t>((head.size() >= 2 ? word(head, 0) : 1) % 64536);
    const std::string payload = head.size() >= 2 ? head.substr(2) : std::string();
    replies.assign(parts.begin() + 1,
                   parts.begin() + static_cast<std::ptrdiff_t>(std::min(parts.size(), most_replies)));
    const auto expected = static_cast<std::uint16_t>(command + 1000);
    replies.push_back(word_text(expected) + '\0' + "end");

    // What the exchange must answer: the first reply that decides.
    enum class Outcome { payload, refused, unknown, no_status } outcome = Outcome::payload;
    std::string answer;
    std::uint8_t status = 0;
    for (const auto& r : replies) {
        if (r.size() < 2) continue;
        if (r.size() >= 5 && word(r, 0) == jqq::cmd_unknown && word(r, 3) == command) {
            outcome = Outcome::unknown;
            break;
        }
        if (word(r, 0) != expected) continue;
        if (r.size() == 2) {
            outcome = Outcome::no_status;
            break;
        }
        status = static_cast<std::uint8_t>(r[2]);
        outcome = status != 0 ? Outcome::refused : Outcome::payload;
        answer = r.substr(3);
        break;
    }

    auto exchange = jqq::Exchange::acquire(infra::path("/mnt/mem/device"), std::chrono::seconds(5),
                                           [] { return false; });
    require(exchange.has_value());
    sent.clear();
    auto got = exchange->transact(command, payload, std::chrono::seconds(5), false);
    require(sent == jqqproto::pack_out(command, jqqproto::bytes_of(payload)));
    switch (outcome) {
    case Outcome::payload: require(got.has_value() && *got == answer); break;
    case Outcome::refused: require(!got && got.error().from_instrument && got.error().status == status); break;
    case Outcome::unknown: require(!got && got.error().from_instrument && got.error().status == 0); break;
    case Outcome::no_status: require(!got && !got.error().from_instrument); break;
    }
    require(exchange->failed() == (outcome == Outcome::no_status));
    if (exchange->failed()) {
        exchange = std::unexpected(jqq::ExchangeError{});
        fresh_pipes();
    }
    return 0;
}

// A failed exchange rebuilds the pipes and their watches, so the replay in every build
// (the sanitizers' included) takes fewer mutations than the default.
extern "C" int fuzz_replay_mutations() { return 3000; }
