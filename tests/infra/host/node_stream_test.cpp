/*
 * Drives the input and output streams that work on tree nodes by path. The fixture builds a root
 * with a directory /t and a temporary host directory mounted at /t/host, and tests insert nodes
 * that count or spoil the calls the streams make. Input from a host file is pulled in windows
 * through read_into, while a plain value is read as it was at open. Output is collected in the
 * stream and stored as one whole text at a flush or on destruction. Failures appear both as stream
 * state bits and as text in error().
 */
#include "infra/host/node_stream.hpp"

#include "infra/host/os_dir.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

#include "../temp_dir.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// A host file that records the windows it is asked for.
class CountingFile : public infra::OsFile {
public:
    using OsFile::OsFile;
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override {
        auto n = OsFile::read_into(buffer, offset);
        // Only successful reads are recorded, including the final one of zero bytes, so the list
        // shows the exact sequence of windows delivered.
        if (n) counts.push_back(*n);
        return n;
    }
    std::vector<std::size_t> counts;
};

// A value whose windowed reads misbehave.
class BadProvider : public infra::Node {
public:
    explicit BadProvider(bool overshoot) : overshoot_(overshoot) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t) override {
        // Claims one byte more than the buffer can hold without touching it, so a reader that
        // trusted the count would run past its own buffer.
        if (overshoot_) return buffer.size() + 1;
        return infra::fail("the instrument stopped answering");
    }

private:
    bool overshoot_;
};

// Counts the whole-value writes a value receives.
class CountingValue : public infra::MemValue {
public:
    infra::Result<void> write(std::string_view text) override {
        // Counted before the base class stores the text, so a failed write would count too.
        ++writes;
        return MemValue::write(text);
    }
    int writes = 0;
};

// The iterators read straight from the stream buffer, so this neither consults nor sets the
// stream's state bits.
std::string slurp(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

class NodeStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/t"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::insert(
            infra::path("/t/host"), std::make_shared<infra::OsDir>(dir.path(), infra::HostMode::read_write), nullptr));
    }
    // This initialiser runs in the fixture's constructor, before SetUp uses any path. Members are
    // destroyed in reverse order, so the temporary directory goes first and the root after it.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::testing::TempDir dir;
};

}  // namespace

TEST_F(NodeStreamTest, AnAbsentSourceFailsOpenAndReadsNothing) {
    // The expected text comes from resolve itself, so the stream must pass on the tree's own error
    // unchanged.
    const auto expected = infra::resolve(infra::path("/t/missing")).error();
    infra::ifstream in(infra::path("/t/missing"));
    EXPECT_TRUE(in.fail());
    EXPECT_FALSE(in.bad());
    EXPECT_FALSE(in.is_open());
    EXPECT_EQ(in.error(), expected);
    // Asks the buffer directly, because a read through the failed stream would stop at its failbit
    // and never reach the buffer.
    EXPECT_EQ(in.rdbuf()->sgetc(), std::char_traits<char>::eof());
}

TEST_F(NodeStreamTest, HostFilesAreReadInWindowsOf64KiB) {
    std::string data(200000, '\0');
    // Steps of 7 run through all 256 byte values, so zero bytes and 0xff are in the data and must
    // not be taken for an end of input.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::ofstream(dir.path() / "big.bin", std::ios::binary) << data;
    auto file = std::make_shared<CountingFile>(dir.path() / "big.bin", infra::HostMode::read_only);
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/big"), file, nullptr));

    infra::ifstream in(infra::path("/t/big"));
    ASSERT_TRUE(in.is_open());
    EXPECT_EQ(slurp(in), data);
    // Three full windows make 196608 bytes, which leaves 3392 of the 200000. The short window does
    // not end the input; the zero-byte read after it does.
    EXPECT_EQ(file->counts, (std::vector<std::size_t>{65536, 65536, 65536, 3392, 0}));
    EXPECT_EQ(in.error(), "");
}

TEST_F(NodeStreamTest, SnapshotsKeepWhatWasThereAtOpen) {
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/t/later"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/later/v"), "first", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/later/empty"), "", nullptr));
    infra::ifstream in(infra::path("/t/later/v"));
    // The change comes after open but before the first character is read, so the old text can only
    // come from a copy taken at open.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/later/v"), "changed"));
    EXPECT_EQ(slurp(in), "first");
    infra::ifstream empty(infra::path("/t/later/empty"));
    EXPECT_EQ(empty.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(empty.eof());
    EXPECT_FALSE(empty.bad());
    in.open(infra::path("/t/later/v"));
    EXPECT_EQ(slurp(in), "changed") << "reopening starts over";
}

TEST_F(NodeStreamTest, ProviderFailuresEndTheInputWithTheirText) {
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/silent"), std::make_shared<BadProvider>(false), nullptr));
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/greedy"), std::make_shared<BadProvider>(true), nullptr));
    infra::ifstream silent(infra::path("/t/silent"));
    EXPECT_EQ(silent.get(), std::char_traits<char>::eof());
    // The caller sees end of input from get(), and badbit is what tells a broken provider from a
    // normal end.
    EXPECT_TRUE(silent.bad());
    EXPECT_EQ(silent.error(), "the instrument stopped answering");
    infra::ifstream greedy(infra::path("/t/greedy"));
    char c;
    greedy.read(&c, 1);
    EXPECT_TRUE(greedy.bad());
    EXPECT_EQ(greedy.error(), "the provider returned more bytes than requested");

    infra::ifstream throwing(infra::path("/t/silent"));
    // exceptions() throws at once if the bit is already set, so this line also relies on open
    // leaving the provider's failure to the first read.
    throwing.exceptions(std::ios_base::badbit);
    EXPECT_THROW(throwing.get(), std::ios_base::failure);
}

TEST_F(NodeStreamTest, OutputIsStoredWholeAtEachFlush) {
    auto value = std::make_shared<CountingValue>();
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/out"), value, nullptr));
    {
        infra::ofstream out(infra::path("/t/out"));
        out << "one, ";
        out.flush();
        // The second flush stores "one, two", not just the new part: each store replaces the
        // node's whole value, so the stream has to keep what it has already stored.
        out << "two";
        out.flush();
        EXPECT_TRUE(out.good());
        out.flush();  // nothing new: nothing stored
    }
    EXPECT_EQ(value->read().value(), "one, two");
    // Two flushes had new text. Neither the third flush nor the destructor adds a write, since
    // nothing was pending.
    EXPECT_EQ(value->writes, 2);
}

TEST_F(NodeStreamTest, OutputMakesItsNodeOnlyWhenFlushedOrWritten) {
    { infra::ofstream untouched(infra::path("/t/host/never")); }
    // Opening and closing without output leaves neither a host file nor a node.
    EXPECT_FALSE(fs::exists(dir.path() / "never"));
    EXPECT_FALSE(infra::exists(infra::path("/t/host/never")));

    {
        infra::ofstream flushed(infra::path("/t/host/empty"));
        // An explicit flush counts as a request to make the node even though no text was written.
        flushed.flush();
        EXPECT_TRUE(flushed.good());
    }
    EXPECT_TRUE(fs::exists(dir.path() / "empty"));
    EXPECT_EQ(fs::file_size(dir.path() / "empty"), 0u);

    {
        infra::ofstream written(infra::path("/t/host/report.txt"));
        written << "line\n";
    }
    std::ifstream back(dir.path() / "report.txt");
    EXPECT_EQ(slurp(back), "line\n") << "destruction stores pending output";
}

TEST_F(NodeStreamTest, AFailedStoreKeepsTheTextForTheNextFlush) {
    // The parent /t/later does not exist in this test's tree. Opening for output does not report
    // that; the first flush does, when it tries to store.
    infra::ofstream out(infra::path("/t/later/v"));
    out << "kept";
    out.flush();
    EXPECT_TRUE(out.bad());
    EXPECT_FALSE(out.error().empty());
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/t/later"), nullptr, true));
    // Clearing resets only the state bits; the unsaved text stays in the buffer. Without this call
    // badbit would remain and the good() check below would fail.
    out.clear();
    out.flush();
    EXPECT_TRUE(out.good()) << out.error();
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/later/v")).value(), "kept");
}
