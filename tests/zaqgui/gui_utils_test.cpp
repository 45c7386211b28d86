/*
 * Checks the helpers that turn tree nodes and host filenames into what widgets use: a colour for a
 * label, whether a node holds a number, a QString, and a tree address for a host file. Fixture
 * tests build their nodes through the unchecked tree calls and then ask the helper by address
 * alone. For host files, the first request hangs a directory volume in the tree and later ones
 * must find and reuse it, unless something else already sits at that address.
 */
#include "zaqgui/gui_utils.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "infra/host/os_dir.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/host_files.hpp"

namespace {

class GuiUtils : public ::testing::Test {
protected:
    // Makes the parent directories first, then the value. Extra attributes are put into the
    // metadata read back from the new node, so the other metadata fields are written back as they
    // were.
    void value(const infra::path& at, std::string_view text, std::map<std::string, std::string> extra = {}) {
        ASSERT_TRUE(infra::unchecked::mkdirp(at.parent(), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(at, text, nullptr));
        if (!extra.empty()) {
            infra::Meta meta = infra::unchecked::stat(at);
            meta.extra = std::move(extra);
            ASSERT_TRUE(infra::unchecked::set_meta(at, std::move(meta)));
        }
    }
    // Google Test builds a new fixture for each test, so each one starts with its own Root and no
    // nodes from another.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(GuiUtils, ValueStyleColoursALabelByItsValuesLevel) {
    const std::string values = "0=off 1=running 2=fault";
    value("/mnt/mem/f/state", "1", {{"schema.values", values}, {"schema.styles", "0=idle 1=ok 2=error"}});
    value("/mnt/mem/f/first", "1", {{"schema.values", values}, {"schema.styles", "1=warn 1=ok"}});
    value("/mnt/mem/f/twice", "1", {{"schema.values", "1=run 2=run"}, {"schema.styles", "1=ok 2=info"}});
    value("/mnt/mem/f/gaps", "1", {{"schema.values", values}, {"schema.styles", "0=idle  1=warn x 2"}});
    value("/mnt/mem/f/negative", "1", {{"schema.values", "-1=lost"}, {"schema.styles", "-1=error"}});
    value("/mnt/mem/f/plain", "1", {});
    value("/mnt/mem/f/unstyled", "1", {{"schema.values", values}});
    value("/mnt/mem/f/broken", "1", {{"schema.values", "x=y=z"}, {"schema.styles", "1=ok"}});
    struct Case {
        const char* field;
        const char* text;
        const char* colour;
    };
    // The label text is looked up in schema.values and its number in schema.styles: for "state",
    // running is 1, 1 is ok, and ok is #4caf50. A number styled twice takes its first style (warn
    // in "first"), while a label given twice takes its last number (2, info, in "twice"). Pieces
    // that do not parse are skipped in "gaps". Everything without a match gets #9e9e9e, the same
    // grey as idle, and matching is case-sensitive.
    const Case cases[] = {
        {"state", "running", "#4caf50"},   {"state", "fault", "#e57373"},      {"state", "off", "#9e9e9e"},
        {"state", "RUNNING", "#9e9e9e"},   {"state", "", "#9e9e9e"},           {"first", "running", "#e0a030"},
        {"twice", "run", "#64b5f6"},       {"gaps", "running", "#e0a030"},     {"negative", "lost", "#e57373"},
        {"plain", "running", "#9e9e9e"},   {"unstyled", "running", "#9e9e9e"}, {"broken", "y", "#9e9e9e"},
        {"missing", "running", "#9e9e9e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zaqgui::valueStyle(infra::path("/mnt/mem/f") / c.field, c.text), c.colour)
            << c.field << " / " << c.text;
}

TEST_F(GuiUtils, NodeFlagIsTrueOnlyForAFiniteNumber) {
    // The question is whether the text is a number, not whether it is non-zero, so "0" is true.
    // Surrounding whitespace is allowed, hexadecimal is not, and 1e999 fails because it overflows
    // a double to infinity.
    const std::pair<const char*, bool> cases[] = {{" 42 \n", true}, {"-1.5e3", true}, {"0", true},
                                                  {"0x10", false},  {"abc", false},   {"true", false},
                                                  {"", false},      {"inf", false},   {"1e999", false}};
    int n = 0;
    for (const auto& [text, number] : cases) {
        const infra::path at = infra::path("/mnt/mem/n") / std::to_string(n++);
        value(at, text);
        EXPECT_EQ(zaqgui::nodeFlag(at), number) << '"' << text << '"';
    }
    EXPECT_FALSE(zaqgui::nodeFlag("/mnt/mem/n/nowhere"));
}

TEST(GuiUtilsText, ToQStringKeepsNullApartFromEmpty) {
    // A default string_view has a null data pointer, and that alone makes the QString null; zero
    // length behind a real pointer gives an empty string that is not null.
    EXPECT_TRUE(zaqgui::toQString(std::string_view()).isNull());
    const QString empty = zaqgui::toQString(std::string_view("", 0));
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(zaqgui::toQString("Grüße 温度"), QString::fromUtf8("Grüße 温度"));
}

TEST_F(GuiUtils, HostFilesHangOneVolumeForTheRootAndReuseIt) {
    auto first = zaqgui::hostFileAddress("/fw/image.bin");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->str(), "/mnt/host-volumes/2f/fw/image.bin");
    auto volume = infra::resolve("/mnt/host-volumes/2f");
    ASSERT_TRUE(volume);
    const auto* dir = dynamic_cast<const infra::OsDir*>(volume->get());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->host_path(), "/");
    // Holding the node keeps it alive, so its memory cannot be reused by another node and the
    // pointer comparison below really proves that it is the same volume.
    const std::shared_ptr<infra::Node> hung = volume->node;
    volume->reset();

    // Names are normalised before they are joined to the volume: repeated slashes collapse and
    // "/a/./b/../c" becomes a/c. The root itself maps to the volume's own address.
    const std::pair<const char*, const char*> again[] = {
        {"/other//y.bin", "/mnt/host-volumes/2f/other/y.bin"},
        {"//server/share/f.bin", "/mnt/host-volumes/2f/server/share/f.bin"},
        {"/a/./b/../c", "/mnt/host-volumes/2f/a/c"},
        {"/", "/mnt/host-volumes/2f"}};
    for (const auto& [name, address] : again) {
        auto got = zaqgui::hostFileAddress(name);
        ASSERT_TRUE(got) << name << ": " << got.error();
        EXPECT_EQ(got->str(), address) << name;
    }
    auto same = infra::resolve("/mnt/host-volumes/2f");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->node, hung) << "a later file under the same root reuses the volume";
    EXPECT_EQ(infra::unchecked::list_names("/mnt/host-volumes"), std::vector<std::string>{"2f"});
}

TEST_F(GuiUtils, HostFilesRefuseWhatNamesNoAbsoluteFile) {
    const std::pair<const char*, const char*> cases[] = {{"", "no host file was selected"},
                                                         {"image.bin", "select an absolute host filename"},
                                                         {"fw/image.bin", "select an absolute host filename"},
                                                         {"C:/fw/image.bin", "select an absolute host filename"}};
    for (const auto& [name, message] : cases) {
        auto got = zaqgui::hostFileAddress(name);
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), message) << name;
    }
    // The refusals come before the tree is touched, so no volume is left behind by a bad name.
    EXPECT_FALSE(infra::exists("/mnt/host-volumes/2f"));
}

TEST_F(GuiUtils, HostFilesRefuseAVolumeAddressSomethingElseHolds) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/host-volumes", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/host-volumes/2f", "mine\n", nullptr));
    auto got = zaqgui::hostFileAddress("/fw/image.bin");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "host volume address is occupied by another provider");
    EXPECT_EQ(infra::unchecked::read("/mnt/host-volumes/2f").value_or(""), "mine\n");

    // Being an OsDir is not enough to be reused: this one shows /tmp, so taking it for the root's
    // volume would make /fw/image.bin point at a different file.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/host-volumes/2f"));
    ASSERT_TRUE(infra::unchecked::insert("/mnt/host-volumes/2f",
                                         std::make_shared<infra::OsDir>("/tmp", infra::HostMode::read_only), nullptr));
    got = zaqgui::hostFileAddress("/fw/image.bin");
    ASSERT_FALSE(got) << "a host directory over another directory is not the root's volume";
    EXPECT_EQ(got.error(), "host volume address is occupied by another provider");
}

}  // namespace
