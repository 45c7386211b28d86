// The writer: what it puts in an archive, judged by unzip, zipinfo and Python's zipfile;
// that its archives read back as the tree they came from; and every refusal.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "../infra/temp_dir.hpp"
#include "fixtures.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/host/region_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/writer.hpp"

namespace {

using zipfs::testing::open_bytes;

const zipfs::AccessCheck anything = [](infra::Node&) { return infra::Result<void>(); };

infra::Result<std::string> write(infra::Node& source, bool store = false, zipfs::Limits limits = {},
                                 const zipfs::Interrupt& interrupted = {},
                                 std::shared_ptr<zipfs::Budget> budget = std::make_shared<zipfs::Budget>()) {
    return zipfs::create(source, std::move(budget), limits, store, anything, interrupted);
}

std::shared_ptr<infra::MemDir> dir_in(infra::MemDir& parent, std::string_view name) {
    auto made = std::make_shared<infra::MemDir>();
    EXPECT_TRUE(parent.insert(name, made));
    return made;
}

void file_in(infra::MemDir& parent, std::string_view name, std::string_view text) {
    EXPECT_TRUE(parent.create_value(name, text));
}

// A directory listing whatever entries a test gives it, names unchecked.
class Listed : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::directory; }
    infra::Result<std::vector<infra::ChildEntry>> list() override { return entries; }
    std::vector<infra::ChildEntry> entries;
};

// A value whose size and reads a test steers.
class Steered : public infra::Node {
public:
    explicit Steered(std::string text) : data(std::move(text)) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    std::optional<std::uint64_t> size() const override {
        ++sizes;
        return sizes > 1 && grow ? data.size() + 1 : data.size();
    }
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override {
        if (fail) return infra::fail("the device is gone");
        if (short_read) return 0;
        const std::size_t n = std::min<std::size_t>(buffer.size(), data.size() - offset);
        std::memcpy(buffer.data(), data.data() + offset, n);
        ++reads;
        return n;
    }
    std::string data;
    mutable int sizes = 0;
    int reads = 0;
    bool grow = false, short_read = false, fail = false;
};

class WireValue : public infra::MemValue {
public:
    WireValue() { wire_ = true; }
};

struct Written {
    std::filesystem::path file;
    std::string bytes;
};

class Writer : public ::testing::Test {
protected:
    // The archive of the tree, saved to a host file for the peers.
    Written saved(infra::Node& source, bool store, std::string_view name = "out.zip") {
        auto bytes = write(source, store);
        EXPECT_TRUE(bytes) << bytes.error();
        const auto file = folder / std::string(name);
        zipfs::testing::write_file(file, bytes ? *bytes : "");
        return {file, bytes ? *bytes : ""};
    }
    // a/ a/b/ a/b/c.txt in that order, then a file whose name is not ASCII and an empty one.
    std::shared_ptr<infra::MemDir> sample() {
        auto root = std::make_shared<infra::MemDir>();
        auto a = dir_in(*root, "a");
        auto b = dir_in(*a, "b");
        file_in(*b, "c.txt", "see " + std::string(3000, 'c'));
        file_in(*root, "kůň.txt", "horse");
        file_in(*root, "z-empty", "");
        dir_in(*root, "void");
        return root;
    }
    infra::testing::TempDir folder;
};

TEST_F(Writer, ArchivesAreDepthFirstWithOneMethodFixedModesAndTheTimeOfTheWrite) {
    for (const bool store : {true, false}) {
        auto root = sample();
        const Written out = saved(*root, store);
        EXPECT_EQ(zipfs::testing::peer_verdict(out.file), "");
        // Directories carry no data, so the library always stores them.
        EXPECT_EQ(
            zipfs::testing::python_listing(out.file),
            fmt::format("a/|0|0|0\na/b/|0|0|0\na/b/c.txt|3004|{0}|0\nkůň.txt|5|{0}|1\nvoid/|0|0|0\nz-empty|0|{0}|0\n",
                        store ? 0 : 8));
        std::istringstream info(zipfs::testing::zipinfo(out.file));
        int files = 0, dirs = 0;
        for (std::string line; std::getline(info, line);) {
            const bool file = line.starts_with("-"), dir = line.starts_with("d");
            if (!file && !dir) continue;
            EXPECT_TRUE(line.starts_with(file ? "-rw-r--r--" : "drwxr-xr-x")) << line;
            // Nodes of memory have no time of their own: they carry the write's, not 1980's.
            EXPECT_NE(line.find(file && !store ? " defN " : " stor "), std::string::npos) << line;
            EXPECT_EQ(line.find(" 80-Jan-01 "), std::string::npos) << line;
            (file ? files : dirs) += 1;
        }
        EXPECT_EQ(files, 3);
        EXPECT_EQ(dirs, 3);
    }
}

TEST_F(Writer, OneTreeWrittenTwiceGivesTheSameEntriesInTheSameLength) {
    // Nodes of memory take the time of the write, so only the times may differ.
    auto root = sample();
    for (const bool store : {false, true}) {
        const Written first = saved(*root, store, "first.zip"), second = saved(*root, store, "second.zip");
        EXPECT_EQ(first.bytes.size(), second.bytes.size());
        EXPECT_EQ(zipfs::testing::python_contents(first.file), zipfs::testing::python_contents(second.file));
        EXPECT_NE(zipfs::testing::python_contents(first.file), "");
    }
}

TEST_F(Writer, AnEmptyDirectoryGivesAnArchiveWithNoEntries) {
    infra::MemDir empty;
    const Written out = saved(empty, false);
    // unzip calls an archive without entries a warning; zipfile reads it as it is.
    const std::string verdict = zipfs::testing::peer_verdict(out.file);
    EXPECT_NE(verdict.find("zipfile is empty"), std::string::npos) << verdict;
    EXPECT_EQ(verdict.find("testzip"), std::string::npos) << verdict;
    auto archive = open_bytes(out.bytes).value();
    EXPECT_EQ(archive->entries, 0U);
    EXPECT_TRUE(archive->children_of(archive->levels[0]).empty());
}

// Every directory and file of the archive's index beside the nodes of the source.
void expect_same_tree(zipfs::Archive& archive, const zipfs::Level& level, infra::Node& dir, const std::string& at) {
    auto listed = dir.list().value();
    ASSERT_EQ(listed.size(), archive.children_of(level).size()) << at;
    for (const auto& child : listed) {
        const std::uint32_t found = archive.find_child(level, child.name);
        ASSERT_NE(found, zipfs::Level::none) << at << child.name;
        const zipfs::Level& indexed = archive.levels[found];
        if (child.node->kind() == infra::NodeKind::directory) {
            EXPECT_FALSE(indexed.file) << at << child.name;
            EXPECT_TRUE(indexed.directory) << at << child.name;
            expect_same_tree(archive, indexed, *child.node, at + child.name + "/");
        } else {
            ASSERT_TRUE(indexed.file) << at << child.name;
            EXPECT_EQ(zipfs::read_whole(archive.materialize(archive.entry_of(indexed), {})->view),
                      child.node->read().value())
                << at << child.name;
        }
    }
}

TEST_F(Writer, TreeThroughArchiveAndBackIsTheSameTreeAndBytes) {
    for (const bool store : {true, false}) {
        auto root = sample();
        auto region = std::make_shared<infra::Region>(5);
        ASSERT_TRUE(region->write(0, std::as_bytes(std::span("bytes", 5))));
        region->seal();
        ASSERT_TRUE(root->insert("region.bin", std::make_shared<infra::RegionNode>(region)));
        const std::string bytes = write(*root, store).value();
        auto archive = open_bytes(bytes).value();
        EXPECT_EQ(archive->skipped, 0U);
        EXPECT_EQ(archive->compression, store ? "store" : "deflate");
        expect_same_tree(*archive, archive->levels[0], *root, "");
        // The opened tree written again is the archive it came from.
        auto mount = zipfs::make_mount(archive);
        auto files = mount->lookup("files").value();
        EXPECT_EQ(write(*files, store).value(), bytes);
    }
}

TEST_F(Writer, RefusalsStopTheWholeWrite) {
    using Make = std::function<void(infra::MemDir&)>;
    std::shared_ptr<infra::MemDir> loop;  // a directory that holds itself, let go at the end
    struct Case {
        const char* what;
        Make make;
        std::string error;
    } cases[] = {
        {"a link", [](infra::MemDir& d) { ASSERT_TRUE(d.make_link("l", "/x")); },
         "zip: source contains a link, stream, executable or wire node: l"},
        {"a stream", [](infra::MemDir& d) { ASSERT_TRUE(d.insert("s", std::make_shared<infra::StreamNode>(4))); },
         "zip: source contains a link, stream, executable or wire node: s"},
        {"a verb",
         [](infra::MemDir& d) {
             ASSERT_TRUE(
                 d.insert("v", std::make_shared<infra::VerbNode>(
                                   "", [](infra::ExecContext&, const std::vector<std::string>&) { return 0; })));
         },
         "zip: source contains a link, stream, executable or wire node: v"},
        {"a wire value", [](infra::MemDir& d) { ASSERT_TRUE(d.insert("w", std::make_shared<WireValue>())); },
         "zip: source contains a link, stream, executable or wire node: w"},
        {"a deep link", [](infra::MemDir& d) { ASSERT_TRUE(dir_in(d, "x")->make_link("l", "/x")); },
         "zip: source contains a link, stream, executable or wire node: x/l"},
        {"a torn region",
         [](infra::MemDir& d) {
             auto region = std::make_shared<infra::Region>(4);
             region->seal();
             ASSERT_TRUE(d.insert("r", std::make_shared<infra::RegionNode>(region)));
         },
         "zip: r: seal a complete region before acquiring a region view"},
        {"a cycle",
         [&loop](infra::MemDir& d) {
             loop = dir_in(d, "loop");
             ASSERT_TRUE(loop->insert("again", loop));
         },
         "zip: source directory cycle"},
        {"129 levels",
         [](infra::MemDir& d) {
             infra::MemDir* at = &d;
             std::shared_ptr<infra::MemDir> keep;
             for (int i = 0; i < 129; ++i) at = (keep = dir_in(*at, "d")).get();
         },
         "zip: source directory is too deep"},
    };
    for (const auto& c : cases) {
        auto root = std::make_shared<infra::MemDir>();
        file_in(*root, "a-first.txt", "written before the refusal");
        c.make(*root);
        EXPECT_EQ(write(*root).error(), c.error) << c.what;
    }
    ASSERT_TRUE(loop->retract("again", loop));
    // 128 levels are allowed.
    infra::MemDir deep;
    infra::MemDir* at = &deep;
    std::vector<std::shared_ptr<infra::MemDir>> keep;
    for (int i = 0; i < 128; ++i) at = keep.emplace_back(dir_in(*at, "d")).get();
    EXPECT_TRUE(write(deep));
}

TEST_F(Writer, UnsafeNamesAreRefusedBeforeTheLibrarySeesThem) {
    for (const auto& [name, shown] :
         std::initializer_list<std::pair<std::string, std::string>>{{"c:d", "c:d"},
                                                                    {"a\\b", "a\\b"},
                                                                    {"..", ".."},
                                                                    {"tab\tname", "tab\\x09name"},
                                                                    {std::string(256, 'n'), std::string(256, 'n')},
                                                                    {"bad\xff\xfe", "bad\\xFF\\xFE"},
                                                                    {"", ""}}) {
        Listed root;
        root.entries.push_back({name, std::make_shared<infra::MemValue>("x")});
        EXPECT_EQ(write(root).error(), "zip: unsafe ZIP entry name: " + shown) << shown;
    }
}

TEST_F(Writer, SourcesThatChangeOrFailStopTheWrite) {
    struct Case {
        const char* what;
        std::function<void(Steered&)> steer;
        std::string error;
    } cases[] = {
        {"grows", [](Steered& s) { s.grow = true; }, "zip: source size changed: f"},
        {"ends early", [](Steered& s) { s.short_read = true; }, "zip: source changed or ended: f"},
        {"fails", [](Steered& s) { s.fail = true; }, "zip: f: the device is gone"},
    };
    for (const auto& c : cases) {
        Listed root;
        auto f = std::make_shared<Steered>("content");
        c.steer(*f);
        root.entries.push_back({"f", f});
        EXPECT_EQ(write(root).error(), c.error) << c.what;
    }
    Listed root;
    root.entries.push_back({"d", std::make_shared<infra::MemValue>("x")});
    infra::MemValue not_a_dir("x");
    EXPECT_EQ(write(not_a_dir).error(), "zip: create needs a source directory");
}

TEST_F(Writer, LimitsBoundInputOutputAndEntries) {
    auto root = sample();
    auto limits = [](auto change) {
        zipfs::Limits l;
        change(l);
        return l;
    };
    EXPECT_EQ(write(*root, false, limits([](auto& l) { l.entries_max = 5; })).error(), "zip: entries-max exceeded");
    EXPECT_TRUE(write(*root, false, limits([](auto& l) { l.entries_max = 6; })));
    EXPECT_EQ(write(*root, false, limits([](auto& l) { l.entry_max = 3003; })).error(),
              "zip: file size unknown or exceeds entry-max: a/b/c.txt");
    EXPECT_EQ(write(*root, false, limits([](auto& l) { l.total_max = 3008; })).error(),
              "zip: expanded input exceeds total-max");
    // The output limit shows as the library call that hit it reports it: a data write, or a header.
    EXPECT_EQ(write(*root, true, limits([](auto& l) { l.source_max = 1000; })).error(),
              "zip: cannot write complete ZIP entry: a/b/c.txt");
    EXPECT_EQ(write(*root, true, limits([](auto& l) { l.source_max = 10; })).error(),
              "zip: zip: created ZIP exceeds source-max");
}

TEST_F(Writer, OutputIsReservedInTheBudgetOnlyWhileTheWriteLasts) {
    auto budget = std::make_shared<zipfs::Budget>();
    auto root = sample();
    std::uint64_t most = 0;
    std::uint64_t total = 0;
    const zipfs::Sink watch = [&](std::string_view block) -> infra::Result<void> {
        std::lock_guard lock(budget->mutex);  // the sink runs outside the budget mutex
        total += block.size();
        most = std::max(most, budget->bytes);
        return {};
    };
    auto written = zipfs::write_archive(*root, budget, {}, true, anything, {}, watch);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, total);
    EXPECT_GT(most, 0U);
    EXPECT_EQ(budget->bytes, 0U);
    const zipfs::Sink refuse = [](std::string_view) -> infra::Result<void> { return infra::fail("disk full"); };
    EXPECT_NE(zipfs::write_archive(*root, budget, {}, true, anything, {}, refuse).error().find("disk full"),
              std::string::npos);
    EXPECT_EQ(budget->bytes, 0U);
    zipfs::Limits tight;
    tight.total_max = 10;
    budget->bytes = 11;
    EXPECT_EQ(zipfs::write_archive(*root, budget, tight, true, anything, {}, watch).error(),
              "zip: total-max reached; close an archive and release its readers");
    budget->bytes = 0;
}

TEST_F(Writer, AccessIsAskedForEveryNodeAndAnInterruptStopsWithinAWindow) {
    auto root = sample();
    int asked = 0;
    const zipfs::AccessCheck counting = [&](infra::Node& node) -> infra::Result<void> {
        ++asked;
        if (node.kind() == infra::NodeKind::value && node.size() == 5U) return infra::fail("you may not read this");
        return {};
    };
    EXPECT_EQ(zipfs::create(*root, std::make_shared<zipfs::Budget>(), {}, true, counting, {}).error(),
              "zip: you may not read this");
    EXPECT_EQ(asked, 5);  // the source, a, b, c.txt, kůň.txt

    infra::MemDir big;
    auto f = std::make_shared<Steered>(std::string(10 * 65536, 'x'));
    ASSERT_TRUE(big.insert("f", f));
    int checks = 0;
    EXPECT_EQ(write(big, true, {}, [&] { return ++checks > 4; }).error(),
              "zip: create interrupted; destination not created");
    EXPECT_EQ(f->reads, 2);  // source, f, then two windows before the fifth check
}

}  // namespace
