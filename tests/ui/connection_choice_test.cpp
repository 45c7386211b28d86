// The connection chooser: which profiles can be bound by hand, their labels, what the
// chooser shows for each stored choice, that it writes only when its dialog is accepted
// (the address before the profile, through the console's writer, once however often the
// dialog is shown), the kind and the connection tool's catalog entry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <memory>

#include "infra/exec/verb_node.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "ui/connection_choice.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

using infra::path;

// Prefix for building a profile's path: with "/unit" appended it gives the full form of a stored
// choice, the form the dialog also writes back.
const std::string modbus = "/protocols/registered/modbus/profiles";

// The console's node writer for one test.
class Writer {
public:
    // The slot is shared through nodeWriter(), so the token returned by set is kept to let the
    // destructor clear this handler. A handler that captures locals by reference needs a Writer
    // declared after them, so that it is cleared before they are destroyed.
    explicit Writer(zaqgui::detail::NodeWriterSlot::Handler handler)
        : token_(zaqgui::detail::nodeWriter().set(std::move(handler))) {}
    ~Writer() { zaqgui::detail::nodeWriter().clear(token_); }
    // A copy would hold the same token and clear the slot a second time, perhaps while the first
    // object is still meant to be in force.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    std::uint64_t token_;
};

// Fixture for the chooser tests: gtest builds a new one for each test, so the root, the held
// choosers and the counter start afresh. Tests lay out profiles with bindable, set the two probe
// values with stored, then build a chooser, which reads that state as it is made; later changes
// need a new chooser.
class Chooser : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered twice on purpose: the last test counts the kind and expects exactly one, so a
        // repeated call must add nothing.
        ui::register_connection_kind();
        ui::register_connection_kind();
        infra::publish_kind_roots();
        // stored puts its two values under this directory, so it has to exist before a test calls
        // it.
        ASSERT_TRUE(infra::unchecked::mkdirp("/settings/probe", nullptr, true));
    }
    // The shipped protocols' own verbs may stand there already.
    void verb(const std::string& at) {
        // ASSERT in a helper returns from the helper alone, so after a failure here the calling
        // test still runs on.
        ASSERT_TRUE(infra::unchecked::mkdirp(path(at).parent(), nullptr, true));
        // A verb already present is kept. This also lets bindable be called for several profiles
        // of one protocol, since each call asks for the same bind verb.
        if (infra::exists(path(at))) return;
        auto made = infra::unchecked::insert(path(at), infra::VerbNode::script_verb("return 0", ""), nullptr);
        ASSERT_TRUE(made) << made.error();
    }
    // A profile with a family and an attach verb under a protocol that can bind.
    void bindable(const std::string& profile, const std::string& family) {
        // Three things make a profile count as bindable: bind on the protocol, and family and
        // attach on the profile. The first test leaves out one at a time.
        verb("/protocols/registered/modbus/bin/bind");
        ASSERT_TRUE(infra::unchecked::mkdirp(path(modbus + "/" + profile), nullptr, true));
        ASSERT_TRUE(infra::put(path(modbus + "/" + profile + "/family"), family, nullptr));
        verb(modbus + "/" + profile + "/bin/attach");
    }
    // Takes both values as raw text, so a test can store what the chooser itself would not write:
    // a bare name, a trailing newline or an address out of range.
    void stored(const std::string& manual, const std::string& address) {
        auto mode = infra::put("/settings/probe/manual", manual, nullptr);
        ASSERT_TRUE(mode) << mode.error();
        auto unit = infra::put("/settings/probe/manual-address", address, nullptr);
        ASSERT_TRUE(unit) << unit.error();
    }
    // The chooser its maker builds, not yet shown anywhere.
    QWidget* chooser() {
        // The counter gives each chooser its own directory, chooser-1, chooser-2 and so on, so
        // findPanel below cannot return one made earlier in the test.
        const path at("/mnt/mem/chooser-" + std::to_string(++made_));
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the explicit
        // checks below return null instead, and callers assert on that.
        EXPECT_TRUE(infra::unchecked::mkdirp(at, nullptr, true));
        auto dir = infra::resolve(at);
        EXPECT_TRUE(dir);
        if (!dir) return nullptr;
        auto made = ui::makeConnectionChoice(*dir, at, owner, {});
        EXPECT_TRUE(made) << made.error();
        if (!made) return nullptr;
        // Keeps what the maker returned until the fixture ends; the widget pointer handed back
        // owns nothing.
        held.push_back(*made);
        zaqgui::NodePanel* panel = zaqgui::findPanel(at);
        return panel ? panel->widget() : nullptr;
    }
    // A chooser made anew in a dialog of its own, shown as the connect window shows it; null
    // when there is none.
    QWidget* shownIn(QDialog& dialog) {
        QWidget* face = chooser();
        if (!face) return nullptr;
        (new QVBoxLayout(&dialog))->addWidget(face);
        dialog.show();
        // Lets the events of the showing run before the test acts on the dialog, as they would
        // between a person's opening it and pressing a button.
        QApplication::processEvents();
        return face;
    }
    // Looks a child up by object name and widget type. A mismatch in either gives null, and
    // callers use the result at once, so renaming a part in the chooser means changing it here
    // too.
    template <class W>
    static W* part(QWidget* chooser, const char* name) {
        return chooser->findChild<W*>(name);
    }
    static QString note(QWidget* chooser) { return part<QLabel>(chooser, "connection-note")->text(); }

    // Members are destroyed in reverse order: the held choosers go first, then the owner, and the
    // root last, so the tree outlives what was built on it.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"chooser-test"};
    std::vector<std::shared_ptr<void>> held;
    int made_ = 0;
};

TEST_F(Chooser, OnlyWholeProfilesOfProtocolsThatBindAreOffered) {
    bindable("dvr-36", "tavrin");
    bindable("unit", "drives");
    // Has attach but no family; the next profile has a family but no attach. Each lacks one part,
    // so either check being dropped would show up in the list.
    ASSERT_TRUE(infra::unchecked::mkdirp(path(modbus + "/no-family/bin"), nullptr, true));
    verb(modbus + "/no-family/bin/attach");
    ASSERT_TRUE(infra::unchecked::mkdirp(path(modbus + "/no-attach"), nullptr, true));
    ASSERT_TRUE(infra::put(path(modbus + "/no-attach/family"), "tavrin", nullptr));
    // A protocol that cannot bind offers nothing, however whole its profiles.
    ASSERT_TRUE(infra::unchecked::mkdirp("/protocols/registered/jqq/profiles/k512", nullptr, true));
    ASSERT_TRUE(infra::put("/protocols/registered/jqq/profiles/k512/family", "tavrin", nullptr));
    verb("/protocols/registered/jqq/profiles/k512/bin/attach");

    std::vector<std::string> found;
    for (const path& p : ui::list_bindable_protocols()) found.push_back(p.str());
    // Compares order as well as content. Later tests lean on it: dvr-36 is the chooser's first
    // entry and unit, at index 1, its second.
    EXPECT_EQ(found, (std::vector<std::string>{modbus + "/dvr-36", modbus + "/unit"}));

    struct Label {
        std::string profile;
        const char* shown;
    };
    // A label is the family, the profile's last path part and the protocol, as in "drives: unit
    // via modbus". The last two rows show that labelling does not require a bindable profile, and
    // that a missing family leaves nothing before the colon.
    const Label labels[] = {{modbus + "/unit", "drives: unit via modbus"},
                            {modbus + "/dvr-36", "tavrin: dvr-36 via modbus"},
                            {modbus + "/no-attach", "tavrin: no-attach via modbus"},
                            {modbus + "/no-family", ": no-family via modbus"}};
    for (const Label& l : labels) EXPECT_EQ(ui::choice_label(l.profile).toStdString(), l.shown) << l.profile;
}

TEST_F(Chooser, WhatIsStoredDecidesWhatIsChecked) {
    bindable("dvr-36", "tavrin");
    bindable("unit", "drives");
    struct Case {
        const char* manual;
        const char* address;
        bool bind;
        const char* selected;
        int shown_address;
        std::string note;
    };
    const std::string nothing = "Nothing is named, so every protocol with a probe is asked.";
    // Empty text and "automatic", even with a newline after it, mean asking. A full path or a bare
    // name binds, but the name is case-sensitive: "Unit" matches nothing and is reported as gone.
    // Addresses are held to the spin box's range, so 300 shows as 247 and 0 as 1. Whenever nothing
    // is bound, the list rests on its first entry, dvr-36.
    const Case cases[] = {
        {"", "1", false, "dvr-36", 1, nothing},
        {"automatic\n", "5", false, "dvr-36", 5, nothing},
        {"/protocols/registered/modbus/profiles/unit", "5", true, "unit", 5, "drives: unit via modbus"},
        {"unit", "7", true, "unit", 7, "drives: unit via modbus"},
        {"Unit", "7", false, "dvr-36", 7, "Unit: no longer registered — pick one, or ask every protocol"},
        {"/protocols/registered/modbus/profiles/gone", "300", false, "dvr-36", 247,
         "/protocols/registered/modbus/profiles/gone: no longer registered — pick one, or ask every protocol"},
        {"automatic", "0", false, "dvr-36", 1, nothing},
    };
    for (const Case& c : cases) {
        stored(c.manual, c.address);
        QWidget* face = chooser();
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(part<QRadioButton>(face, "connection-bind")->isChecked(), c.bind) << c.manual;
        EXPECT_EQ(part<QRadioButton>(face, "connection-ask")->isChecked(), !c.bind) << c.manual;
        EXPECT_EQ(part<QComboBox>(face, "connection-instrument")->currentText().toStdString(), c.selected) << c.manual;
        // The list and the address are disabled while asking, yet still show their values, which
        // the neighbouring checks read.
        EXPECT_EQ(part<QComboBox>(face, "connection-instrument")->isEnabled(), c.bind) << c.manual;
        EXPECT_EQ(part<QSpinBox>(face, "connection-address")->isEnabled(), c.bind) << c.manual;
        EXPECT_EQ(part<QSpinBox>(face, "connection-address")->value(), c.shown_address) << c.manual;
        EXPECT_EQ(note(face).toStdString(), c.note) << c.manual;
    }
}

TEST_F(Chooser, SwitchingToBindEnablesTheChoiceAndSwitchingBackSaysNothingIsNamed) {
    bindable("dvr-36", "tavrin");
    stored("automatic", "1");
    QWidget* face = chooser();
    ASSERT_NE(face, nullptr);
    // Only one profile is offered here, so the list already rests on dvr-36 and the note can name
    // it without a selection being made.
    part<QRadioButton>(face, "connection-bind")->setChecked(true);
    EXPECT_TRUE(part<QComboBox>(face, "connection-instrument")->isEnabled());
    EXPECT_TRUE(part<QSpinBox>(face, "connection-address")->isEnabled());
    EXPECT_EQ(note(face), "tavrin: dvr-36 via modbus");
    part<QRadioButton>(face, "connection-ask")->setChecked(true);
    EXPECT_EQ(note(face), "Nothing is named, so every protocol with a probe is asked.");
    auto* spin = part<QSpinBox>(face, "connection-address");
    // These limits are what turn a stored 0 into 1 and a stored 300 into 247 in the table test.
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 247);
}

TEST_F(Chooser, WithNothingToBindOnlyAskingCanBeChosen) {
    // The stored profile is never created, so the list is empty and the choice falls back to
    // asking despite a full path being stored.
    stored("/protocols/registered/modbus/profiles/dvr-36", "4");
    QWidget* face = chooser();
    ASSERT_NE(face, nullptr);
    auto* bind = part<QRadioButton>(face, "connection-bind");
    EXPECT_FALSE(bind->isEnabled());
    EXPECT_EQ(bind->toolTip(), "no family in this build declares an instrument that has to be named");
    EXPECT_TRUE(part<QRadioButton>(face, "connection-ask")->isChecked());
}

TEST_F(Chooser, AcceptingTheDialogWritesOnceAddressFirstAndCancellingWritesNothing) {
    bindable("dvr-36", "tavrin");
    bindable("unit", "drives");
    stored("automatic", "1");
    std::vector<std::string> writes;
    // The handler reports through outcome rather than a return value. It records the call and then
    // really writes, so the tree can be checked afterwards and the next chooser starts from the
    // new values.
    const Writer writer([&](const path& address, const std::string& value, infra::Result<void>& outcome) {
        writes.push_back(address.str() + "=" + value);
        outcome = infra::unchecked::write(address, value);
    });

    // Shown in a plain window first: nothing hooked, nothing written.
    QWidget* face = chooser();
    ASSERT_NE(face, nullptr);
    // Without a parent the face is a window of its own, so there is no dialog whose acceptance it
    // could follow.
    face->show();
    QApplication::processEvents();
    face->hide();
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(face);
    // A widget hidden explicitly stays hidden when its parent is shown, so the face has to be
    // shown again itself.
    face->show();
    dialog.show();
    QApplication::processEvents();
    dialog.hide();
    dialog.show();  // a second showing hooks nothing more
    QApplication::processEvents();
    part<QRadioButton>(face, "connection-bind")->setChecked(true);
    // Index 1 is unit, following the order dvr-36, unit.
    part<QComboBox>(face, "connection-instrument")->setCurrentIndex(1);
    part<QSpinBox>(face, "connection-address")->setValue(17);
    dialog.accept();
    // Checked straight after accept with no events processed, so the writes must happen during the
    // call. Two entries in all, although the dialog was shown twice.
    EXPECT_EQ(writes, (std::vector<std::string>{"/settings/probe/manual-address=17",
                                                "/settings/probe/manual=" + modbus + "/unit"}));
    EXPECT_EQ(infra::unchecked::text_line_or("/settings/probe/manual", ""), modbus + "/unit");

    // Asking: only the mode is written, the address stays.
    writes.clear();
    QDialog second;
    // This chooser is new and reads what the first dialog wrote, so it opens bound to unit at 17
    // and picking "ask" is a real change.
    QWidget* again = shownIn(second);
    ASSERT_NE(again, nullptr);
    part<QRadioButton>(again, "connection-ask")->setChecked(true);
    second.accept();
    EXPECT_EQ(writes, (std::vector<std::string>{"/settings/probe/manual=automatic"}));
    EXPECT_EQ(infra::unchecked::text_line_or("/settings/probe/manual-address", ""), "17");

    writes.clear();
    QDialog third;
    QWidget* cancelled = shownIn(third);
    ASSERT_NE(cancelled, nullptr);
    // The mode is changed before rejecting, so there is a pending choice that must be dropped.
    part<QRadioButton>(cancelled, "connection-bind")->setChecked(true);
    third.reject();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(writes.empty()) << writes.front();
}

TEST_F(Chooser, ARefusedWriteShowsInTheNote) {
    bindable("dvr-36", "tavrin");
    stored("automatic", "1");
    // Reports failure and writes nothing, so the stored mode must still read "automatic" at the
    // end.
    const Writer writer([](const path&, const std::string&, infra::Result<void>& outcome) {
        outcome = infra::fail("you may not write this — it needs root");
    });
    QDialog dialog;
    QWidget* face = shownIn(dialog);
    ASSERT_NE(face, nullptr);
    // Nothing was changed in the dialog, yet accepting still calls the writer: the refusal in the
    // note can come from nowhere else.
    dialog.accept();
    EXPECT_EQ(note(face), "you may not write this — it needs root");
    EXPECT_EQ(infra::unchecked::text_line_or("/settings/probe/manual", ""), "automatic");
}

TEST_F(Chooser, TheKindIsAToolAndTheCatalogEntryOpensTheConnectVerb) {
    const std::vector<infra::KindInfo> kinds = infra::registered_kinds();
    EXPECT_EQ(
        std::count_if(kinds.begin(), kinds.end(), [](const infra::KindInfo& k) { return k.name == "tool/connection"; }),
        1);
    const path kind("/panels/registered/tool/connection");
    EXPECT_EQ(infra::unchecked::stat(kind).caption, "Connection select");
    EXPECT_EQ(infra::unchecked::text_line_or(kind / "for", ""), "tool: 1");
    // The fallback -1 differs from the expected 0, so a missing priority fails instead of passing
    // as the default.
    EXPECT_EQ(infra::unchecked::integer_or(kind / "priority", -1), 0);

    // Called twice to check that publishing again is harmless and leaves the entry whole.
    ui::publish_connection_tool();
    ui::publish_connection_tool();
    const path entry("/families/tavrin/tools/connection");
    EXPECT_TRUE(infra::is_executable(entry / "bin/connect"));
    // Looks for a phrase from the script's own text, which tells the real verb from a stub that is
    // merely executable.
    EXPECT_NE(infra::unchecked::text_or(entry / "bin/connect", "").find("How should a new connection be identified?"),
              std::string::npos)
        << "the verb is the shipped script";
    EXPECT_EQ(infra::unchecked::text_line_or(entry / "opens", ""), "/families/tavrin/tools/connection/bin/connect");
}

}  // namespace
