// /dev/bin/mkstruct: blocks of registered record types, their four kinds, the command
// numbers stamped on them, and every refusal leaving the tree as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/exec/verb_options.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/node.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "tests/plugins/devices/cpp/device_fixture.hpp"

namespace dev::testing {
namespace {

using schema::FieldType;

// Packed without gaps: speed takes bytes 0 and 1, mode byte 2. Every raw value in these tests is
// therefore three bytes long, low byte of speed first.
constexpr schema::FieldDescriptor fields[] = {
    {.name = "speed", .caption = "Speed", .type = FieldType::u16, .offset = 0, .size = 2},
    {.name = "mode", .type = FieldType::u8, .offset = 2, .size = 1, .readonly = true},
};
constexpr schema::StructDescriptor block_table{.name = "Block", .caption = "A block", .size = 3, .fields = fields};

// get, set, sends.
const bool registered = [] {
    // The four names share one table and differ only in command numbers, which is what the
    // stamping and `--queued` cases turn on. Only mk/params has both get and set. Registration
    // happens while the constant is initialised, ahead of any test body.
    schema::register_descriptor({.name = "mk/plain", .table = &block_table});
    schema::register_descriptor({.name = "mk/params", .table = &block_table, .get = 10, .set = 11, .sends = 12});
    schema::register_descriptor({.name = "mk/sends", .table = &block_table, .sends = 7});
    schema::register_descriptor({.name = "mk/get", .table = &block_table, .get = 5});
    return true;
}();

// Each test starts with an empty commits stream and no block at `at`. The stream lies beside the
// block, not under it, so it can exist before the block is made and be removed without touching
// it.
class MkstructTest : public DeviceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(registered);
        ASSERT_TRUE(infra::unchecked::make_stream_at(edits, 8, nullptr));
    }
    // Puts the command's path in front, so callers pass only its arguments.
    Ran mk(Words more) {
        more.insert(more.begin(), "/dev/bin/mkstruct");
        return run(more);
    }
    // Opens a fresh reader and stops at the first answer that is not a record. Records written
    // before the call are included, which lets a test edit first and look afterwards.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        auto reader = infra::unchecked::open_reader(edits, false);
        for (auto got = reader->read(); got.status == infra::StreamRead::record; got = reader->read())
            out.push_back(got.bytes);
        return out;
    }

    const std::string at = "/mnt/mem/block";
    const infra::path edits{"/mnt/mem/block.edits"};
};

TEST_F(MkstructTest, RefusalsPrintTheirLinesAndLeaveNothing) {
    // Only the first line is red; the explanations below it are plain.
    const std::string usage = red("usage: /dev/bin/mkstruct <at> <descriptor> [commits] [--device | --queued]") +
                              "`<at>` is where the block goes, usually /dev/live/<gid>/<protocol>/<block>\n"
                              "`[commits]` is a stream a committed block is written to, for the script to send\n"
                              "`--device` is the SIMULATOR's side: status fields are writable, no commit\n"
                              "`--queued` adds edit tickets; block.send_edits confirms each SET with a fresh GET\n";
    const std::string queued = red("--queued needs a commits stream and a descriptor with get/set commands");
    // Taken from the registry rather than written out, because an unknown descriptor is answered
    // with every registered name, including those that other code in the test program registers.
    std::string names;
    for (const auto& name : schema::descriptor_names()) names += name + "\n";
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/taken", "x", nullptr));
    struct Case {
        Words words;
        std::string out;
    };
    // `--queued` is refused in four shapes: next to `--device`, without a stream, with a word too
    // many, and with a descriptor that has get but no set. The expected line for an unknown option
    // comes from parse_args itself, so only the passing on of its error is checked here, not its
    // wording.
    const std::vector<Case> cases = {
        {{}, usage},
        {{at}, usage},
        {{"--bogus", at, "mk/plain"}, red(infra::parse_args({"mk", "--bogus"}, {"--device", "--queued"}).error())},
        {{at, "mk/none"}, red("mk/none: no such descriptor") + names},
        // The descriptor is looked at before the address.
        {{"/mnt/mem/taken", "mk/none"}, red("mk/none: no such descriptor") + names},
        {{"/mnt/mem/taken", "mk/plain"}, red("/mnt/mem/taken: already there")},
        {{at, "mk/plain", edits.str(), "--device"},
         red("--device and a commits stream are the two sides of one wire — pick one")},
        {{at, "mk/params", "--device", "--queued"}, queued},
        {{at, "mk/params", "--queued"}, queued},
        {{at, "mk/params", edits.str(), "extra", "--queued"}, queued},
        {{at, "mk/get", edits.str(), "--queued"}, queued},
        {{at, "mk/plain", "/mnt/mem/none"}, red("/mnt/mem/none: no such node to commit into")},
    };
    for (const auto& c : cases) {
        Ran ran = mk(c.words);
        EXPECT_EQ(ran.status, 1) << fmt::format("{}", fmt::join(c.words, " "));
        EXPECT_EQ(ran.out, c.out) << fmt::format("{}", fmt::join(c.words, " "));
    }
    // Looked at once after all rows: a block left behind by any of the refusals at this address
    // would show here.
    EXPECT_FALSE(infra::exists(infra::path(at)));
}

TEST_F(MkstructTest, APlainBlockIsReadOnlyAndLoadsThroughRaw) {
    Ran ran = mk({at, "mk/plain"});
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.answer, at);
    // Made without a commits stream and without `--device`, a block has nowhere to send an edit,
    // so even the ordinary field `speed` refuses a write. The raw record is still accepted below.
    EXPECT_EQ(infra::unchecked::write(infra::path(at) / "speed", "5").error(), "this block is read-only");
    // The length is given because the bytes contain a zero, where a string built from the literal
    // alone would end. 07 00 reads as speed 7, and 01 goes to mode.
    ASSERT_TRUE(infra::unchecked::write(infra::path(at) / "raw", std::string("\x07\x00\x01", 3)));
    EXPECT_EQ(read(at + "/speed"), "7");
    EXPECT_EQ(infra::unchecked::stat(infra::path(at) / "speed").caption, "Speed");
    // No command numbers: the block's own metadata, untouched.
    const infra::Meta meta = infra::unchecked::stat(infra::path(at));
    for (const char* key : {"dev.get", "dev.set", "dev.sends", "dev.block"}) EXPECT_FALSE(meta.extra.contains(key));
}

TEST_F(MkstructTest, CommandNumbersAreStampedOnlyWhenThereAreAny) {
    struct Case {
        std::string descriptor;
        std::map<std::string, std::string> stamped;
    };
    // A number the descriptor does not set gets no key at all, not a key holding zero. One number
    // is enough for dev.block to appear with the descriptor's name.
    const std::vector<Case> cases = {
        {"mk/params", {{"dev.get", "10"}, {"dev.set", "11"}, {"dev.sends", "12"}, {"dev.block", "mk/params"}}},
        {"mk/sends", {{"dev.sends", "7"}, {"dev.block", "mk/sends"}}},
        {"mk/get", {{"dev.get", "5"}, {"dev.block", "mk/get"}}},
    };
    for (const auto& c : cases) {
        // The last part of the descriptor's name keeps the addresses apart: mk/params goes to
        // /mnt/mem/block-params.
        const std::string here = at + "-" + std::string(infra::path(c.descriptor).name());
        ASSERT_EQ(mk({here, c.descriptor}).status, 0);
        const infra::Meta meta = infra::unchecked::stat(infra::path(here));
        // Gathers just these four keys, so other metadata does not disturb the comparison, while a
        // missing stamp and a surplus one both fail it.
        std::map<std::string, std::string> seen;
        for (const char* key : {"dev.get", "dev.set", "dev.sends", "dev.block"})
            if (meta.extra.contains(key)) seen[key] = meta.extra.at(key);
        EXPECT_EQ(seen, c.stamped) << c.descriptor;
        // Compared with a bare node over the same table: stamping must add to the block's own
        // metadata, not replace it.
        EXPECT_EQ(meta.extra.at("schema.struct"),
                  infra::node_info(StructNode(block_table, {})).extra.at("schema.struct"));
    }
}

TEST_F(MkstructTest, AnEditWritesTheWholeRecordIntoTheCommitsStream) {
    // Without `--queued` a fourth word is accepted and has no effect; with it, the same shape is
    // refused.
    ASSERT_EQ(mk({at, "mk/plain", edits.str(), "ignored"}).status, 0);
    ASSERT_TRUE(infra::unchecked::write(infra::path(at) / "raw", std::string("\x01\x00\x02", 3)));
    // 258 is 0x0102, stored as 02 01. The record sent also carries mode's 02, which was not
    // edited. The raw write before it sends nothing, since the stream ends up with exactly one
    // record.
    ASSERT_TRUE(infra::unchecked::write(infra::path(at) / "speed", "258"));
    EXPECT_EQ(records(), Words{std::string("\x02\x01\x02", 3)});
    // Resolved at every edit: with the stream gone the edit fails as its write does.
    ASSERT_TRUE(infra::unchecked::remove(edits));
    // The expected error is taken from a direct write to the removed stream, so the two must agree
    // whatever the tree's wording is.
    auto refused = infra::unchecked::write(infra::path(at) / "speed", "3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), infra::unchecked::write(edits, "x").error());
}

TEST_F(MkstructTest, AQueuedEditCarriesItsTicket) {
    ASSERT_EQ(mk({at, "mk/params", edits.str(), "--queued"}).status, 0);
    ASSERT_TRUE(infra::unchecked::write(infra::path(at) / "raw", std::string("\x01\x00\x02", 3)));
    ASSERT_TRUE(infra::unchecked::write(infra::path(at) / "speed", "3"));
    const auto got = records();
    ASSERT_EQ(got.size(), 1U);
    // A queued record is the ticket in decimal, a newline, then the raw bytes. The first newline
    // is the divider, as a byte of the record could have the same value.
    const auto newline = got[0].find('\n');
    ASSERT_NE(newline, std::string::npos);
    // Any ticket above zero will do; the test ties itself to no particular number.
    EXPECT_GT(std::stoull(got[0].substr(0, newline)), 0U);
    EXPECT_EQ(got[0].substr(newline + 1), std::string("\x03\x00\x02", 3));
    EXPECT_TRUE(infra::is_executable(infra::path(at) / "bin/commit"));
}

TEST_F(MkstructTest, TheDeviceSideWritesStatusFields) {
    ASSERT_EQ(mk({at, "mk/plain", "--device"}).status, 0);
    // mode is read-only in the table, yet the device side may write it. The raw bytes read
    // afterwards show that a new block starts zeroed.
    ASSERT_TRUE(infra::unchecked::write(infra::path(at) / "mode", "4"));
    EXPECT_EQ(read(at + "/raw"), std::string("\x00\x00\x04", 3));
}

TEST_F(MkstructTest, TheSessionMustBeAllowedWhereTheBlockGoesAndWhereItCommits) {
    ASSERT_TRUE(infra::unchecked::mkdir("/mnt/mem/locked", nullptr));
    // One rule serves twice: its create part refuses a block inside the locked directory, and its
    // write part, set on the stream further down, refuses committing there.
    infra::Access root_only;
    root_only.set(infra::AccessOp::create, infra::Privilege::root);
    root_only.set(infra::AccessOp::write, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/locked", root_only));
    Ran refused = mk({"/mnt/mem/locked/block", "mk/plain"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, red("you may not create this — it needs root"));
    EXPECT_FALSE(infra::exists("/mnt/mem/locked/block"));

    ASSERT_TRUE(infra::unchecked::set_access(edits, root_only));
    // The stream's access is checked when the block is made, not at the first edit, and the
    // refusal leaves no block behind.
    Ran commits = mk({at, "mk/plain", edits.str()});
    EXPECT_EQ(commits.out, red("you may not write this — it needs root"));
    EXPECT_FALSE(infra::exists(infra::path(at)));
    // The same command succeeds once the session is root, so privilege alone was the reason for
    // the refusal.
    context.privilege->store(infra::Privilege::root);
    EXPECT_EQ(mk({at, "mk/plain", edits.str()}).status, 0);
}

}  // namespace
}  // namespace dev::testing
