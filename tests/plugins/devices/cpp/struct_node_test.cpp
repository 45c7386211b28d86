/*
 * Checks the tree node that presents a binary record through a schema: which schemas it refuses,
 * which children and metadata it offers, and what its block holds before and after the first
 * write. The same schema is built plain, device-side, with a commit callback or with a queued
 * commit, and the tests compare what each form adds. A queued node needs a working callback and
 * carries ticket counters in its commit function.
 */
#include "plugins/devices/cpp/dev/struct_node.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "infra/exec/verb_node.hpp"
#include "tests/plugins/devices/cpp/block_fixture.hpp"

namespace {

using namespace dev_test;
using dev::StructNode;

// Keeps the order of the entries, so comparing the result checks the listing order as well as the
// names.
std::vector<std::string> names(const std::vector<infra::ChildEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.name);
    return out;
}

TEST(StructNode, SchemasItCannotPresentAreRefused) {
    // Each schema has a single one-byte field that fits its record, so the name is the only thing
    // to refuse.
    static constexpr FieldDescriptor reserved[][1] = {
        {{.name = "raw", .type = FieldType::u8, .size = 1}},
        {{.name = "stream", .type = FieldType::u8, .size = 1}},
        {{.name = "bin", .type = FieldType::u8, .size = 1}},
    };
    for (const auto& fields : reserved) {
        const schema::StructDescriptor descriptor{.name = "R", .size = 1, .fields = fields};
        EXPECT_EQ(thrown_by([&] { StructNode::construct_plain(descriptor); }),
                  "schema field name collides with reserved raw/stream/bin child");
    }
    // A count of zero marks a tail array that runs to the end of the record, so it cannot have
    // another field behind it.
    static constexpr FieldDescriptor early_tail[] = {
        {.name = "early", .type = FieldType::u32, .offset = 0, .size = 0, .count = 0},
        {.name = "last", .type = FieldType::u32, .offset = 0, .size = 4},
    };
    // Four bytes from offset 2 end at 6, past the record's 4.
    static constexpr FieldDescriptor outside[] = {{.name = "wide", .type = FieldType::u32, .offset = 2, .size = 4}};
    // At offset 4 a record of 4 bytes leaves no room for a u32 element and is refused, while one
    // of 8 leaves exactly one and is accepted.
    static constexpr FieldDescriptor empty_tail[] = {
        {.name = "tail", .type = FieldType::u32, .offset = 4, .size = 0, .count = 0}};
    const std::string layout = "field layout does not fit the block; use the matching descriptor";
    EXPECT_EQ(thrown_by([&] { StructNode::construct_plain({.name = "E", .size = 4, .fields = early_tail}); }),
              "early: " + layout);
    EXPECT_EQ(thrown_by([&] { StructNode::construct_plain({.name = "O", .size = 4, .fields = outside}); }),
              "wide: " + layout);
    // A tail array must fit one element in the declared record.
    EXPECT_EQ(thrown_by([&] { StructNode::construct_plain({.name = "T", .size = 4, .fields = empty_tail}); }),
              "tail: " + layout);
    EXPECT_EQ(thrown_by([&] { StructNode::construct_plain({.name = "T", .size = 8, .fields = empty_tail}); }),
              "<nothing thrown>");
    // An empty std::function can be passed, so the constructor has to refuse it before an edit
    // tries to call it.
    EXPECT_EQ(thrown_by([&] { StructNode(revised, dev::CommitFunction(), StructNode::QueuedCommit{}); }),
              "a queued block needs an enqueue callback");
}

TEST(StructNode, ChildrenAreTheFieldsThenRawStreamAndBin) {
    auto node = StructNode::construct_plain(revised);
    EXPECT_EQ(names(node->list().value()),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "raw", "stream", "bin"}));
    EXPECT_EQ(node->lookup("raw").value(), node->raw());
    EXPECT_EQ(node->lookup("stream").value(), node->stream());
    // Looking up a field gives the very node held in fields(), at its place in the schema: "c" is
    // the third.
    EXPECT_EQ(node->lookup("c").value(), node->fields()[2]);
    EXPECT_EQ(node->lookup("Raw").error(), "");  // the resolver words a missing child
    EXPECT_EQ(names(node->lookup("bin").value()->list().value()), std::vector<std::string>{"edit"});
    // The children are fixed by the schema and the kind of commit, so neither the node nor its bin
    // takes additions or lets "edit" go.
    EXPECT_FALSE(node->create("extra", infra::NodeKind::value));
    EXPECT_FALSE(node->lookup("bin").value()->create("mine", infra::NodeKind::value));
    EXPECT_FALSE(node->lookup("bin").value()->remove("edit"));

    Receiver receiver;
    auto queued = std::make_shared<StructNode>(revised, receiver.function(), StructNode::QueuedCommit{});
    auto bin = queued->lookup("bin").value();
    // The queued form adds the three ticket verbs beside "edit", and bin lists them by name.
    EXPECT_EQ(names(bin->list().value()), (std::vector<std::string>{"abort-edits", "commit", "edit", "edit-pending"}));
    auto usage = [&](std::string_view verb) {
        // The lookup and the cast are used unchecked, so the lambda may be given only verbs that
        // the listing above has shown.
        return std::dynamic_pointer_cast<infra::VerbNode>(bin->lookup(verb).value())->usage();
    };
    EXPECT_EQ(usage("edit"), "<raw-id> <revision> <field> <value> [<field> <value> ...]");
    EXPECT_EQ(usage("edit-pending"), "<ticket>");
    EXPECT_EQ(usage("commit"), "<ticket> <binary readback>");
    EXPECT_EQ(usage("abort-edits"), "<ticket>");
}

TEST(StructNode, MetadataTellsWhatTheBlockIs) {
    auto plain = StructNode::construct_plain(every_type);
    auto meta = plain->meta();
    EXPECT_EQ(meta.caption, "Every kind");
    EXPECT_TRUE(meta.readonly);
    // The whole map is compared, so a plain node must also lack the commit keys and "dev.side".
    EXPECT_EQ(meta.extra, (std::map<std::string, std::string>{{"schema.raw", "raw"},
                                                              {"schema.edit", "bin/edit"},
                                                              {"schema.struct", "Every"},
                                                              {"schema.sizeof", "74"},
                                                              {"schema.role", "params"}}));

    auto device = StructNode::construct_device_side(shown);
    EXPECT_FALSE(device->meta().readonly);
    EXPECT_EQ(device->meta().extra.at("dev.side"), "device");
    EXPECT_EQ(device->meta().extra.at("schema.role"), "status");
    EXPECT_EQ(device->bytes(), Bytes(shown.size));  // filled from the start, with zeros
    EXPECT_EQ(device->raw()->read().value(), std::string(shown.size, '\0'));

    Receiver receiver;
    // A commit callback alone makes the block writable, but the commit key appears only when
    // commits are queued.
    auto committing = std::make_shared<StructNode>(every_type, receiver.function());
    EXPECT_FALSE(committing->meta().readonly);
    EXPECT_FALSE(committing->meta().extra.contains("schema.commit"));
    auto queued = std::make_shared<StructNode>(every_type, receiver.function(), StructNode::QueuedCommit{});
    auto extra = queued->meta().extra;
    EXPECT_EQ(extra.at("schema.commit"), "bin/commit");
    EXPECT_EQ(extra.at("schema.edit-pending"), "bin/edit-pending");
    EXPECT_EQ(extra.at("schema.abort-edits"), "bin/abort-edits");
    EXPECT_FALSE(extra.contains("dev.side"));

    // A caption equal to the name gives way to a stored one; a different one never does.
    static constexpr FieldDescriptor one[] = {{.name = "x", .type = FieldType::u8, .size = 1}};
    // The role value yields no "schema.role" entry, and the caption repeats the name so that the
    // stored caption below can replace it.
    static constexpr schema::StructDescriptor same_names = {
        .name = "Same", .caption = "Same", .role = schema::Role(7), .size = 1, .fields = one};
    auto same = StructNode::construct_plain(same_names);
    EXPECT_EQ(same->meta().caption, "Same");
    EXPECT_FALSE(same->meta().extra.contains("schema.role"));
    infra::Meta stored;
    stored.caption = "Chosen";
    same->set_meta(stored);
    EXPECT_EQ(same->meta().caption, "Chosen");
    plain->set_meta(stored);
    EXPECT_EQ(plain->meta().caption, "Every kind");
}

TEST(StructNode, BytesAreEmptyUntilFilled) {
    auto node = StructNode::construct_plain(revised);
    EXPECT_TRUE(node->bytes().empty());
    // The buffer has the record's full 24 bytes from the start. It is the filled flag that keeps
    // bytes() empty, so a reader can tell a record not yet received from one of zeros.
    EXPECT_EQ(node->block()->data.size(), 24u);
    EXPECT_FALSE(node->block()->filled);
    EXPECT_EQ(node->block()->revision, 0u);
    EXPECT_EQ(node->block()->reported_size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(dev::pending_edits(*node->block()), nullptr);
    Bytes record(24, std::byte{3});
    // Writing a full record of 24 bytes is what makes the contents visible through bytes().
    ASSERT_TRUE(node->write_raw(record));
    EXPECT_EQ(node->bytes(), record);
}

// The counters live inside the callable that the queued form stores as its commit function, which
// is why a block with a plain callback has none.
TEST(StructNode, OnlyAQueuedBlockHasTicketCounters) {
    Receiver receiver;
    auto committing = std::make_shared<StructNode>(revised, receiver.function());
    EXPECT_EQ(dev::pending_edits(*committing->block()), nullptr);
    auto queued = std::make_shared<StructNode>(revised, receiver.function(), StructNode::QueuedCommit{});
    auto pending = dev::pending_edits(*queued->block());
    ASSERT_NE(pending, nullptr);
    dev::CommitFunction copy = queued->block()->commit;
    // target() gives null when the stored callable has another type, so this line also relies on
    // the queued form having wrapped the receiver. Copying a std::function copies its callable,
    // and both copies must point at the same counters.
    EXPECT_EQ(copy.target<dev::QueuedEnqueue>()->pending, pending);  // copies share the counters
    // Three bytes are not a whole record of this schema, yet they reach the receiver unchanged:
    // calling the commit function directly checks no size.
    ASSERT_TRUE(copy(Bytes(3)));
    EXPECT_EQ(receiver.records, std::vector<std::string>{std::string(3, '\0')});
}

}  // namespace
