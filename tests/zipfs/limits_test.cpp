// The five limits as settings and options, and the budget every zip operation shares.

#include <gtest/gtest.h>

#include "../infra/tree_fixture.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/tree/ops.hpp"
#include "tests/infra/capture.hpp"
#include "zipfs/limits.hpp"

namespace {

using infra::testing::thrown_by;
using zipfs::Budget;
using zipfs::charge;

// Compared whole with what charge throws, so a change of wording there must be made here too.
constexpr const char* total_refused = "zip: total-max reached; close an archive and release its readers";
constexpr const char* open_refused = "zip: open-max reached; close an archive and release its readers";

// A charge lasts as long as the share it returns: 60 and 40 fill the 100, one more byte is
// refused, and dropping the second share leaves 60. Only the first asks for an open slot, so open
// is 1 while two shares live.
TEST(Budget, ChargesUpToTotalMaxExactlyAndRefusalsChangeNothing) {
    auto budget = std::make_shared<Budget>();
    zipfs::Limits limits;
    limits.total_max = 100;
    auto first = charge(budget, 60, true, limits);
    auto second = charge(budget, 40, false, limits);  // exactly at total-max
    EXPECT_EQ(budget->bytes, 100U);
    EXPECT_EQ(budget->open, 1U);
    EXPECT_EQ(thrown_by([&] { charge(budget, 1, false, limits); }), total_refused);
    EXPECT_EQ(budget->bytes, 100U);
    second.reset();
    EXPECT_EQ(budget->bytes, 60U);
    // A share nobody holds any more is given back once: a copy of the pointer is one owner.
    auto kept = first;
    first.reset();
    EXPECT_EQ(budget->bytes, 60U);
    kept.reset();
    EXPECT_EQ(budget->bytes, 0U);
    EXPECT_EQ(budget->open, 0U);
}

// The budget counts open slots but stores no maximum; each call brings its own. With one slot
// held, a caller whose open-max is 1 is refused while one with 2 gets in.
TEST(Budget, OpenSlotsCountAgainstTheCallersOwnOpenMax) {
    auto budget = std::make_shared<Budget>();
    zipfs::Limits one;
    one.open_max = 1;
    auto held = charge(budget, 0, true, one);
    EXPECT_EQ(thrown_by([&] { charge(budget, 0, true, one); }), open_refused);
    EXPECT_EQ(budget->open, 1U);
    zipfs::Limits two;
    two.open_max = 2;
    auto other = charge(budget, 0, true, two);
    EXPECT_EQ(budget->open, 2U);
    held.reset();
    other.reset();
    // Passes only if both resets gave their slots back, as a single one left would already fill an
    // open-max of 1.
    EXPECT_NO_THROW(charge(budget, 0, true, one));
}

// Held bytes can exceed a later caller's limit. Here 2 GiB and one byte are held under a 32 GiB
// limit, then the default limits are applied: the room left would be negative, which unsigned
// arithmetic would show as a huge number, so even a charge of 0 must be refused.
TEST(Budget, AFullerCounterRefusesEvenZeroBytesUnderASmallerLimit) {
    auto budget = std::make_shared<Budget>();
    zipfs::Limits big;
    big.total_max = std::uint64_t{32} << 30;
    auto held = charge(budget, (std::uint64_t{2} << 30) + 1, true, big);
    EXPECT_EQ(thrown_by([&] { charge(budget, 0, false, zipfs::Limits{}); }), total_refused);
    // Near the top of the range the test is still a subtraction.
    zipfs::Limits huge;
    huge.total_max = UINT64_MAX;
    // Adding would wrap: UINT64_MAX plus the held 2^31 + 1 comes to 2^31, which looks well within
    // the limit. The next charge takes exactly the room left and must pass.
    EXPECT_EQ(thrown_by([&] { charge(budget, UINT64_MAX, false, huge); }), total_refused);
    auto rest = charge(budget, UINT64_MAX - budget->bytes, false, huge);
    EXPECT_EQ(budget->bytes, UINT64_MAX);
}

class ReadLimits : public infra::testing::TreeTest {
protected:
    // Parses the words as a command would and hands them to read_limits. Only three of the limits
    // are declared as options here; open-max and entries-max come from settings alone.
    infra::Result<zipfs::Limits> read(std::vector<std::string> words = {"zip"}) {
        auto args = infra::parse_args(words, {"--source-max=", "--entry-max=", "--total-max="});
        EXPECT_TRUE(args) << args.error();
        return zipfs::read_limits(*args);
    }
};

TEST_F(ReadLimits, DefaultsComeFromTheDeclaredSettings) {
    auto limits = read();
    ASSERT_TRUE(limits) << limits.error();
    EXPECT_EQ(limits->open_max, 32U);
    EXPECT_EQ(limits->source_max, std::uint64_t{512} << 20);
    EXPECT_EQ(limits->entry_max, std::uint64_t{256} << 20);
    EXPECT_EQ(limits->total_max, std::uint64_t{2} << 30);
    EXPECT_EQ(limits->entries_max, 100000U);
}

// Suffixes count in powers of 1024 and a trailing newline is accepted, so "256M\n" gives
// 268435456. Zero is refused like text that is no number, and twenty nines, beyond 64 bits, are
// refused and not wrapped.
TEST_F(ReadLimits, SettingTextsParseAsByteSizesAndOnlyPositiveOnesPass) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"256M\n", std::uint64_t{256} << 20},
        {"1K", 1024},
        {"7", 7},
        {"0", std::nullopt},
        {"auto", std::nullopt},
        {"1.5G", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each write replaces the last text, so no case depends on the one before it.
        ASSERT_TRUE(infra::unchecked::write("/settings/zipfs/entries-max", c.text));
        auto limits = read();
        if (c.value) {
            ASSERT_TRUE(limits) << c.text << ": " << limits.error();
            EXPECT_EQ(limits->entries_max, *c.value) << c.text;
        } else {
            EXPECT_EQ(zipfs::read_limits(infra::Args{}).error(),
                      "zip: positive size required in /settings/zipfs/entries-max")
                << c.text;
        }
    }
}

// The option wins for this one reading and the stored setting keeps its text. A bad option value
// is reported under the setting's path, as --total-max=0 shows.
TEST_F(ReadLimits, AnOptionReplacesOneSettingForOneOperation) {
    auto limits = read({"zip", "--entry-max=6G"});
    ASSERT_TRUE(limits) << limits.error();
    EXPECT_EQ(limits->entry_max, std::uint64_t{6} << 30);
    EXPECT_EQ(limits->source_max, std::uint64_t{512} << 20);
    EXPECT_EQ(infra::unchecked::read("/settings/zipfs/entry-max").value(), "256M");
    EXPECT_EQ(read({"zip", "--total-max=0"}).error(), "zip: positive size required in /settings/zipfs/total-max");
    // The first bad key stops the reading; the ones after it are never looked at.
    infra::testing::write_setting("zipfs/open-max", "none");
    // Two keys are bad now, so the error that comes back shows the order: open-max is read before
    // entries-max.
    ASSERT_TRUE(infra::unchecked::remove("/settings/zipfs/entries-max"));
    EXPECT_EQ(read().error(), "zip: positive size required in /settings/zipfs/open-max");
    ASSERT_TRUE(infra::unchecked::write("/settings/zipfs/open-max", "4"));
    // With open-max mended, the reading gets as far as the removed key, and the tree's own read
    // error comes through unchanged.
    EXPECT_EQ(read().error(), infra::unchecked::read("/settings/zipfs/entries-max").error());
}

}  // namespace
