/*
 * Checks the text side of nodes: captions, labels and tips, label declarations, the presentation
 * read from schema attributes, block descriptions, and the reasons a control is unavailable. Tests
 * write nodes with chosen metadata, then read them back through the zaqgui functions, which find
 * everything by address. Much of what is pinned down is the fallback taken when a node is missing
 * or an attribute is malformed, since nearly all of these functions answer with a default and not
 * an error; parseLabels is the one that says why.
 */
#include "zaqgui/node_text.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "zaqgui/bind/reasons.hpp"
#include "zaqgui/console_access.hpp"
#include "zaqgui/presentation.hpp"

namespace {

class NodeText : public ::testing::Test {
protected:
    // The metadata is taken by value and moved on, so a caller may pass the same Meta to several
    // nodes.
    void value(const infra::path& at, std::string_view text, infra::Meta meta = {}) {
        tavrin_test::make_value(at, text, std::move(meta));
    }
    static infra::Meta caption(std::string text) {
        infra::Meta meta;
        meta.caption = std::move(text);
        return meta;
    }
    static infra::Meta extra(std::map<std::string, std::string> entries) {
        infra::Meta meta;
        meta.extra = std::move(entries);
        return meta;
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(NodeText, CaptionsLabelsAndTipsFallBackInTurn) {
    value("/mnt/mem/d/motor-speed", "12\n", caption("Speed \r\n"));
    value("/mnt/mem/d/one_line", "42\n");
    value("/mnt/mem/d/two-lines", "a\nb\n");
    infra::Meta hinted;
    hinted.hint = "turns per minute\n";
    value("/mnt/mem/d/rpm", "7", hinted);
    EXPECT_EQ(zaqgui::nodeCaption("/mnt/mem/d/motor-speed"), "Speed");
    // With no caption, the node's value stands in, provided it is a single line; the two-line
    // value gives an empty caption. Line ends and trailing blanks are trimmed either way.
    EXPECT_EQ(zaqgui::nodeCaption("/mnt/mem/d/one_line"), "42");
    EXPECT_EQ(zaqgui::nodeCaption("/mnt/mem/d/two-lines"), "");
    EXPECT_EQ(zaqgui::nodeCaption("/mnt/mem/d/missing"), "");
    EXPECT_EQ(zaqgui::nodeLabel("/mnt/mem/d/motor-speed"), "Speed");
    // A label skips the value and falls back to the node's name, with dashes and underscores as
    // spaces and a capital first letter. It needs no node, so a missing one still gets a label.
    EXPECT_EQ(zaqgui::nodeLabel("/mnt/mem/d/one_line"), "One line");
    EXPECT_EQ(zaqgui::nodeLabel("/mnt/mem/d/missing-node"), "Missing node");
    // For a tip the hint comes first, then the one-line value.
    EXPECT_EQ(zaqgui::nodeTip("/mnt/mem/d/rpm"), "turns per minute");
    EXPECT_EQ(zaqgui::nodeTip("/mnt/mem/d/one_line"), "42");
    EXPECT_EQ(zaqgui::nodeTip("/mnt/mem/d/two-lines"), "");
}

TEST_F(NodeText, GrandparentAndNamePrefixes) {
    // Going up stops at the root, so addresses with fewer than two levels above them answer "/".
    const std::pair<const char*, const char*> grand[] = {
        {"/", "/"}, {"/a", "/"}, {"/a/b", "/"}, {"/a/b/c", "/a"}, {"/a/b/c/d", "/a/b"}};
    for (auto [address, expected] : grand) EXPECT_EQ(zaqgui::grandparent(address).str(), expected) << address;
    // The empty prefix must match nothing, or /d/x would pass. "temp" matches the whole name or
    // the part before a dash or underscore, so "tempo" does not count.
    const std::vector<std::string> prefixes{"", "temp"};
    const std::pair<const char*, bool> names[] = {{"/d/temp", true},   {"/d/temp-in", true}, {"/d/temp_2", true},
                                                  {"/d/tempo", false}, {"/d/te", false},     {"/d/x", false}};
    for (auto [address, expected] : names) EXPECT_EQ(zaqgui::nameHasPrefix(address, prefixes), expected) << address;
}

TEST_F(NodeText, PrivilegeIsReadFromTheConsolesWord) {
    using infra::Privilege;
    EXPECT_EQ(zaqgui::ConsoleAccess().level(), Privilege::user);  // no console yet
    value("/tty/0/ctrl/privilege", "poweruser\n");
    EXPECT_EQ(zaqgui::ConsoleAccess().level(), Privilege::poweruser);
    // Words are matched exactly, and one that is not known gives the lowest level here, user:
    // "Root" must not pass for root. "service" counts as poweruser.
    const std::pair<const char*, Privilege> words[] = {{"root", Privilege::root},
                                                       {"user", Privilege::user},
                                                       {"Root", Privilege::user},
                                                       {"nobody", Privilege::user},
                                                       {"service", Privilege::poweruser}};
    for (auto [word, level] : words) {
        ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", word));
        EXPECT_EQ(zaqgui::ConsoleAccess().level(), level) << word;
    }
}

TEST(Labels, DeclarationsParseOrSayWhy) {
    using V = std::vector<zaqgui::ValueLabel>;
    // Spaces, tabs and the final newline all separate entries. A number without "=" is labelled
    // with its own text, sign included, so +3 gives value 3 and label "+3".
    auto parsed = zaqgui::parseLabels("  0=Off 1=On\t-2=\"Far away\" +3 4=\"a\\\"b\"\n");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, (V{{0, "Off"}, {1, "On"}, {-2, "Far away"}, {3, "+3"}, {4, "a\"b"}}));
    // The twenty nines fail because they do not fit a 64-bit integer. In "3= 4=b" the empty label
    // is an error in itself, so it cannot swallow the next entry.
    const std::pair<const char*, const char*> bad[] = {
        {"x=1", "label declaration has an invalid number"},
        {"+=a", "label declaration has an invalid number"},
        {"99999999999999999999=a", "label declaration has an invalid number"},
        {"3= 4=b", "empty label must be quoted"},
        {"3=\"open", "unfinished quoted label"},
        {"3=\"a\\", "unfinished label escape"},
        {"3=\"a\"b", "separate labels with whitespace"},
    };
    for (auto [text, message] : bad) {
        auto failed = zaqgui::parseLabels(text);
        ASSERT_FALSE(failed) << text;
        EXPECT_EQ(failed.error(), message) << text;
    }
    // widgetProperty has no way to report the parse error, so a bad declaration comes out as an
    // empty property.
    EXPECT_TRUE(zaqgui::widgetProperty("/d/mode", "schema.values", "3=").empty());
}

TEST_F(NodeText, PresentationReadsTheSchemaAttributes) {
    value("/mnt/mem/b/mode", "On\n",
          extra({{"schema.kind", "enum"},
                 {"schema.values", "0=Off 1=On 2=Auto"},
                 {"schema.styles", "1=ok 1=warn"},
                 {"schema.bits", "5=hot"}}));
    // The value as read, exactly: an enum label matches the text without its line end only when
    // the text has none.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/b/mode", "On"));
    // "On" is found among the labels and becomes its number, "1". The four entries are the three
    // labels plus the one from schema.bits, which has no style. Of two styles for one number the
    // last wins here, so 1 ends as warn.
    auto mode = zaqgui::readPresentation("/mnt/mem/b/mode");
    EXPECT_EQ(mode.type, schema::FieldType::enumeration);
    EXPECT_EQ(mode.value, "1");
    ASSERT_EQ(mode.values.size(), 4u);
    EXPECT_EQ(mode.values[1].style, schema::Style::warn);
    EXPECT_EQ(mode.values[3].label, "hot");
    EXPECT_EQ(mode.values[3].style, schema::Style::none);

    // With a count above one the text is split on runs of whitespace and written as a list. A
    // minimum that is not a number still sets has_min, with 0 as its value.
    value("/mnt/mem/b/samples", "1 2  3 4\n", extra({{"schema.count", "4"}, {"schema.min", "low"}}));
    auto samples = zaqgui::readPresentation("/mnt/mem/b/samples");
    EXPECT_EQ(samples.value, "[1, 2, 3, 4]");
    EXPECT_TRUE(samples.has_min);
    EXPECT_EQ(samples.min, 0);
    // The bytes kind is exempt from the splitting: the text stays as it is, double space included.
    value("/mnt/mem/b/raw", "1 2  3 4", extra({{"schema.count", "4"}, {"schema.kind", "bytes"}}));
    EXPECT_EQ(zaqgui::readPresentation("/mnt/mem/b/raw").value, "1 2  3 4");
    // A negative count is taken as 1 and does not wrap round to a huge unsigned number.
    value("/mnt/mem/b/neg", "", extra({{"schema.count", "-3"}}));
    EXPECT_EQ(zaqgui::readPresentation("/mnt/mem/b/neg").count, 1u);
    // Kind names are case-sensitive, and "F32" falls back to bytes.
    EXPECT_EQ(zaqgui::fieldTypeOf("F32"), schema::FieldType::bytes);
    EXPECT_EQ(zaqgui::fieldTypeOf("rangef32"), schema::FieldType::range_f32);
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/c", nullptr, true));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/b/mode", "/mnt/mem/c/alias", nullptr));
    // The name comes from the link's target, not from the link; for an address with no node it is
    // the last part of the address.
    EXPECT_EQ(zaqgui::readPresentation("/mnt/mem/c/alias").name, "mode");
    EXPECT_EQ(zaqgui::readPresentation("/nowhere/x").name, "x");
}

TEST_F(NodeText, BlockDescriptionOrdersAndFiltersFields) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/dev/a/blk", nullptr, true));
    infra::Meta block;
    block.caption = "Block";
    // schema.raw names a child of the block, here "raw", which is then left out of the fields.
    block.extra = {{"schema.raw", "raw"}, {"schema.role", "status"}};
    ASSERT_TRUE(infra::unchecked::set_meta("/dev/a/blk", block));
    value("/dev/a/blk/late", "x");
    value("/dev/a/blk/second", "2", extra({{"dev.order", "2"}}));
    value("/dev/a/blk/first", "1", extra({{"dev.order", "1"}}));
    value("/dev/a/blk/tie-a", "a", extra({{"dev.order", "5"}}));
    value("/dev/a/blk/tie-b", "b", extra({{"dev.order", "5"}}));
    // An order that is not a number counts as no order at all, so this field sorts with "late",
    // behind the numbered ones.
    value("/dev/a/blk/broken", "?", extra({{"dev.order", "soon"}}));
    value("/dev/a/blk/_internal", "hidden");
    value("/dev/a/blk/raw", "bytes");
    ASSERT_TRUE(infra::unchecked::mkdirp("/dev/a/blk/sub", nullptr, true));
    auto doc = zaqgui::describeBlock("/dev/a/blk");
    EXPECT_EQ(doc.name, "blk");
    EXPECT_EQ(doc.caption, "Block");
    EXPECT_EQ(doc.role, schema::Role::status);
    std::vector<std::string> names;
    // _internal, raw and the directory sub must be missing from this list, which leaves six of the
    // nine children.
    for (const auto& field : doc.fields) names.push_back(field.name);
    auto listed = infra::unchecked::list_names("/dev/a/blk");
    // Unordered fields keep the listing's order among themselves.
    std::vector<std::string> unordered;
    for (const auto& name : listed)
        if (name == "late" || name == "broken") unordered.push_back(name);
    // Numbered fields come first by rising order, and the two that share 5 stay with tie-a ahead
    // of tie-b.
    std::vector<std::string> expected{"first", "second", "tie-a", "tie-b"};
    expected.insert(expected.end(), unordered.begin(), unordered.end());
    EXPECT_EQ(names, expected);
    ASSERT_NE(zaqgui::findField(doc, "second"), nullptr);
    EXPECT_EQ(zaqgui::findField(doc, "second")->value, "2");
    EXPECT_EQ(zaqgui::findField(doc, "raw"), nullptr);

    infra::Meta upper;
    upper.extra = {{"schema.role", "Status"}};
    ASSERT_TRUE(infra::unchecked::set_meta("/dev/a/blk", upper));
    // Role words are case-sensitive too: "Status" is not recognised and the role becomes params.
    EXPECT_EQ(zaqgui::describeBlock("/dev/a/blk").role, schema::Role::params);
    auto missing = zaqgui::describeBlock("/dev/none");
    EXPECT_EQ(missing.name, "none");
    EXPECT_TRUE(missing.fields.empty());
}

TEST_F(NodeText, ReasonsComeFromFlagsThatAreOn) {
    infra::Meta locked;
    locked.locks = {"homing", "calibrating"};
    value("/dev/m/state/busy", "1\n", locked);
    infra::Meta other;
    other.locks = {"writing"};
    value("/dev/m/state/flash", "0", other);
    value("/dev/m/state/plain", "1");
    value("/dev/m/state/deep/x", "1", locked);
    // A flag is a node directly under state that carries locks, whatever its value: flash is
    // listed although it reads 0. plain has no locks, and deep/x lies one level too far down.
    EXPECT_EQ(zaqgui::bind::unavailableFlags("/dev/m"),
              (std::vector<infra::path>{"/dev/m/state/busy", "/dev/m/state/flash"}));
    // Here the value does count: flash is off, so "writing" is left out and only the locks of busy
    // remain, in their stored order.
    EXPECT_EQ(zaqgui::bind::reasonsUnder("/dev/m"), (std::vector<std::string>{"homing", "calibrating"}));
    EXPECT_TRUE(zaqgui::bind::unavailableFlags("/").empty());
    EXPECT_TRUE(zaqgui::bind::disabledReasons({"/dev/m/none"}).empty());
}

}  // namespace
