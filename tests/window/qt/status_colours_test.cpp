// The status colours by role: one home with a light and a dark value for each, the theme on
// screen choosing which, and a field a form marks as refused or changed painted from it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <set>
#include <string>

#include "infra/tree/create.hpp"
#include "tests/window/qt/window_fixture.hpp"
#include "tests/zaqgui/support/marks.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "themes/themes.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/status_colours.hpp"

namespace {

using zaqgui::StatusRole;
using zaqgui::StatusShade;

// Teardown also runs when an ASSERT has returned early from a test body, so neither a theme nor a
// staged writer left behind reaches the next test.
class StatusColours : public window_test::WindowTree {
protected:
    void TearDown() override {
        zaqgui::detail::stagedNodeWriter().clear(staged);
        themes::applyTheme("dark");
    }
    // What setStagedNodeWriter returned, kept so that TearDown can clear that writer; it stays 0
    // in a test that sets none.
    std::uint64_t staged = 0;
};

// The length is passed along because a string_view need not end in a null character.
QString upper(std::string_view colour) { return QString::fromLatin1(colour.data(), colour.size()).toUpper(); }

TEST_F(StatusColours, EachRoleHasItsOwnLightAndDarkValueAndTheThemeChooses) {
    struct Role {
        const char* what;
        StatusRole role;
    };
    const Role roles[] = {{"ok", StatusRole::ok},
                          {"warning", StatusRole::warning},
                          {"info", StatusRole::info},
                          {"idle", StatusRole::idle},
                          {"fault", StatusRole::fault}};
    // A set keeps one copy of equal strings: five roles with two sharing a colour would leave four
    // entries, and the size checks after the loop would fail.
    std::set<std::string_view> dark, light;
    for (const Role& c : roles) {
        const std::string_view d = zaqgui::statusColour(c.role, StatusShade::dark);
        const std::string_view l = zaqgui::statusColour(c.role, StatusShade::light);
        // The size is tested first, so an empty view fails the check without its first character
        // being read.
        EXPECT_TRUE(d.size() == 7 && d[0] == '#') << c.what;
        EXPECT_TRUE(l.size() == 7 && l[0] == '#') << c.what;
        EXPECT_NE(d, l) << c.what;
        dark.insert(d);
        light.insert(l);
    }
    EXPECT_EQ(dark.size(), std::size(roles)) << "no two roles share a colour";
    EXPECT_EQ(light.size(), std::size(roles)) << "no two roles share a colour";

    struct Theme {
        const char* what;
        StatusShade shade;
    };
    // The shade belongs to the theme and cannot be read off its name: ubuntu has to answer light.
    for (const Theme& c : {Theme{"light", StatusShade::light}, Theme{"dark", StatusShade::dark},
                           Theme{"ubuntu", StatusShade::light}, Theme{"elegant-dark", StatusShade::dark}}) {
        // A theme that does not apply leaves the former one on screen, and the checks below would
        // then judge the wrong theme.
        ASSERT_TRUE(themes::applyTheme(c.what)) << c.what;
        EXPECT_EQ(zaqgui::statusShade(), c.shade) << c.what;
        for (const Role& role : roles)
            EXPECT_EQ(zaqgui::statusColour(role.role), zaqgui::statusColour(role.role, c.shade))
                << c.what << " " << role.what;
    }
}

// The instrument refuses a field: its label is marked in the fault colour of the theme on
// screen.
TEST_F(StatusColours, ARefusedFieldTakesItsColourFromTheTheme) {
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/mnt/mem/p"), nullptr, true));
    value("/mnt/mem/p/gain", "0.5");
    // Staging succeeds here and only the write it hands back fails, so the refusal comes when that
    // write is run. The inner lambda copies the path and the text because it can run after the
    // references it was given are gone.
    staged = zaqgui::setStagedNodeWriter(
        [](const infra::path& at, const std::string& text) -> infra::Result<zaqgui::NodeWrite> {
            return zaqgui::NodeWrite([at, text]() -> infra::Result<void> {
                return infra::fail("{}: the instrument refused {} — error 2", at.name(), text);
            });
        });
    struct Theme {
        const char* what;
        StatusShade shade;
    };
    for (const Theme& c : {Theme{"light", StatusShade::light}, Theme{"dark", StatusShade::dark}}) {
        ASSERT_TRUE(themes::applyTheme(c.what)) << c.what;
        const QString fault = upper(zaqgui::statusColour(StatusRole::fault, c.shade));
        // A new form for each theme, so the second pass starts from a row that has not been
        // refused yet.
        zaqgui::StructForm form(infra::path("/mnt/mem/p"));
        const auto& rows = form.rows();
        ASSERT_EQ(rows.size(), 1u) << c.what;
        rows[0].line->setText("5");
        // The button is picked by its place among the form's children; another button added ahead
        // of it would move the click.
        QTest::mouseClick(form.findChildren<QPushButton*>()[1], Qt::LeftButton);
        ASSERT_SOON(rows[0].line->property("zaqgui.refused").toBool(), 5000);
        EXPECT_TRUE(test_marks::marked(*rows[0].label, "fault", QColor(fault))) << c.what;
    }
}

// A mark follows the theme: the label marked once is drawn in the shade of whichever theme
// comes on, a palette's or a stylesheet's, and never in the other.
TEST_F(StatusColours, AMarkIsDrawnInTheShadeOfTheThemeOnScreen) {
    QLabel label("MWMW changed");
    QFont big = label.font();
    // Large letters have strokes broad enough to hold pixels of the full colour; small ones are
    // mostly blended edges, which the count below could miss.
    big.setPointSize(28);
    label.setFont(big);
    // Marked once, before the loop: from here on only the change of theme can recolour the label.
    zaqgui::setMark(&label, zaqgui::Mark::changed);
    struct Theme {
        const char* what;
        StatusShade shade;
        StatusShade other;
    };
    // Dark and light alternate, so each pass after the first has to flip the shade, and a mark
    // stuck in its old colour fails.
    for (const Theme& c :
         {Theme{"dark", StatusShade::dark, StatusShade::light}, Theme{"light", StatusShade::light, StatusShade::dark},
          Theme{"elegant-dark", StatusShade::dark, StatusShade::light},
          Theme{"ubuntu", StatusShade::light, StatusShade::dark}}) {
        ASSERT_TRUE(themes::applyTheme(c.what)) << c.what;
        const QColor colour(upper(zaqgui::statusColour(StatusRole::warning, c.shade)));
        const QColor other(upper(zaqgui::statusColour(StatusRole::warning, c.other)));
        EXPECT_TRUE(test_marks::marked(label, "changed", colour)) << c.what;
        EXPECT_TRUE(label.font().bold()) << c.what;
        // The size hint depends on the font, which the mark and the theme can change, so the label
        // is sized again before it is drawn.
        label.resize(label.sizeHint());
        const QImage drawn = label.grab().toImage();
        EXPECT_GT(tavrin_test::pixels_near(drawn, colour, 24), 20) << c.what << ": the text is drawn in its shade";
        EXPECT_EQ(tavrin_test::pixels_near(drawn, other, 24), 0) << c.what << ": and not in the other";
    }
    ASSERT_TRUE(themes::applyTheme("dark"));
    zaqgui::setMark(&label, zaqgui::Mark::none);
    EXPECT_TRUE(test_marks::unmarked(label));
}

}  // namespace
