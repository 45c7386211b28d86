/*
 * Exercises a registry of named descriptors that the whole process shares: registering adds an
 * entry or throws std::invalid_argument, and lookup and listing read back what was added. The
 * tests remove nothing, so entries from one test are still there in the next. That is why the
 * emptiness check has to run first, why each test registers names the others do not use, and why
 * the thread test counts from the size it finds at its start.
 */
#include "plugins/devices/cpp/schema/registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The two tables differ in address, and that is what the tests compare, so a size of 0 is enough.
constexpr schema::StructDescriptor table = {.name = "K512Params", .size = 0};
constexpr schema::StructDescriptor other = {.name = "Other", .size = 0};

// Turns the outcome into text so one table can hold both accepted and refused names. An exception
// of another type is not caught here and fails the test.
std::string refusal_of(schema::NamedDescriptor descriptor) {
    try {
        schema::register_descriptor(descriptor);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<registered>";
}

// First in the file: the registry is process-wide and this program starts with it empty.
TEST(DescriptorRegistry, StartsEmpty) { EXPECT_TRUE(schema::descriptor_names().empty()); }

// Dots are refused only when they make up a whole segment: "a..b" and "k512/.hidden" register,
// while "k512/./params" and "k512/.." count as traversal. An empty segment, as in "k512//params"
// or after a trailing slash, gives the other message.
TEST(DescriptorRegistry, NamesAreRelativeAndPlain) {
    const std::string invalid = "descriptor needs a valid relative name and a non-null table";
    const std::string traversal = "descriptor name must not traverse directories";
    struct Case {
        const char* name;
        std::string refusal;
    } cases[] = {
        {"k512/params", "<registered>"}, {"k512/.hidden", "<registered>"},
        {"a..b", "<registered>"},        {"Z_9-x.y/z", "<registered>"},
        {"/k512/params", invalid},       {"k512/params/", invalid},
        {"k512//params", invalid},       {"", invalid},
        {"k512 params", invalid},        {"k512:params", invalid},
        {"k512/./params", traversal},    {"../k512", traversal},
        {"k512/..", traversal},          {".", traversal},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_of({.name = c.name, .table = &table}), c.refusal) << c.name;
    // The name is valid but no table is given. The lookup below checks that the refusal left no
    // entry behind.
    EXPECT_EQ(refusal_of({.name = "null/table"}), invalid);
    EXPECT_FALSE(schema::find_descriptor("null/table"));
}

TEST(DescriptorRegistry, TheFirstEntryOfANameStays) {
    ASSERT_EQ(refusal_of({.name = "k501/status", .table = &table, .get = 1, .set = 2, .sends = 3}), "<registered>");
    // The second attempt brings a different table and no numbers, so the checks below would show a
    // full or partial overwrite.
    EXPECT_EQ(refusal_of({.name = "k501/status", .table = &other}), "descriptor already registered: k501/status");
    auto found = schema::find_descriptor("k501/status");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->table, &table);
    EXPECT_EQ(found->get, 1u);
    EXPECT_EQ(found->set, 2u);
    EXPECT_EQ(found->sends, 3u);
    EXPECT_FALSE(schema::find_descriptor("K501/status"));
    EXPECT_FALSE(schema::find_descriptor("k501/status/"));
}

TEST(DescriptorRegistry, TheNameOfAnEntryOutlivesTheCallersText) {
    std::string name = "k900/owned-name";
    schema::register_descriptor({.name = name, .table = &table});
    // Filling to the same length overwrites the characters in place, so an entry that merely
    // pointed at this text would now read as '#' signs.
    name.assign(name.size(), '#');
    auto found = schema::find_descriptor("k900/owned-name");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "k900/owned-name");
}

TEST(DescriptorRegistry, ThreadsRegisterAndListTogether) {
    std::vector<std::string> names;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i) names.push_back("threads/t" + std::to_string(t) + "/n" + std::to_string(i));
    // Names from earlier tests are already listed, so the totals below are measured from here.
    const std::size_t before = schema::descriptor_names().size();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread works on its own block of 50: t = 2 and i = 7 give index 107,
                // "threads/t2/n7". The vector is only read while the threads run, so it needs no
                // lock.
                schema::register_descriptor({.name = names[t * 50 + i], .table = &table});
                ASSERT_TRUE(schema::find_descriptor(names[t * 50 + i]));
                // The thread has just added a name itself, so one more than before is certain
                // whatever the other threads have done.
                ASSERT_GE(schema::descriptor_names().size(), before + 1);
            }
        });
    for (auto& thread : threads) thread.join();
    auto listed = schema::descriptor_names();
    EXPECT_EQ(listed.size(), before + names.size());
    // Each thread's names are listed in the order it registered them.
    for (int t = 0; t < 4; ++t) {
        // Names of different threads may interleave in the list, so positions are compared only
        // within one thread, starting again from 0 for the next.
        std::size_t last = 0;
        for (int i = 0; i < 50; ++i) {
            auto at = std::find(listed.begin(), listed.end(), names[t * 50 + i]) - listed.begin();
            EXPECT_GE(static_cast<std::size_t>(at), last);
            last = static_cast<std::size_t>(at);
        }
    }
}

}  // namespace
