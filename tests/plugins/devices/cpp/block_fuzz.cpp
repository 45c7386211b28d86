// Fuzz target for device blocks. Records of any length written into a few blocks are
// stored only as the length rules allow, and a refused one changes nothing but the raw
// node's count. And for every field of a filled block without format or scale, writing
// back the text it reads leaves the record byte for byte unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/devices/cpp/dev/record.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"
#include "tests/plugins/devices/cpp/fuzz_block.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::Value;
using schema_test::FuzzInput;
using schema_test::require;

// The fields carry revisions 0, 1, 3, 2, 0, out of order on purpose of the rule below: e has
// revision 0 and comes last, so a Revised record shorter than 17 bytes is refused whichever field
// it stops before.
constexpr FieldDescriptor revised_fields[] = {
    {.name = "a", .type = FieldType::u32, .offset = 0, .size = 8, .count = 2},
    {.name = "b", .type = FieldType::u16, .offset = 8, .size = 2, .since_revision = 1},
    {.name = "c", .type = FieldType::u16, .offset = 10, .size = 2, .since_revision = 3},
    {.name = "d", .type = FieldType::u32, .offset = 12, .size = 4, .since_revision = 2},
    {.name = "e", .type = FieldType::u8, .offset = 16, .size = 1},
};
// A count of 0 marks an array that runs to the end of the record. With 8-byte samples from offset
// 2, 2 bytes hold none, 10 hold one and 18 hold two.
constexpr FieldDescriptor tail_fields[] = {
    {.name = "head", .type = FieldType::u16, .offset = 0, .size = 2},
    {.name = "samples", .type = FieldType::f64, .offset = 2, .size = 8, .count = 0},
};
constexpr FieldDescriptor bytes_tail_fields[] = {
    {.name = "n", .type = FieldType::u8, .offset = 0, .size = 1},
    {.name = "blob", .type = FieldType::bytes, .offset = 1, .size = 4, .count = 0},
};
constexpr schema::StructDescriptor descriptors[] = {
    {.name = "Revised", .size = 17, .fields = revised_fields},
    {.name = "Tail", .size = 10, .fields = tail_fields},
    {.name = "BytesTail", .size = 5, .fields = bytes_tail_fields},
    {.name = "Empty", .size = 6},
};

// The length rules as they read: what a record of `length` bytes is stored as, if anything.
bool acceptable(const schema::StructDescriptor& d, std::uint64_t length, std::uint64_t& stored,
                std::uint64_t& reported) {
    // The empty check must come first, because Empty has a size but no fields and back() needs
    // one.
    if (!d.fields.empty() && d.fields.back().count == 0) {
        const auto& last = d.fields.back();
        std::uint64_t e = schema::element_size(last);
        stored = reported = length;
        // The order of the tests matters: a zero element size would divide by zero, and a length
        // below the offset would wrap in the unsigned subtraction. For Tail, 18 bytes pass since
        // 16 % 8 is 0, and 12 fail since 10 % 8 is 2.
        return e != 0 && length >= last.offset && (length - last.offset) % e == 0;
    }
    // The stored form has the declared size whatever the length, while reported keeps how much of
    // it really arrived. A 20-byte Revised record gives 17 for both.
    stored = d.size;
    reported = length > d.size ? d.size : length;
    if (length >= d.size) return true;
    for (const auto& f : d.fields) {
        // A short record must stop exactly where a field added in a later revision begins, never
        // inside a field.
        if (f.since_revision == 0 || f.offset != length) continue;
        bool later_are_newer = true;
        // What the record leaves out must be at least as new as the field it stops before. A
        // 12-byte Revised record stops at d, revision 2, but would also lose e, revision 0, so it
        // is refused.
        for (const auto& g : d.fields)
            if (g.offset >= length && g.since_revision < f.since_revision) later_are_newer = false;
        if (later_are_newer) return true;
    }
    return false;
}

// The defaulted comparison covers every member, so one added here also joins the "changes nothing"
// checks. The raw node's rejected count stays out because a refused length raises it.
struct Snapshot {
    std::vector<std::byte> data;
    std::uint64_t revision;
    bool filled;
    std::uint64_t reported = 0;
    std::uint64_t issued = 0, finished = 0;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot_of(dev::Block& block) {
    // One lock covers the block's members and the edit counters, so they belong to the same
    // moment. The counters stay 0 for a block without queued edits.
    std::lock_guard lock(block.mutex);
    Snapshot s{block.data, block.revision, block.filled, block.reported_size};
    if (auto pending = dev::pending_edits(block)) {
        s.issued = pending->issued;
        s.finished = pending->finished;
    }
    return s;
}

void records_of_any_length(FuzzInput& input) {
    const auto& d = descriptors[input.below(std::size(descriptors))];
    std::vector<std::string> enqueued;
    // The callback only keeps the record and confirms nothing, so an edit stays pending until a
    // round applies its ticket. The vector is declared before the node and therefore outlives the
    // callback's reference to it.
    auto enqueue = [&](std::span<const std::byte> r) -> infra::Result<void> {
        enqueued.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
        return {};
    };
    std::shared_ptr<dev::StructNode> node = input.flag() ? std::make_shared<dev::StructNode>(
                                                               d, enqueue, dev::StructNode::QueuedCommit{})
                                                         : dev::StructNode::construct_plain(d);
    auto& raw = *node->raw();
    // Some queued edits of a scalar field, when there is one.
    dev::FieldNode* scalar = nullptr;
    for (const auto& field : node->fields())
        if (field->descriptor().count == 1 && field->descriptor().type <= FieldType::u64) scalar = field.get();
    if (dev::pending_edits(*node->block()) && scalar) {
        // A zero record of the declared size goes in first, so the edits start from a filled
        // block.
        require(node->write_raw(std::vector<std::byte>(d.size)).has_value());
        for (unsigned n = input.below(3); n > 0; --n) require(scalar->write("1").has_value());
    }
    for (unsigned round = 0; round < 8; ++round) {
        std::string record = input.text(40);
        std::optional<std::uint64_t> ticket;
        if (input.flag()) ticket = input.below(5);
        Snapshot before = snapshot_of(*node->block());
        std::uint64_t rejected = raw.rejected();
        auto applied = dev::apply_record(raw, std::as_bytes(std::span(record)), ticket);
        Snapshot after = snapshot_of(*node->block());
        std::uint64_t stored = 0, reported = 0;
        // Length is judged before the ticket: a record of bad length counts as rejected even when
        // its ticket is unusable too.
        if (!acceptable(d, record.size(), stored, reported)) {
            require(!applied && after == before && raw.rejected() == rejected + 1);
            continue;
        }
        require(raw.rejected() == rejected);
        bool queued = dev::pending_edits(*node->block()) != nullptr;
        bool pending = before.finished != before.issued;
        if (ticket) {
            // Tickets finish strictly in turn. With finished 0 and issued 2, ticket 1 is usable, 2
            // is not because 1 is still open, and 3 was never issued.
            bool usable = queued && before.finished < *ticket && *ticket <= before.issued &&
                          *ticket == before.finished + 1;
            if (!usable) {
                require(!applied && after == before);
                continue;
            }
        }
        require(applied.has_value());
        // The vector starts as zeros, so a short record is padded up to the stored size, and the
        // minimum in the copy cuts a long one.
        std::vector<std::byte> form(stored);
        std::memcpy(form.data(), record.data(), std::min<std::uint64_t>(record.size(), stored));
        // The stream gets each accepted record, even one that the check below keeps out of the
        // block.
        require(node->stream()->read_latest()->bytes ==
                std::string(reinterpret_cast<const char*>(form.data()), stored));
        // While edits are pending, only the readback of the last one issued may replace the block.
        // With two open, ticket 1 is streamed but leaves the bytes alone, and ticket 2 then stores
        // its record.
        bool stores = ticket ? *ticket == before.issued : !pending;
        if (!stores) {
            require(after.data == before.data && after.revision == before.revision);
            continue;
        }
        // The revision moves only when the stored form differs from what the block held.
        bool same = before.filled && before.data == form && before.reported == reported;
        // A first record moves the revision even if it is all zeros, and so does one with equal
        // bytes but another reported length.
        require(after.data == form && after.filled && after.revision == before.revision + (same ? 0 : 1));
        require(node->block()->reported_size == reported);
        for (const auto& field : node->fields()) {
            const auto& f = field->descriptor();
            // A field reads only if it lies wholly within the reported bytes, not in the padding.
            // The first test keeps the subtraction from wrapping.
            bool inside = f.offset <= reported && reported - f.offset >= f.size;
            require(field->read().has_value() == inside);
        }
    }
}

// The cast relies on the ten lowest FieldType values being the number types, so reordering that
// enum changes what is drawn here.
FieldType number_kind(FuzzInput& input) { return static_cast<FieldType>(input.below(10)); }

// A field of any kind the round trip covers, without format or scale.
FieldDescriptor any_field(FuzzInput& input, schema_test::FuzzBlock& block, std::uint64_t& derived) {
    // The name is built in a temporary string that ends with this statement, so the block keeps
    // the text the descriptor refers to.
    FieldDescriptor f{.name = block.keep("f" + std::to_string(block.fields.size()))};
    f.count = 1 + input.below(3);
    f.readonly = input.flag();
    derived = std::uint64_t{1} << input.below(4);
    switch (input.below(9)) {
    case 0: f.type = FieldType::boolean; break;
    case 1: {
        f.type = FieldType::enumeration;
        auto& entries = block.entry_lists.emplace_back();
        // There is at least one entry, since settle picks one by index. Some get no label, so
        // unlabelled values must survive the round trip as well.
        for (unsigned e = 1 + input.below(4); e > 0; --e) {
            std::size_t i = entries.size();
            std::string_view label = input.flag() ? block.keep("l" + std::to_string(i)) : std::string_view();
            entries.push_back({static_cast<std::int64_t>(i), label});
        }
        // Assigned after the loop because a push may move the entries and leave an earlier view
        // dangling.
        f.values = entries;
        break;
    }
    case 2: f.type = FieldType::bits; break;
    case 3: f.type = FieldType::range; break;
    case 4: f.type = FieldType::range_f32; break;
    case 5: f.type = FieldType::text; break;
    case 6:
        f.type = FieldType::bytes;
        f.count = 1;
        break;
    default: f.type = number_kind(input); break;
    }
    if (f.type == FieldType::boolean || f.type == FieldType::enumeration || f.type == FieldType::bits)
        f.storage = input.flag() ? number_kind(input) : schema::derived_storage;
    return f;
}

double finite(double x) { return std::isfinite(x) ? x : 0; }

// Gives an element a value that reads back as itself: ordered, finite, a listed entry.
void settle(std::vector<std::byte>& record, const FieldDescriptor& f, std::uint64_t i, FuzzInput& input) {
    switch (f.type) {
    case FieldType::range:
    case FieldType::range_f32: {
        double a = f.type == FieldType::range ? input.number<std::uint32_t>() : finite(input.number<float>());
        double b = f.type == FieldType::range ? input.number<std::uint32_t>() : finite(input.number<float>());
        // finite has already turned NaN into 0; a NaN would compare false here and slip through
        // unordered.
        if (a > b) std::swap(a, b);
        require(schema::write_range(record.data(), f, i, a, b));
        return;
    }
    case FieldType::boolean:
        require(
            schema::write_element(record, f, Value::of_unsigned(input.below(2)), i, schema::Units::stored).has_value());
        return;
    case FieldType::enumeration: {
        auto entry = f.values[input.below(static_cast<unsigned>(f.values.size()))];
        require(schema::write_element(record, f, Value::of_signed(entry.value), i, schema::Units::stored).has_value());
        return;
    }
    default: break;
    }
    // Numbers land here, and so do bits, which may be stored as a float; random bytes can then be
    // NaN or infinite, and those are replaced by 0.
    FieldType kind = schema::storage_type(f);
    if (kind != FieldType::f32 && kind != FieldType::f64) return;  // every integer reads back
    auto value = schema::read_element(record, f, i);
    if (value && !std::isfinite(value->as_real()))
        require(schema::write_element(record, f, Value::of_real(0), i, schema::Units::stored).has_value());
}

void written_text_reads_back(FuzzInput& input) {
    schema_test::FuzzBlock block;
    for (unsigned n = 1 + input.below(6); n > 0; --n) {
        std::uint64_t derived = 4;
        FieldDescriptor f = any_field(input, block, derived);
        block.add(f, derived);
    }
    std::uint64_t tail_elements = 0;
    if (input.flag()) {
        block.add({.name = "tail", .type = input.flag() ? FieldType::u16 : FieldType::f32, .count = 0});
        tail_elements = 1 + input.below(4);
    }
    block.finish("RoundTrip", "", schema::Role::params, input, true);
    schema::StructDescriptor& d = block.descriptor;
    // The length is taken before the tail's element is added to the declared size. With 20 bytes
    // of fixed fields and three f32 elements, the declared size becomes 24 and the record 32.
    std::uint64_t length = d.size;
    if (tail_elements > 0) {
        std::uint64_t e = schema::element_size(block.fields.back());
        d.size += e;  // a tail array holds one element in the declared record
        length += tail_elements * e;
    }
    std::vector<std::byte> record(length);
    for (auto& b : record) b = static_cast<std::byte>(input.byte());
    for (const auto& f : block.fields) {
        // A tail's own count is 0, which would skip this loop; counted gives the number of
        // elements that this length holds.
        FieldDescriptor placed = dev::counted(f, length);
        for (std::uint64_t i = 0; i < placed.count; ++i) settle(record, placed, i, input);
    }
    auto node = dev::StructNode::construct_device_side(d);
    require(node->write_raw(record).has_value());
    for (const auto& field : node->fields()) {
        auto text = field->read();
        require(text.has_value());
        FieldType type = field->descriptor().type;
        if (type == FieldType::bytes || type == FieldType::text) continue;  // not written as text
        auto written = field->write(*text);
        // Read-only fields are written too, so a device-side node has to accept them.
        require(written.has_value());
        // The whole record is compared after each write, which also catches a change to a
        // neighbouring field or to padding, and names the field at fault by stopping there.
        require(node->bytes() == record);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    // The first flag drawn picks the check, and everything after it is read differently by each,
    // so another draw before this one would change the meaning of saved inputs.
    if (input.flag())
        written_text_reads_back(input);
    else
        records_of_any_length(input);
    return 0;
}
