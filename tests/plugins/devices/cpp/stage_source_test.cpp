// A stage's input address as stream, block and field, and records decoded exactly as
// the fields of a device block holding them read.
#include "plugins/devices/cpp/dev/stage_source.hpp"

#include <gtest/gtest.h>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/plugins/devices/cpp/block_fixture.hpp"

namespace {

using namespace dev_test;
using infra::path;

// The three fixed fields fill bytes 0 to 3 without gaps, and samples, with size and count 0, takes
// what follows. The name speed appears twice on purpose, at offsets 0 and 3, so the decoder and
// the block must settle the clash the same way.
inline constexpr FieldDescriptor tailed_fields[] = {
    {.name = "speed", .unit = "rpm", .type = FieldType::u16, .offset = 0, .size = 2},
    {.name = "mode", .type = FieldType::enumeration, .offset = 2, .size = 1, .values = modes, .storage = FieldType::i8},
    {.name = "speed", .type = FieldType::u8, .offset = 3, .size = 1},  // a second of the name
    {.name = "samples", .type = FieldType::i16, .offset = 4, .size = 0, .count = 0},
};
// Whole 2-byte samples past offset 4, at least one.
inline constexpr schema::StructDescriptor tailed = {.name = "Tailed", .size = 6, .fields = tailed_fields};

inline constexpr FieldDescriptor texted_fields[] = {
    {.name = "level", .type = FieldType::u8, .offset = 0, .size = 1},
    {.name = "label", .type = FieldType::text, .offset = 1, .size = 3, .count = 3},
};
// The size is 1 byte of level plus 3 of label. As label has a fixed count, bytes past the fourth
// belong to no field.
inline constexpr schema::StructDescriptor texted = {.name = "Texted", .size = 4, .fields = texted_fields};

// Taking int lets hex numbers and character literals share one braced list, which std::byte alone
// would not accept.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// What reading each described child of a block holding the record gives.
std::map<std::string, std::string> read_from_block(const schema::StructDescriptor& descriptor, const Bytes& record) {
    auto node = filled(dev::StructNode::construct_plain(descriptor), record);
    std::map<std::string, std::string> out;
    // Children are looked up by name, so the second speed finds the same child as the first and is
    // skipped. A field without a child leaves no entry, which shows up as a difference when the
    // maps are compared.
    for (const auto& field : descriptor.fields)
        if (auto child = node->lookup(field.name); child && *child && !out.contains(std::string(field.name)))
            out[std::string(field.name)] = *(*child)->read();
    return out;
}

// The block's own reads serve as the expected values, so no formatted text is spelled out here and
// a change of format made on both sides still passes.
TEST(DecodeFields, ReadsAsTheBlocksFieldsDo) {
    struct Case {
        const schema::StructDescriptor* descriptor;
        Bytes record;
    } cases[] = {
        {&tailed, bytes_of({0x34, 0x12, 1, 9, 5, 0})},
        {&tailed, bytes_of({0x34, 0x12, 0xff, 9, 1, 0, 0xfe, 0xff})},  // two tail elements
        {&texted, bytes_of({7, 'a', 'b', 'c'})},
        {&texted, bytes_of({7, 'a', 'b', 'c', 'd', 'e'})},  // a text last takes no tail
        {&every_type, Bytes(every_type.size)},
    };
    for (const auto& c : cases) {
        auto decoded = dev::decodeFields(*c.descriptor, c.record);
        // Must stop the test here, since the next line dereferences the result.
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, read_from_block(*c.descriptor, c.record)) << c.descriptor->name << " " << c.record.size();
    }
    // The extra bytes are the tail's: one sample more, the rest as it was.
    auto one = dev::decodeFields(tailed, bytes_of({0x34, 0x12, 1, 9, 1, 0}));
    // Eight bytes leave (8 - 4) / 2 = 2 samples, against (6 - 4) / 2 = 1 in the record above.
    auto two = dev::decodeFields(tailed, bytes_of({0x34, 0x12, 1, 9, 1, 0, 2, 0}));
    EXPECT_EQ(two->at("speed"), one->at("speed"));
    EXPECT_NE(two->at("samples"), one->at("samples"));
    // Five bytes are one short of the descriptor's 6, which already counts one sample.
    EXPECT_EQ(dev::decodeFields(tailed, bytes_of({1, 2, 3, 4, 5})).error(), "short struct record");
    EXPECT_TRUE(dev::decodeFields(schema::StructDescriptor{}, {})->empty());
}

class Sources : public infra::testing::TreeTest {};

TEST_F(Sources, StreamBlockFieldOrNothing) {
    // Also makes /mnt/mem, the parent that the bare stream below needs.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev"), nullptr, true));
    ASSERT_TRUE(
        infra::unchecked::insert(path("/mnt/mem/dev/status"), dev::StructNode::construct_plain(tailed), nullptr));
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/bare"), 4, nullptr));
    // The block and its stream child give the same result, and a field's path adds only its name.
    // A bare stream has its parent as block, and a missing path comes back unchanged as both
    // stream and block.
    struct Case {
        std::string input;
        std::string stream, block, field;
        const schema::StructDescriptor* descriptor;
    } cases[] = {
        {"/mnt/mem/dev/status/stream", "/mnt/mem/dev/status/stream", "/mnt/mem/dev/status", "", &tailed},
        {"/mnt/mem/dev/status", "/mnt/mem/dev/status/stream", "/mnt/mem/dev/status", "", &tailed},
        {"/mnt/mem/dev/status/mode", "/mnt/mem/dev/status/stream", "/mnt/mem/dev/status", "mode", &tailed},
        {"/mnt/mem/bare", "/mnt/mem/bare", "/mnt/mem", "", nullptr},
        {"/mnt/mem/missing", "/mnt/mem/missing", "/mnt/mem/missing", "", nullptr},
    };
    for (const auto& c : cases) {
        const dev::StageSource source{path(c.input)};
        EXPECT_EQ(source.stream.str(), c.stream) << c.input;
        EXPECT_EQ(source.block.str(), c.block) << c.input;
        EXPECT_EQ(source.field, c.field) << c.input;
        // Compares addresses: the source has to hand back the very descriptor the block was built
        // from, or null where no struct block is found.
        EXPECT_EQ(source.descriptor, c.descriptor) << c.input;
    }
}

}  // namespace
