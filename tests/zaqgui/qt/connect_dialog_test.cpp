// The connection window offscreen on the landed transports (net, usb, serial, bt, listen)
// and on a bench transport of the test's own for looks no real one has here: what tabs it
// shows and in which order, how found devices are listed, a device's own settings with
// Apply, the probe settings and their summary, the command lines Connect runs, searching,
// and the window settings it keeps.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>

#include <algorithm>
#include <functional>

#include "infra/exec/command_line.hpp"
#include "tests/zaqgui/qt/connect_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/widgets/connect_look.hpp"

namespace connect_test {
namespace {

using zaqgui::ConnectionDialog;

// Needs a header item in each column: Qt returns null for a column that was not given one.
std::vector<std::string> headers(QTableWidget* table) {
    std::vector<std::string> out;
    for (int c = 0; c < table->columnCount(); ++c) out.push_back(table->horizontalHeaderItem(c)->text().toStdString());
    return out;
}

// A cell without an item gives a marker text, which keeps it apart from a cell whose text is
// empty.
std::string cell(QTableWidget* table, int row, int column) {
    QTableWidgetItem* item = table->item(row, column);
    return item ? item->text().toStdString() : "<none>";
}

// A missing name gives names.size(), which makes "less than size" a test for presence. It also
// means that a missing name on the right of an order check would let the check pass, so presence
// is tested first.
std::size_t position(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST_F(ConnectTest, TabsAreTheOfferedTransportsInTheirOrder) {
    // This order equals that of serial, so the checks below place bench-two only against bt and
    // leave the tie with serial alone.
    publish_bench({{"dev.order", "2"}}, false, false, "bench-two");
    // An order that is no number counts as none given: the tab goes behind bt with the unordered
    // ones, not to the front as a 0 would.
    publish_bench({{"dev.order", "not a number"}}, false, false, "bench-malformed");
    publish_bench({{"connect.hidden", "1"}}, false, false, "bench-hidden");
    // The value decides and not the presence of the key: "0" leaves the tab shown.
    publish_bench({{"connect.hidden", "0"}}, false, false, "bench-shown");
    ConnectionDialog dialog(&context, nullptr);
    const auto names = dialog.transportNames();
    for (const char* gone : {"bench-hidden", "listen"})
        EXPECT_EQ(position(names, gone), names.size()) << gone << " has a tab";
    for (const char* shown : {"net", "usb", "serial", "bt", "bench-two", "bench-malformed", "bench-shown"})
        EXPECT_LT(position(names, shown), names.size()) << shown << " has no tab";
    // net 0, usb 1, serial 2 then bench-two 2 as listed, bt 3, the rest at 50.
    EXPECT_LT(position(names, "net"), position(names, "usb"));
    EXPECT_LT(position(names, "usb"), position(names, "serial"));
    EXPECT_LT(position(names, "bt"), position(names, "bench-malformed"));
    EXPECT_LT(position(names, "bench-two"), position(names, "bt"));
    // Tabs and names run in parallel, so a place in transportNames() is also a tab index.
    EXPECT_EQ(dialog.state().tabs->count(), static_cast<int>(names.size()));
    EXPECT_EQ(dialog.state().tabs->tabText(index_of(dialog, "net")), "Network");
    EXPECT_EQ(dialog.state().tabs->tabText(index_of(dialog, "bench-shown")), "Bench");
}

TEST_F(ConnectTest, AnUnavailableOrSlowTransportIsNotSearchedAtOnce) {
    publish_bench({{"dev.available", "0"}}, true, false, "bench-absent");
    publish_bench({{"dev.slow", "1"}}, true, false, "bench-slow");
    publish_bench({}, true, false, "bench");
    ConnectionDialog dialog(&context, nullptr);
    auto* absent = page_of(dialog, "bench-absent");
    auto* slow = page_of(dialog, "bench-slow");
    ASSERT_TRUE(absent && slow);
    ASSERT_NE(absent->absentLabel, nullptr);
    EXPECT_EQ(absent->absentLabel->text(), "This host has no bench-absent.");
    EXPECT_FALSE(absent->searchButton->isEnabled());
    EXPECT_EQ(slow->searchButton->toolTip(), "This one takes a few seconds — a bare `discover` skips it.");
    ASSERT_SOON_EQ(bench->scans.load(), 1, 5000);
    // The wait above ends at the first scan. This pause gives a second, unwanted one time to start
    // and be counted before the count is read again.
    QTest::qWait(100);
    EXPECT_EQ(bench->scans.load(), 1) << "the slow and the absent transport were searched too";
    // The flag is set on both pages although neither was scanned, so it cannot be read as proof
    // that a search ran.
    EXPECT_TRUE(absent->autoSearched && slow->autoSearched);
}

TEST_F(ConnectTest, TheDeviceTableShowsTheLookColumnsThatSomeDeviceFills) {
    // The busy mark has no column of its own and is joined to the mode: an empty mode with busy 1
    // shows "busy", "run" shows "run (busy)", and busy 0 adds nothing. The empty name of e1 shows
    // as "(unnamed)".
    bench->set({{"e1", "BENCH/e1", {{"name", ""}, {"mode", ""}, {"busy", "1"}, {"uid", "U1"}}},
                {"e2", "BENCH/e2", {{"name", "Two"}, {"mode", "run"}, {"busy", "1"}}},
                {"e3", "BENCH/e3", {{"name", "Three"}, {"mode", "idle"}, {"busy", "0"}}}});
    // One column a line, the device's key before the colon and the heading after it. No device
    // here has a port, so the third column is left out of the table.
    publish_bench({{"connect.columns", "name: Name\nmode: Mode\nport: Port"}});
    ConnectionDialog dialog(&context, nullptr);
    auto* page = page_of(dialog, "bench");
    ASSERT_TRUE(page && page->deviceTable);
    ASSERT_SOON_EQ(page->deviceTable->rowCount(), 3, 5000);
    EXPECT_EQ(headers(page->deviceTable), (std::vector<std::string>{"Name", "Mode"}));
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"(unnamed)", "busy"}, {"Two", "run (busy)"}, {"Three", "idle"}};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cell(page->deviceTable, row, 0), rows[static_cast<std::size_t>(row)].first);
        EXPECT_EQ(cell(page->deviceTable, row, 1), rows[static_cast<std::size_t>(row)].second);
    }
    // The tooltip leaves out the empty name and mode but has the uid, which no column shows.
    EXPECT_EQ(page->deviceTable->item(0, 0)->toolTip(), "id e1\nuid U1\nconn BENCH/e1");
    // The ids stand in row order; a picked row is turned into its endpoint by this list, so the
    // table and the list must change together.
    EXPECT_EQ(page->endpoints, (std::vector<std::string>{"e1", "e2", "e3"}));
    // No manual entry: the first row is the choice.
    EXPECT_EQ(dialog.selectedEndpoint(index_of(dialog, "bench")), "e1");
}

TEST_F(ConnectTest, AMergedNameAndALooklessTransportChooseTheirColumns) {
    bench->set({{"a", "BENCH/a", {{"manufacturer", "  Acme   Corp "}, {"product", "Probe\t 9"}, {"serial", "S1"}}},
                {"b", "BENCH/b", {{"serial", "S2"}}}});
    publish_bench({{"connect.columns", "product: Device\nserial: Serial"}, {"connect.merged-name", "1"}});
    bench->set({{"a", "BENCH/a", {{"manufacturer", "  Acme   Corp "}, {"product", "Probe\t 9"}, {"serial", "S1"}}},
                {"b", "BENCH/b", {{"serial", "S2"}}}});
    ConnectionDialog dialog(&context, nullptr);
    auto* page = page_of(dialog, "bench");
    ASSERT_SOON_EQ(page->deviceTable->rowCount(), 2, 5000);
    EXPECT_EQ(headers(page->deviceTable), (std::vector<std::string>{"Device", "Serial"}));
    // With the merged name on, the maker goes before the product, and runs of blanks and tabs
    // shrink to one space: "  Acme   Corp " and "Probe\t 9" become "Acme Corp Probe 9".
    EXPECT_EQ(cell(page->deviceTable, 0, 0), "Acme Corp Probe 9");
    // With neither maker nor product to merge, the cell shows the endpoint's id so that the row
    // can still be told from others.
    EXPECT_EQ(cell(page->deviceTable, 1, 0), "b");
    EXPECT_EQ(cell(page->deviceTable, 1, 1), "S2");
}

// The transport gives every endpoint its id (the entry's name) and conn.
TEST_F(ConnectTest, ADeviceWithOnlyAnIdIsListedUnderDevice) {
    bench->set({{"x", "BENCH/x", {}}});
    publish_bench({});
    ConnectionDialog dialog(&context, nullptr);
    auto* page = page_of(dialog, "bench");
    ASSERT_SOON_EQ(page->deviceTable->rowCount(), 1, 5000);
    // Without declared columns or a name there is still one column, which holds the id, so the
    // device can be seen and picked.
    EXPECT_EQ(headers(page->deviceTable), (std::vector<std::string>{"Device"}));
    EXPECT_EQ(cell(page->deviceTable, 0, 0), "x");
}

TEST_F(ConnectTest, ADevicesSettingsAreRowsInTheirOrderAndApplyWritesTheChangedOnes) {
    bench->set({{"e1", "BENCH/e1", {{"name", "One"}}}, {"e2", "BENCH/e2", {{"name", "Two"}}}});
    // The number near the end of each entry is its place. Speed has 0 and address 2; mask and beta
    // share 1 and are then sorted by name, so beta comes first although mask is listed before it.
    bench->controls["e1"] = {{"address", "3", "Address", "where it answers", "", 2, {}},
                             {"mask", "ff", "", "", "bits", 1, {}},
                             {"beta", "b", "Beta", "", "", 1, {}},
                             {"speed", "9600", "Speed", "", "", 0, {}}};
    publish_bench({{"connect.columns", "name: Name"}}, true, true);
    ConnectionDialog dialog(&context, nullptr);
    const int index = index_of(dialog, "bench");
    auto* page = page_of(dialog, "bench");
    ASSERT_SOON_EQ(page->deviceTable->rowCount(), 2, 5000);
    // Picking the row fills settingRows at once, which is why the size is asserted on the next
    // line without a wait.
    page->deviceTable->selectRow(0);
    ASSERT_EQ(page->settingRows.size(), 4U);
    std::vector<std::string> order;
    for (const auto& row : page->settingRows) order.push_back(row.name);
    EXPECT_EQ(order, (std::vector<std::string>{"speed", "beta", "mask", "address"}));
    auto label = [&](int row) {
        auto* item = page->settingsForm->itemAt(row, QFormLayout::LabelRole);
        auto* text = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        return text ? text->text().toStdString() : std::string("<none>");
    };
    // Mask was given no caption, so its name stands in, followed by its unit in brackets.
    EXPECT_EQ(label(2), "mask [bits]");
    EXPECT_EQ(label(3), "Address");
    EXPECT_EQ(page->settingRows[3].editor->toolTip(), "where it answers");
    ASSERT_TRUE(page->changeButton);
    EXPECT_TRUE(page->changeButton->isEnabled());
    // The settings are loaded but stay hidden until Change is clicked.
    EXPECT_TRUE(page->settingsGroup->isHidden());
    page->changeButton->click();
    EXPECT_FALSE(page->settingsGroup->isHidden());

    // Row 3 is the address after sorting. It is the one field that differs from what was loaded,
    // so a single write is expected, and the note speaks of the move because an address was
    // changed.
    page->settingRows[3].editor->setText("7");
    page->applyButton->click();
    ASSERT_SOON(page->applyNote &&
                    page->applyNote->text() == "Applied. The device moves to its new address — look again for it.",
                5000);
    EXPECT_FALSE(page->settingsGroup->isHidden()) << "the refresh closed the group the user opened";
    {
        // The bench's mutex guards the map of writes. The block of its own gives the lock back
        // before the next step uses the bench again.
        std::lock_guard lock(bench->mutex);
        EXPECT_EQ(bench->written, (std::map<std::string, std::string>{{"e1/address", "7"}}));
    }
    // Nothing changed since: nothing is sent, and nothing is said to have been applied.
    ASSERT_SOON(page->applyButton && page->settingRows.size() == 4U && page->settingRows[3].editor->text() == "7",
                5000);
    page->applyButton->click();
    EXPECT_EQ(page->applyNote->text(), "Nothing to apply: no field was changed.");
    {
        std::lock_guard lock(bench->mutex);
        EXPECT_EQ(bench->written, (std::map<std::string, std::string>{{"e1/address", "7"}}));
    }

    // A refused write stops there and says why; the rows before it stay written.
    page->settingRows[0].editor->setText("19200");
    // The bench refuses this value. It sits between two other edits, so the test sees both sides:
    // speed in row 0 is written and mask in row 2 is not.
    page->settingRows[1].editor->setText("refuse");
    page->settingRows[2].editor->setText("0f");
    page->applyButton->click();
    EXPECT_NE(page->applyNote->text().toStdString().find("the bench refuses that"), std::string::npos)
        << page->applyNote->text().toStdString();
    {
        std::lock_guard lock(bench->mutex);
        EXPECT_EQ(bench->written.count("e1/speed"), 1U);
        EXPECT_EQ(bench->written.count("e1/mask"), 0U) << "a row after the refused one was written";
    }

    // A device without settings hides the group and disables Change….
    page->deviceTable->selectRow(1);
    EXPECT_TRUE(page->settingRows.empty());
    EXPECT_TRUE(page->settingsGroup->isHidden());
    EXPECT_FALSE(page->changeButton->isEnabled());
    (void)index;
}

// One set of probe settings laid over the defaults, and what the dialog must show for it. The
// address is checked twice, as the value of the control and as the baseline later edits are
// compared with.
struct ProbeCase {
    const char* what;
    std::map<std::string, std::string> settings;
    const char* title;
    bool rawChecked;
    bool addressEnabled;
    int address;
};

// The title lists just the differences, joined by commas: address 5 with a sweep from 1 to 20
// names both, and the defaults leave the bare word. Turning the probe off replaces the list with
// "no probe" and disables the address.
TEST_F(ConnectTest, TheExpertTitleSaysWhatDiffersFromAPlainProbe) {
    const std::vector<ProbeCase> cases = {
        {"defaults", {}, "Expert", false, true, 0},
        {"raw", {{"on-connect", "0"}}, "Expert — no probe", true, false, 0},
        {"address and sweep",
         {{"address", "5"}, {"scan", "1"}, {"scan-from", "1"}, {"scan-to", "20"}},
         "Expert — address 5, sweep 1…20",
         false,
         true,
         5},
        {"address past the range", {{"address", "300"}}, "Expert — address 255", false, true, 255},
    };
    for (const ProbeCase& c : cases) {
        // The settings live in the tree and outlast a dialog. Without this reset the "raw" case
        // would leave on-connect at 0 and the cases after it would show "no probe".
        for (const char* key : {"on-connect", "address", "scan", "scan-from", "scan-to", "timeout"}) {
            const infra::Meta meta = infra::unchecked::stat(zaqgui::probeSetting(key));
            auto declared = meta.extra.find("settings.default");
            // Stops the test before a missing default is dereferenced on the next line.
            ASSERT_NE(declared, meta.extra.end()) << key << " is not declared";
            ASSERT_TRUE(infra::unchecked::write(zaqgui::probeSetting(key), declared->second));
        }
        // Written before the dialog is built, because its controls and title are checked straight
        // after construction.
        for (const auto& [key, text] : c.settings)
            ASSERT_TRUE(infra::unchecked::write(zaqgui::probeSetting(key), text));
        ConnectionDialog dialog(&context, nullptr);
        auto& d = dialog.state();
        ASSERT_TRUE(d.expertBox && d.rawCheck && d.addressSpin && d.scanCheck && d.timeoutSpin) << c.what;
        EXPECT_EQ(d.expertBox->title().toStdString(), c.title) << c.what;
        EXPECT_EQ(d.rawCheck->isChecked(), c.rawChecked) << c.what;
        // The unchecked group disables its body as a whole; each control keeps its own state.
        EXPECT_EQ(d.addressSpin->isEnabledTo(d.expertBody), c.addressEnabled) << c.what;
        EXPECT_EQ(d.addressSpin->value(), c.address) << c.what;
        // The baseline is the value the control shows: a stored 300 is cut to 255 and the baseline
        // is 255 too, so the cut alone does not look like an edit by the user.
        EXPECT_EQ(d.probeBaseline["address"], std::to_string(c.address)) << c.what;
    }
}

TEST_F(ConnectTest, TheExpertControlsFollowEachOther) {
    ConnectionDialog dialog(&context, nullptr);
    auto& d = dialog.state();
    ASSERT_TRUE(d.expertBox);
    EXPECT_TRUE(d.expertBody->isHidden());
    // Asks about the control relative to the body. Plain isEnabled() would be false throughout, as
    // the expert box stays unchecked until the end of this test.
    auto on = [&](QWidget* control) { return control->isEnabledTo(d.expertBody); };
    EXPECT_FALSE(on(d.scanFromSpin));
    d.scanCheck->setChecked(true);
    EXPECT_TRUE(on(d.scanFromSpin) && on(d.scanToSpin) && on(d.timeoutSpin));
    // No probe at all overrules the sweep: its range goes off as well, although the sweep stays
    // checked.
    d.rawCheck->setChecked(true);
    EXPECT_FALSE(on(d.addressSpin) || on(d.scanCheck) || on(d.scanFromSpin));
    EXPECT_EQ(d.expertBox->title(), "Expert — no probe");
    d.rawCheck->setChecked(false);
    // The range comes back without another click because the sweep kept its check while the probe
    // was off.
    EXPECT_TRUE(on(d.addressSpin) && on(d.scanCheck) && on(d.scanFromSpin));
    d.addressSpin->setValue(4);
    EXPECT_EQ(d.expertBox->title().toStdString(), "Expert — address 4, sweep 0…31");
    // Address 0 is the default and is left out of the title; the sweep is still named.
    d.addressSpin->setValue(0);
    EXPECT_EQ(d.expertBox->title().toStdString(), "Expert — sweep 0…31");
    d.expertBox->setChecked(true);
    EXPECT_FALSE(d.expertBody->isHidden());
}

TEST_F(ConnectTest, ConnectWritesTheProbeEditsUnlessSomebodyElseChangedThem) {
    ConnectionDialog dialog(&context, nullptr);
    auto& d = dialog.state();
    dialog.selectTransport("net");
    auto* net = page_of(dialog, "net");
    ASSERT_TRUE(net && net->manualFields.count("host") && net->manualFields.count("port"));
    // Key events take the path of real typing, which setText() would not: Qt emits textEdited only
    // for edits by the user.
    QTest::keyClicks(net->manualFields["host"], "127.0.0.1");
    QTest::keyClicks(net->manualFields["port"], "47212");
    EXPECT_EQ(net->manualNote->text(), "");

    d.addressSpin->setValue(5);
    // Three values now differ: the baseline the dialog started from, 5 in the control and 9 in the
    // tree. The tree no longer matches the baseline, so writing 5 would wipe out somebody else's
    // change.
    ASSERT_TRUE(infra::unchecked::write(zaqgui::probeSetting("address"), "9"));
    // The call returns true although the edit is refused, so its result alone does not tell that a
    // connection was started; the status text does.
    EXPECT_TRUE(dialog.connectSelected());
    EXPECT_EQ(d.status->text(), "Probe settings changed elsewhere; reopen the dialog before applying this edit.");
    EXPECT_EQ(infra::unchecked::text_or(zaqgui::probeSetting("address"), ""), "9") << "the refused edit was written";

    // Puts the tree back to the baseline, so that the pending 5 may be written further down.
    ASSERT_TRUE(infra::unchecked::write(zaqgui::probeSetting("address"), "0"));
    d.scanCheck->setChecked(true);
    // A first address of 9 and a last of 3 must be turned down with a message of its own. The
    // range is put back to 0 and 31 afterwards so that it does not stay behind as another edit.
    d.scanFromSpin->setValue(9);
    d.scanToSpin->setValue(3);
    EXPECT_TRUE(dialog.connectSelected());
    EXPECT_EQ(d.status->text(), "The first probe address must not exceed the last.");
    d.scanCheck->setChecked(false);
    d.scanFromSpin->setValue(0);
    d.scanToSpin->setValue(31);

    // This program has no script engine, so the connect task cannot start; the edit is
    // written before it tries, and not again.
    dialog.connectSelected();
    EXPECT_EQ(infra::unchecked::text_or(zaqgui::probeSetting("address"), ""), "5");
    EXPECT_EQ(d.probeBaseline["address"], "5");
    EXPECT_FALSE(d.connectRun);
    // After the write the baseline and the control are both 5, so there is no edit left to apply
    // and the 6 written here must survive the next Connect.
    ASSERT_TRUE(infra::unchecked::write(zaqgui::probeSetting("address"), "6"));
    dialog.connectSelected();
    EXPECT_EQ(infra::unchecked::text_or(zaqgui::probeSetting("address"), ""), "6")
        << "the applied edit was written again";
}

// Two kinds of line come out. A picked device goes to its transport's own open command with its
// id; a typed target goes to /conn/bin/open with the text that the transport's draft builds from
// the fields.
TEST_F(ConnectTest, OpenCommandNamesTheSelectionOrTheTypedTarget) {
    bench->set({{"dev 1", "BENCH/1", {{"name", "One"}}}});
    publish_bench({{"connect.columns", "name: Name"}});
    ConnectionDialog dialog(&context, nullptr);
    auto* bench_page = page_of(dialog, "bench");
    ASSERT_SOON_EQ(bench_page->deviceTable->rowCount(), 1, 5000);

    dialog.selectTransport("bench");
    auto line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    // The id holds a blank and is therefore quoted to stay one word; a plain id such as ttyUSB0
    // further down is left bare.
    EXPECT_EQ(*line, "/transports/bench/bin/open \"dev 1\"");
    bench_page->deviceTable->clearSelection();
    EXPECT_EQ(dialog.openCommand().error(), "pick a device, or look again");

    dialog.selectTransport("net");
    auto* net = page_of(dialog, "net");
    // With the fields still empty the dialog passes on the error of the draft's conn file, so the
    // expected text is read from that same file.
    EXPECT_EQ(dialog.openCommand().error(), infra::unchecked::read(net->draftPath / "conn").error());
    QTest::keyClicks(net->manualFields["host"], "127.0.0.1");
    QTest::keyClicks(net->manualFields["port"], "47212");
    line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    // The expected line is built from the same draft as the real one, so it would match even if
    // the typing had been lost. The next check, for the host itself, closes that gap.
    EXPECT_EQ(*line, "/conn/bin/open " + infra::quote_word(infra::unchecked::read(net->draftPath / "conn").value()));
    EXPECT_NE(line->find("127.0.0.1"), std::string::npos) << *line;

    dialog.selectTransport("serial");
    auto* serial = page_of(dialog, "serial");
    ASSERT_TRUE(serial && serial->portCombo && serial->baudCombo);
    // Lets go of a port the host may really have, so that the typed text decides. Three blanks
    // then count as nothing entered.
    serial->portCombo->setCurrentIndex(-1);
    serial->portCombo->setEditText("   ");
    EXPECT_EQ(dialog.openCommand().error(), "enter a serial port");
    serial->portCombo->setEditText("  /dev/ttyTAVRIN9 ");
    serial->baudCombo->setEditText("115200");
    line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    // The blanks around the port are trimmed before it is written to the draft, so they do not end
    // up in the conn text either.
    EXPECT_EQ(infra::unchecked::text_or(serial->draftPath / "path", ""), "/dev/ttyTAVRIN9");
    EXPECT_EQ(*line, "/conn/bin/open " + infra::quote_word(infra::unchecked::read(serial->draftPath / "conn").value()));

    // A null baud leaves the argument out; given one, it follows the endpoint as a word of its
    // own.
    EXPECT_EQ(zaqgui::transportOpenLine("/transports/bench/bin/open", "ttyUSB0", nullptr),
              "/transports/bench/bin/open ttyUSB0");
    const std::string baud = "115200";
    EXPECT_EQ(zaqgui::transportOpenLine("/transports/serial/bin/open", "tty USB0", &baud),
              "/transports/serial/bin/open \"tty USB0\" 115200");
}

// A host or port typed in after a row was picked is the target Connect opens; a row picked
// again wins again.
TEST_F(ConnectTest, ATypedTargetLetsGoOfThePickedRow) {
    ConnectionDialog dialog(&context, nullptr);
    dialog.selectTransport("net");
    auto* net = page_of(dialog, "net");
    ASSERT_TRUE(net && net->deviceTable && net->manualFields.count("host") && net->manualFields.count("port"));
    // A device the search found, as its row stands in the table.
    net->endpoints = {"found-1"};
    // Row 0 has to match the first entry of endpoints, since the command takes the id from there
    // and not from the cell: the cell reads "Found" and the line ends in found-1.
    net->deviceTable->setRowCount(1);
    net->deviceTable->setItem(0, 0, new QTableWidgetItem("Found"));
    net->deviceTable->selectRow(0);
    auto line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "/transports/net/bin/open found-1");

    QTest::keyClicks(net->manualFields["host"], "127.0.0.1");
    // The row is let go at the host already, before the port makes the target complete.
    EXPECT_TRUE(net->deviceTable->selectedItems().isEmpty());
    QTest::keyClicks(net->manualFields["port"], "47212");
    line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    EXPECT_NE(line->find("127.0.0.1"), std::string::npos) << *line;
    EXPECT_EQ(line->find("found-1"), std::string::npos) << *line;

    // The host and port typed before are still in their fields, so this shows that a picked row
    // goes before a complete typed target.
    net->deviceTable->selectRow(0);
    line = dialog.openCommand();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "/transports/net/bin/open found-1");
}

TEST_F(ConnectTest, ATransportWithoutAWayToSearchSaysSoAndASearchEndsWithItsCount) {
    publish_bench({}, false, false, "bench-blind");
    bench->set({{"a", "BENCH/a", {{"name", "A"}}}, {"b", "BENCH/b", {{"name", "B"}}}});
    publish_bench({{"connect.columns", "name: Name"}});
    ConnectionDialog dialog(&context, nullptr);
    auto& d = dialog.state();
    const int blind = index_of(dialog, "bench-blind");
    // The blind page is brought to the front before its search is started, so the message checked
    // next belongs to the tab in view.
    d.tabs->setCurrentIndex(blind);
    dialog.startDiscovery(blind);
    EXPECT_EQ(d.status->text(), "Nothing can look for bench-blind devices in this build.");

    const int index = index_of(dialog, "bench");
    auto* page = page_of(dialog, "bench");
    ASSERT_SOON(!page->scanning && page->endpoints.size() == 2, 5000);
    // This page's search may have ended while the other tab was in front. Switching to it has to
    // bring up its own result in the shared status line.
    d.tabs->setCurrentIndex(index);
    EXPECT_EQ(d.status->text(), "2 bench device(s) found.");
    EXPECT_EQ(page->searchButton->text(), "Refresh");
    EXPECT_TRUE(page->searchButton->isEnabled());
    bench->set({});
    page->searchButton->click();
    ASSERT_SOON(!page->scanning && page->endpoints.empty(), 5000);
    ASSERT_SOON_EQ(d.status->text(), QString("No bench devices found."), 5000);
    // One search ran by itself when the dialog opened and one came from the click; the attempt on
    // the blind transport adds none.
    EXPECT_EQ(bench->scans.load(), 2);
}

TEST_F(ConnectTest, TheWindowRemembersItsSizeAndTransportAndEachRunHasItsOwnScratch) {
    std::string first_scratch;
    {
        // The inner block ends the first dialog before the second is made. That is when the
        // scratch directory has to be gone, and what the second dialog restores must have been
        // stored by then.
        ConnectionDialog dialog(&context, nullptr);
        dialog.resize(700, 520);
        ASSERT_TRUE(dialog.selectTransport("serial"));
        // An unknown name is refused and must not disturb the choice made before it: the next
        // dialog opens on serial.
        EXPECT_FALSE(dialog.selectTransport("no-such-transport"));
        first_scratch = dialog.state().workDir.str();
        EXPECT_TRUE(infra::exists(first_scratch));
    }
    EXPECT_FALSE(infra::exists(first_scratch)) << "the scratch directory outlived the dialog";
    ConnectionDialog again(&context, nullptr);
    EXPECT_EQ(again.transportNames()[static_cast<std::size_t>(again.state().tabs->currentIndex())], "serial");
    EXPECT_EQ(again.size(), QSize(700, 520));
    EXPECT_NE(again.state().workDir.str(), first_scratch);
}

TEST_F(ConnectTest, ClosingStopsTheSearchAndLaterReactionsChangeNothing) {
    publish_bench({{"connect.columns", "name: Name"}});
    // Held by pointer and kept after reject(), so its state can still be read once the window is
    // closed.
    auto dialog = std::make_unique<ConnectionDialog>(&context, nullptr);
    auto& d = dialog->state();
    d.status->setText("before");
    dialog->reject();
    EXPECT_TRUE(d.closing);
    for (const auto& page : d.pages) EXPECT_FALSE(page.scanning) << page.name;
    // Runs the event loop so that results still on their way are delivered; a reaction that
    // ignored the closing flag would replace the text "before".
    QTest::qWait(100);
    EXPECT_EQ(d.status->text(), "before");
}

}  // namespace
}  // namespace connect_test

namespace connect_test {
namespace {

// A draft the transport cannot make leaves its tab in place, with the reason where the
// fields would be, and the other tabs as they are.
TEST_F(ConnectTest, ATransportWhoseDraftFailsKeepsItsTabWithTheReason) {
    comm::Transport t;
    t.name = "bench-drafted";
    t.draft = [] {
        comm::Draft draft;
        draft.values = {{"host", "h"}};
        draft.build = [](const std::function<std::string(std::string_view)>& field) -> infra::Result<std::string> {
            return "BENCH/" + field("host");
        };
        return draft;
    };
    // Does nothing but succeed; this test does not open a device.
    t.verbs = {{"open", "<endpoint> — open it",
                [](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> { return 0; }}};
    ASSERT_TRUE(comm::publish_transport(std::move(t)));
    // The draft copies the typed fields, which this session may not read.
    infra::Access hidden;
    hidden.set(infra::AccessOp::read, infra::Privilege::root);
    // The field must exist before its access can be set, so the transport is published first. The
    // session drops to an ordinary user after that and before the dialog is built, which makes the
    // copying of the field fail.
    ASSERT_TRUE(infra::unchecked::set_access("/transports/bench-drafted/manual/host", hidden));
    context.privilege->store(infra::Privilege::user);

    ConnectionDialog dialog(&context, nullptr);
    auto* page = page_of(dialog, "bench-drafted");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->manualForm, nullptr);
    // The label is found by its object name, so renaming it in the dialog breaks this lookup. The
    // wording of the reason is left open, as long as there is one.
    auto* why = page->page->findChild<QLabel*>("draft-error");
    ASSERT_NE(why, nullptr);
    EXPECT_FALSE(why->text().isEmpty());
    EXPECT_NE(page_of(dialog, "net"), nullptr);
    EXPECT_NE(page_of(dialog, "net")->manualForm, nullptr) << "another transport's draft was lost";
}

TEST_F(ConnectTest, OpeningTheExpertGroupKeepsTheWindowsHeight) {
    ConnectionDialog dialog(&context, nullptr);
    dialog.resize(620, 700);
    dialog.show();
    ASSERT_EXPOSED(&dialog);
    // Read after the window is exposed, since showing it can still change the size asked for
    // above. Both directions are then compared with this one number, so neither opening nor
    // closing may add height.
    const int before = dialog.height();
    dialog.state().expertBox->setChecked(true);
    EXPECT_FALSE(dialog.state().expertBody->isHidden());
    EXPECT_EQ(dialog.height(), before);
    dialog.state().expertBox->setChecked(false);
    EXPECT_TRUE(dialog.state().expertBody->isHidden());
    EXPECT_EQ(dialog.height(), before);
}

}  // namespace
}  // namespace connect_test

namespace connect_test {
namespace {

TEST_F(ConnectTest, APortListKeepsTheChosenPortAndWhatTheUserTyped) {
    // Three ways to label a port: a name and a path are joined, a name equal to the path is shown
    // once, and a port with neither is shown by its id, p3.
    bench->set({{"p1", "BENCH/p1", {{"path", "/dev/ttyB1"}, {"name", "Bench one"}}},
                {"p2", "BENCH/p2", {{"path", "/dev/ttyB2"}, {"name", "/dev/ttyB2"}}},
                {"p3", "BENCH/p3", {}}});
    publish_bench({{"connect.form", "port"}});
    ConnectionDialog dialog(&context, nullptr);
    const int index = index_of(dialog, "bench");
    auto* page = page_of(dialog, "bench");
    ASSERT_TRUE(page->portCombo);
    // The first scan's ports can show before its end: a click then would go to the running scan.
    ASSERT_SOON(!page->scanning && page->portCombo->count() == 3, 5000);
    std::vector<std::string> labels;
    for (int i = 0; i < page->portCombo->count(); ++i) labels.push_back(page->portCombo->itemText(i).toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"Bench one  —  /dev/ttyB1", "/dev/ttyB2", "p3"}));
    EXPECT_EQ(page->portCombo->itemData(0, Qt::ToolTipRole).toString(), "/dev/ttyB1");

    page->portCombo->setCurrentIndex(1);
    EXPECT_EQ(dialog.selectedEndpoint(index), "p2");
    // The new list drops p1 and p3 and adds p0. Its count differs from the old one, so the wait
    // below cannot end on the list from before.
    bench->set({{"p0", "BENCH/p0", {{"path", "/dev/ttyB0"}}}, {"p2", "BENCH/p2", {{"path", "/dev/ttyB2"}}}});
    page->searchButton->click();
    ASSERT_SOON(!page->scanning && page->portCombo->count() == 2, 5000);
    EXPECT_EQ(dialog.selectedEndpoint(index), "p2") << "the chosen port moved and was lost";

    // Typed text belongs to no listed port, so there is no selected endpoint. The refresh must
    // keep the text and must not fall back to the first port in the list.
    page->portCombo->setCurrentIndex(-1);
    page->portCombo->setEditText("/dev/ttyTYPED");
    EXPECT_EQ(dialog.selectedEndpoint(index), "");
    dialog.refreshPage(index);
    EXPECT_EQ(page->portCombo->currentText(), "/dev/ttyTYPED");
    EXPECT_EQ(dialog.selectedEndpoint(index), "");
}

TEST_F(ConnectTest, ClosingCancelsARunningScanThroughTheTransport) {
    // Set before the dialog exists, because its constructor starts the search. The bench then
    // keeps the scan from ending, so there is still one to cancel when the window closes.
    bench->hold = true;
    publish_bench({{"connect.columns", "name: Name"}});
    auto dialog = std::make_unique<ConnectionDialog>(&context, nullptr);
    auto* page = page_of(*dialog, "bench");
    ASSERT_TRUE(page->scanning);
    EXPECT_EQ(page->searchButton->text(), "Cancel");
    // The button reads Cancel from the start but may become clickable later; by then the page must
    // hold the generation of its scan.
    ASSERT_SOON(page->searchButton->isEnabled(), 5000);
    EXPECT_FALSE(page->scanGeneration.empty());
    dialog->state().status->setText("before");
    dialog->reject();
    // Checked straight after reject() with no wait, so the transport has to be asked before
    // reject() returns.
    EXPECT_TRUE(bench->cancelled.load()) << "the transport's cancel was not asked";
    EXPECT_FALSE(page->scanning);
    QTest::qWait(100);
    EXPECT_EQ(dialog->state().status->text(), "before");
}

}  // namespace
}  // namespace connect_test
