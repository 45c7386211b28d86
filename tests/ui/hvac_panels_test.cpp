// The HVAC tester's and the evaporator's faces: each kind registered once with what it
// claims, the widget tree the attach profile links by slot name, the seeds of the forms'
// controls, and the evaporator's splitters with what Qt's settings store remembers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>

#include <algorithm>
#include <memory>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/settings.hpp"
#include "tests/zaqgui/support/widgets.hpp"
#include "ui/hvac_panels.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/trend/time_graph_view.hpp"
#include "zaqgui/widgets/text_log_view.hpp"

namespace {

// Members are built before SetUp runs, so both kinds are registered and their roots published
// while the fixture's root is there. open() then makes a panel through the public create call and
// hands back the widget its NodePanel holds, with the panel's address in the out parameter. A test
// must check the pointer before using it, because a failed creation is reported there without
// stopping the test.
class HvacPanels : public ::testing::Test {
protected:
    void SetUp() override {
        ui::register_hvac_tester_kind();
        ui::register_virela_evap_kind();
        infra::publish_kind_roots();
    }
    // The face of a panel of the kind about the device, and the panel's address.
    QWidget* open(const char* kind, infra::path& panel) {
        // The function returns a value, so only the EXPECT form fits here: ASSERT needs a void
        // function. On failure the address falls back to "/", and the caller gets whatever
        // findPanel knows about that, down to a null widget.
        auto made = zaqgui::createPanel(kind, "", "/dev/live/7", zaqgui::How::window, zaqgui::Wiring{});
        EXPECT_TRUE(made) << made.error();
        panel = made.value_or(infra::path("/"));
        zaqgui::NodePanel* found = zaqgui::findPanel(panel);
        return found ? found->widget() : nullptr;
    }
    // Declared before root, so it is destroyed after it: the settings outlast everything the tree
    // tears down.
    tavrin_test::OwnSettings settings;
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(HvacPanels, EachKindIsRegisteredOnceAndClaimsItsFamilyBeforeTheGenericFrame) {
    // SetUp has registered both kinds already. Doing it again here is the point of the test: the
    // count of 1 below holds only if a repeated registration adds no second entry.
    ui::register_hvac_tester_kind();
    ui::register_virela_evap_kind();
    struct Case {
        const char* name;
        const char* caption;
        const char* claims;
        const char* description;
    };
    const Case cases[] = {
        {"device/hvac-tester", "Tavrin HVAC tester", "family: 501",
         "Tavrin HVAC tester — IO outputs, flap motors, blower"},
        {"device/virela-evap", "Virela evaporator", "family: 510",
         "Virela evaporator — status, heater status, trends and CAN frames"},
    };
    const std::vector<infra::KindInfo> kinds = infra::registered_kinds();
    for (const Case& c : cases) {
        EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(),
                                [&](const infra::KindInfo& k) { return k.catalog == "/panels" && k.name == c.name; }),
                  1)
            << c.name;
        // The name carries a slash of its own, so the first case reads
        // /panels/registered/device/hvac-tester.
        const infra::path at = infra::path("/panels/registered") / c.name;
        EXPECT_EQ(infra::unchecked::stat(at).caption, c.caption);
        EXPECT_EQ(infra::unchecked::text_line_or(at / "for", ""), c.claims);
        EXPECT_EQ(infra::unchecked::text_line_or(at / "info", ""), c.description);
        // The fallback 0 differs from the expected 10, so a missing priority node fails as a wrong
        // one does. The empty fallbacks above work the same way.
        EXPECT_EQ(infra::unchecked::integer_or(at / "priority", 0), 10) << c.name;
    }
}

TEST_F(HvacPanels, TheTesterShowsItsNineGroupsButtonsAndTableAsSlots) {
    infra::path panel;
    // The kind is asked for by its short name here, while it is registered as device/hvac-tester.
    QWidget* face = open("hvac-tester", panel);
    ASSERT_NE(face, nullptr);
    QStringList titles;
    for (auto* box : face->findChildren<QGroupBox*>()) titles << box->title();
    // The whole list is compared at once, so a group that is missing, added, renamed or moved to
    // another position fails.
    EXPECT_EQ(titles, (QStringList{"diode_a", "diode_c", "comp_pwr", "therm_ctrl", "mot1", "mot2", "mot3", "motc",
                                   "Blower (0-10 V)"}));
    const std::pair<const char*, const char*> buttons[] = {{"button-clear-faults", "Clear faults"},
                                                           {"button-status", "Status"},
                                                           {"button-restart", "Restart"},
                                                           {"button-firmware", "Upgrade…"}};
    for (const auto& [slot, text] : buttons) {
        QPushButton* button = tavrin_test::bound_to<QPushButton>(face, slot);
        ASSERT_NE(button, nullptr) << slot;
        // The ellipsis in "Upgrade…" lies outside ASCII, so the expected text has to be decoded as
        // UTF-8 before it is compared.
        EXPECT_EQ(button->text(), QString::fromUtf8(text));
        EXPECT_TRUE(infra::exists(panel / slot / "src")) << slot << ": a stage the profile links into";
    }
    // The forms' buttons read Drive and hide their labels; the blower's reads Set.
    for (const char* slot : {"form-io-diode-a", "form-io-diode-c", "form-io-comp-pwr", "form-io-therm-ctrl",
                             "form-motor-1", "form-motor-2", "form-motor-3", "form-motor-c"}) {
        EXPECT_EQ(infra::unchecked::text_line_or(panel / slot / "ctrl/label", ""), "Drive") << slot;
        EXPECT_EQ(infra::unchecked::text_line_or(panel / slot / "ctrl/labels", ""), "0") << slot;
    }
    EXPECT_EQ(infra::unchecked::text_line_or(panel / "form-vent/ctrl/label", ""), "Set");
    // Only an explicit "0" fails. A slot with no labels node reads as the empty fallback and
    // passes, since nothing there hides the labels.
    EXPECT_NE(infra::unchecked::text_line_or(panel / "form-vent/ctrl/labels", ""), "0")
        << "the blower's fields keep their labels";
    auto tables = face->findChildren<zaqgui::StructTable*>();
    ASSERT_EQ(tables.size(), 1);
    EXPECT_EQ(infra::unchecked::text_line_or(panel / "table-status/kind", ""), "status");
}

TEST_F(HvacPanels, ADriveFormKeepsALabelItsSlotAlreadyHolds) {
    // The slot gets its own label before the form is made, so the maker meets a slot that is
    // already filled.
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/p/form-x/ctrl", nullptr, true));
    ASSERT_TRUE(infra::put("/mnt/mem/p/form-x/ctrl/label", "Go", nullptr));
    QWidget parent;
    QWidget* group = ui::make_drive_form(&parent, "form-x", QStringLiteral("diode_a"));
    ASSERT_NE(group, nullptr);
    auto* box = qobject_cast<QGroupBox*>(group);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "diode_a");
    QWidget* form = nullptr;
    // The form is found by the slot name in its dynamic node property, since the group box holds
    // other widgets too.
    for (auto* child : box->findChildren<QWidget*>())
        if (child->property("node").toString() == "form-x") form = child;
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->property("node-kind").toString(), "form");
    // These are the seeds the maker leaves on the widget as properties. They read Drive and 0
    // although the slot's node holds Go: the seed and the node are kept apart.
    EXPECT_EQ(form->property("ctrl.label").toString(), "Drive");
    EXPECT_EQ(form->property("ctrl.labels").toString(), "0");
    // A deleted child takes itself off its parent's list, so parent does not delete the group a
    // second time when it goes out of scope.
    delete group;
}

// The face as its maker builds it, before any window lays it out.
QWidget* built_evaporator(const infra::path& at, infra::Owner& owner, std::shared_ptr<void>& held) {
    // The directory has to exist before resolve can give the handle that the maker builds in.
    EXPECT_TRUE(infra::unchecked::mkdirp(at, nullptr, true));
    auto dir = infra::resolve(at);
    EXPECT_TRUE(dir) << dir.error();
    if (!dir) return nullptr;
    auto made = ui::makeVirelaEvapPanel(*dir, at, owner, {});
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    // The caller receives the maker's shared pointer and so decides how long this face is kept.
    held = *made;
    zaqgui::NodePanel* found = zaqgui::findPanel(at);
    QWidget* face = found ? found->widget() : nullptr;
    if (!face) return nullptr;
    // Shown first at the width of both sizes, so a split is neither scaled nor squeezed.
    auto* body = face->findChild<QSplitter*>("virela-body");
    // 600 + 800 and 700 + 700 both come to 1400. With the handle's width added, either split fits
    // exactly and sizes() returns the numbers that were set.
    face->resize(1400 + body->handleWidth(), 500);
    face->show();
    QApplication::processEvents();
    return face;
}

TEST_F(HvacPanels, TheEvaporatorsBodyStartsAtSixHundredAndEightHundredThenKeepsAMovedSplit) {
    infra::path panel;
    QWidget* face = open("virela-evap", panel);
    ASSERT_NE(face, nullptr);
    for (const char* name : {"virela-graphs", "virela-right", "virela-status", "virela-body"})
        EXPECT_NE(face->findChild<QSplitter*>(name), nullptr) << name;
    EXPECT_EQ(face->findChild<QSplitter*>("virela-right")->orientation(), Qt::Vertical);
    auto tables = face->findChildren<zaqgui::StructTable*>();
    ASSERT_EQ(tables.size(), 2);
    for (auto* table : tables) EXPECT_EQ(table->minimumWidth(), 250);
    EXPECT_EQ(face->findChildren<zaqgui::TimeGraphView*>().size(), 2);
    EXPECT_EQ(face->findChildren<zaqgui::TextLogView*>().size(), 1);
    QPushButton* sniff = tavrin_test::bound_to<QPushButton>(face, "flag-sniff");
    ASSERT_NE(sniff, nullptr);
    EXPECT_TRUE(sniff->isCheckable()) << "the sniffer is switched, not fired";
    EXPECT_EQ(sniff->property("node-kind").toString(), "flag");
    for (const char* slot : {"button-parameters", "button-status", "button-restart", "button-firmware"})
        EXPECT_NE(tavrin_test::bound_to<QPushButton>(face, slot), nullptr) << slot;
    // However narrow the window, each status table keeps its 250 pixels.
    face->window()->resize(300, 400);
    // The layout reacts to the resize through events, so they are run before the widths are
    // measured.
    QApplication::processEvents();
    for (auto* table : tables) EXPECT_GE(table->width(), 250);

    // Declared before both holders, so the owner is destroyed last, after the faces built with it
    // are released.
    infra::Owner owner("evaporator-test");
    std::shared_ptr<void> held;
    QWidget* fresh = built_evaporator("/mnt/mem/evap-1", owner, held);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->findChild<QSplitter*>("virela-body")->sizes(), (QList<int>{600, 800}));

    // A split stored under the key wins over the first sizes.
    QSplitter moved(Qt::Horizontal);
    moved.addWidget(new QWidget);
    moved.addWidget(new QWidget);
    // The state is saved from a plain splitter with two children, as the body has. Its sizes add
    // up to the same 1400, so restoring it needs no scaling.
    moved.setSizes({700, 700});
    QSettings().setValue("k510/body", moved.saveState());
    std::shared_ptr<void> again;
    // A directory of its own keeps this face apart from the first one, which is still held. Only
    // the stored key can make its split differ from 600 and 800.
    QWidget* reopened = built_evaporator("/mnt/mem/evap-2", owner, again);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->findChild<QSplitter*>("virela-body")->sizes(), (QList<int>{700, 700}));
}

}  // namespace
