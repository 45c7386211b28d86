// Fuzz target for the transfer stage's reassembly. The input's first byte picks where the
// stage pours (its own out, one region, a ring of three regions); the rest is a run of
// records off the route: chunks with any id, position, length and total, chunks whose
// samples do not match their length, device errors, other events and raw bytes. Into out,
// the records that come out are exactly the samples of the chunks that were whole, in
// order, and the counters say so; into regions, no group reports more than its total
// received and every group the stage closes is announced on done.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/host/region_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/xfer_stream.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;
using infra::path;

constexpr std::uint16_t chunk_event = 5001;
constexpr std::size_t header_size = 16;
constexpr std::size_t most_records = 256;

constexpr std::array<schema::FieldDescriptor, 4> chunk_fields{{
    {.name = "id", .type = schema::FieldType::u32, .offset = 0, .size = 4},
    {.name = "pos", .type = schema::FieldType::u32, .offset = 4, .size = 4},
    {.name = "len", .type = schema::FieldType::u32, .offset = 8, .size = 4},
    {.name = "tot_len", .type = schema::FieldType::u32, .offset = 12, .size = 4},
}};
const schema::StructDescriptor chunk_table{.name = "chunk", .size = header_size, .fields = chunk_fields};

// The input read byte by byte; past its end every byte is 0.
class Bytes {
public:
    explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
    bool more() const { return at_ < bytes_.size(); }
    std::uint8_t byte() { return at_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[at_++]) : 0; }
    std::uint32_t word() { return byte() | static_cast<std::uint32_t>(byte()) << 8; }
    std::string take(std::size_t n) {
        const std::string out(bytes_.substr(std::min(at_, bytes_.size()), n));
        at_ += out.size();
        return out;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// One record off the route, as the input describes it. Small ids, positions and totals,
// so that groups do meet, continue and end.
std::string next_record(Bytes& in) {
    const std::uint8_t op = in.byte();
    switch (op % 5) {
    case 0:
    case 1: {
        const std::uint32_t id = in.byte() % 8;
        const std::uint32_t pos = in.word() % 2048;
        const std::uint32_t len = in.byte() * 4U;
        const std::uint32_t tot = in.word() % 2048;
        const std::uint8_t shape = in.byte();
        std::string payload;
        for (auto v : {id, pos, len, tot}) put_u32(payload, v);
        const std::size_t samples = shape % 7 == 0 ? len + 1 : len;  // now and then not what it says
        payload.append(samples, static_cast<char>('a' + shape % 26));
        return jqqproto::pack_in(chunk_event, 0, jqqproto::bytes_of(payload));
    }
    case 2:
        return jqqproto::pack_in(chunk_event, static_cast<std::uint8_t>(1 + in.byte() % 255),
                                 jqqproto::bytes_of(std::string(header_size + 4, 'e')));
    case 3: return jqqproto::pack_in(static_cast<std::uint16_t>(in.word()), 0, jqqproto::bytes_of(in.take(in.byte())));
    default: return in.take(in.byte());
    }
}

// What the stage must pour into out for a record: the samples of a whole chunk.
std::optional<std::string> poured(std::string_view record) {
    auto in = jqqproto::unpack_in_view(record);
    if (!in || in->cmd != chunk_event || in->error != 0 || in->payload.size() <= header_size) return std::nullopt;
    const std::string_view payload(reinterpret_cast<const char*>(in->payload.data()), in->payload.size());
    const std::uint32_t pos = u32_at(payload, 4), len = u32_at(payload, 8), tot = u32_at(payload, 12);
    const std::string_view samples = payload.substr(header_size);
    if (samples.size() != len || tot == 0 || tot < pos || tot - pos < len) return std::nullopt;
    return std::string(samples);
}

void remove_tree(const path& at) {
    if (infra::is_dir(at) && !infra::is_link(at))
        for (const auto& name : infra::unchecked::list_names(at)) remove_tree(at / name);
    (void)infra::unchecked::remove(at);
}

int generation = 0;

}  // namespace

// Each input makes a stage, its nodes and its worker: the replay tries fewer.
extern "C" int fuzz_replay_mutations() { return 3000; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto root = [] {
        auto made = std::make_unique<infra::Root>();
        schema::register_descriptor({"xf/chunk", &chunk_table, 0, 0, chunk_event});
        require(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true).has_value());
        return made;
    }();

    Bytes in(fuzz::input(data, size));
    const std::uint8_t mode = in.byte() % 3;
    const path place("/mnt/mem/" + std::to_string(++generation));
    require(infra::unchecked::mkdirp(place, nullptr, true).has_value());
    auto source = infra::unchecked::make_stream_at(place / "src", 1024, nullptr);
    require(source.has_value());
    if (mode == 1) require(infra::make_region(place / "cap", 0, nullptr, infra::RegionBacking::memory).has_value());
    if (mode == 2) require(infra::unchecked::mkdirp(place / "ring", nullptr, true).has_value());
    if (mode == 2)
        for (const char* slot : {"0", "1", "2"})
            require(infra::make_region(place / "ring" / slot, 0, nullptr, infra::RegionBacking::memory).has_value());

    std::string error;
    auto stage = jqqproto::XferStream::make(place / "x", "xf/chunk", error);
    require(stage != nullptr);
    require(infra::unchecked::symlink(place / "src", place / "x/src/0", nullptr).has_value());
    if (mode == 1) require(infra::unchecked::symlink(place / "cap", place / "x/dst/0", nullptr).has_value());
    if (mode == 2) require(infra::unchecked::symlink(place / "ring", place / "x/dst/0", nullptr).has_value());
    stage->take();
    auto out = infra::unchecked::open_reader(place / "x/out", false);
    auto done = infra::unchecked::open_reader(place / "x/done", false);
    require(out && done);

    std::vector<std::string> expected, got;
    std::uint64_t expected_bytes = 0;
    std::vector<std::string> announced;
    for (std::size_t n = 0; n < most_records && in.more(); ++n) {
        const std::string record = next_record(in);
        if (auto samples = poured(record)) {
            expected_bytes += samples->size();
            expected.push_back(std::move(*samples));
        }
        require((*source)->write(record).has_value());
        stage->take();
        for (auto r = out->read(); r.status != infra::StreamRead::none; r = out->read()) {
            require(r.status == infra::StreamRead::record || r.status == infra::StreamRead::cleared);
            require(r.dropped == 0);
            if (r.status == infra::StreamRead::record) got.push_back(std::move(r.bytes));
        }
        for (auto r = done->read(); r.status != infra::StreamRead::none; r = done->read())
            if (r.status == infra::StreamRead::record) announced.push_back(std::move(r.bytes));
    }

    const auto counters = stage->counters();
    if (mode == 0) {
        require(got == expected);
        require(counters.bytes == expected_bytes);
        require(counters.frames == expected.size());
    } else {
        require(got.empty());
        // "<id> <region> <received> <state> <allocation> <generation>": never more than the
        // region holds, and the region never more than one group's total.
        for (const auto& line : announced) {
            unsigned id = 0;
            char region[256] = {};
            unsigned long long received = 0;
            char state[32] = {};
            require(std::sscanf(line.c_str(), "%u %255s %llu %31s", &id, region, &received, state) == 4);
            const auto held = infra::region_at(path(region));
            require(held && received <= held->size() && held->size() < 2048);
            const std::string named(state);
            require(named == "complete" || named == "torn" || named == "empty" || named == "filling");
        }
    }
    stage->stop();
    stage.reset();
    remove_tree(place);
    return 0;
}
