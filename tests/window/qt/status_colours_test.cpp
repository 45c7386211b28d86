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
#include "themes/themes.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/status_colours.hpp"

namespace {

using zaqgui::StatusRole;
using zaqgui::StatusShade;

class StatusColours : public window_test::WindowTree {
protected:
    void TearDown() override {
        zaqgui::detail::stagedNodeWriter().clear(staged);
        themes::applyTheme("dark");
    }
    std::uint64_t staged = 0;
};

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
    std::set<std::string_view> dark, light;
    for (const Role& c : roles) {
        const std::string_view d = zaqgui::statusColour(c.role, StatusShade::dark);
        const std::string_view l = zaqgui::statusColour(c.role, StatusShade::light);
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
    for (const Theme& c : {Theme{"light", StatusShade::light}, Theme{"dark", StatusShade::dark},
                           Theme{"ubuntu", StatusShade::light}, Theme{"elegant-dark", StatusShade::dark}}) {
        ASSERT_TRUE(themes::applyTheme(c.what)) << c.what;
        EXPECT_EQ(zaqgui::statusShade(), c.shade) << c.what;
        for (const Role& role : roles)
            EXPECT_EQ(zaqgui::statusColour(role.role), zaqgui::statusColour(role.role, c.shade))
                << c.what << " " << role.what;
    }
}

// The instrument refuses a field: its label is marked in the fault colour of the theme on
// screen, and the mark a refused bound widget adds is that colour too.
TEST_F(StatusColours, ARefusedFieldTakesItsColourFromTheTheme) {
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/mnt/mem/p"), nullptr, true));
    value("/mnt/mem/p/gain", "0.5");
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
        zaqgui::StructForm form(infra::path("/mnt/mem/p"));
        const auto& rows = form.rows();
        ASSERT_EQ(rows.size(), 1u) << c.what;
        rows[0].line->setText("5");
        QTest::mouseClick(form.findChildren<QPushButton*>()[1], Qt::LeftButton);
        ASSERT_SOON(rows[0].line->property("zaqgui.refused").toBool(), 5000);
        EXPECT_NE(rows[0].label->styleSheet().indexOf(fault), -1)
            << c.what << ": " << rows[0].label->styleSheet().toStdString();
        EXPECT_NE(zaqgui::refusedMark().indexOf(fault), -1) << c.what;
    }
}

}  // namespace
