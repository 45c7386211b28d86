// The appender: a host file kept open for a run and written in whole records, other nodes
// given one append a flush, and the bytes always those of one append per record.
#include "infra/host/appender.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/tree/value.hpp"

namespace {

using infra::Appender;
using infra::testing::TempDir;
namespace fs = std::filesystem;

// A value that keeps every append it was given.
class Appends final : public infra::MemValue {
public:
    using MemValue::MemValue;
    infra::Result<void> append(std::string_view text) override {
        sizes.push_back(text.size());
        return MemValue::append(text);
    }
    std::vector<std::size_t> sizes;
};

// How many of this process's descriptors name the file.
int descriptors_on(const fs::path& file) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == file) ++n;
    }
    return n;
}

std::string records(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string out;
    for (const auto& [head, body] : parts) out += head + body;
    return out;
}

TEST(Appender, WholeRecordsAreGatheredAndLargeOnesWrittenOnTheirOwn) {
    auto value = std::make_shared<Appends>("start:");
    Appender appender(value, 100);
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"h1", std::string(22, 'a')}, {"h2", std::string(22, 'b')},
        {"h3", std::string(22, 'c')}, {"h4", std::string(22, 'd')},
        {"h5", std::string(22, 'e')}, {"", std::string(30, 'f')},
        {"", std::string(150, 'g')},  {"h8", ""}};
    for (const auto& [head, body] : parts) ASSERT_TRUE(appender.add(head, body));
    EXPECT_EQ(appender.gathered(), 2u);
    ASSERT_TRUE(appender.flush());
    // Four small records fill a batch, the fifth starts the next; a record of a quarter
    // of a batch or more goes on its own after what was gathered before it.
    EXPECT_EQ(value->sizes, (std::vector<std::size_t>{96, 24, 30, 150, 2}));
    EXPECT_EQ(*value->read(), "start:" + records(parts));
    ASSERT_TRUE(appender.flush());
    EXPECT_EQ(value->sizes.size(), 5u) << "an empty flush appends nothing";
}

TEST(Appender, AHostFileStaysOpenForTheRunAndGetsExactlyTheBytes) {
    TempDir dir;
    const fs::path file = dir.path() / "run.rec";
    { std::ofstream(file) << "MAGIC"; }
    auto node = std::make_shared<infra::OsFile>(file, infra::HostMode::read_write);
    std::vector<std::pair<std::string, std::string>> parts;
    for (std::size_t size : {0, 1, 256, 65536, 300000, 256, 7})
        for (int i = 0; i < (size > 4096 ? 4 : 40); ++i)
            parts.push_back({"L" + std::to_string(size), std::string(size, 'x')});
    {
        Appender appender(node, 4096);
        for (const auto& [head, body] : parts) ASSERT_TRUE(appender.add(head, body));
        ASSERT_TRUE(appender.flush());
        EXPECT_EQ(descriptors_on(file), 1) << "one descriptor for the whole run";
        EXPECT_EQ(infra::testing::slurp(file), "MAGIC" + records(parts));
        ASSERT_TRUE(appender.add("tail", ""));
        ASSERT_TRUE(appender.close());
        EXPECT_EQ(descriptors_on(file), 0);
    }
    EXPECT_EQ(infra::testing::slurp(file), "MAGIC" + records(parts) + "tail");
}

TEST(Appender, AFailedWriteAnswersEveryLaterCallAndWritesNothingTwice) {
    TempDir dir;
    const fs::path file = dir.path() / "ro.txt";
    { std::ofstream(file) << "kept"; }
    Appender appender(std::make_shared<infra::OsFile>(file, infra::HostMode::read_only), 64);
    ASSERT_TRUE(appender.add("row\n"));
    auto flushed = appender.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), "the host filesystem is served read-only");
    EXPECT_EQ(appender.add("more\n").error(), flushed.error());
    EXPECT_EQ(appender.flush().error(), flushed.error());
    EXPECT_EQ(infra::testing::slurp(file), "kept");
}

}  // namespace
