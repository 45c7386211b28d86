// The device faces on a shipped motor controller simulator driven by the real console: the
// status table follows the drive from idle to running, then turning backwards, and back as
// the simulator turns it; the generic frame and the firmware face open with `panel … --window`, a ribbon button runs
// the drive's verb,
// and containers made by mktfw go through the face — one for another instrument (the
// warning, then the override), one that fits (written, the other windows veiled while it
// runs and freed after), and a file that is no container.
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <random>

#include "infra/host/os_dir.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/console_sim.hpp"
#include "ui/bldc_status_view.hpp"
#include "ui/firmware_face.hpp"
#include "ui/generic_view.hpp"
#include "ui/status_rows.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

using namespace std::chrono_literals;

// The live panel of this kind about the device, or null.
template <class Face>
Face* faces_open(const infra::path& device) {
    for (const std::string& id : infra::unchecked::list_names("/panels/live")) {
        const infra::path at = infra::path("/panels/live") / id;
        zaqgui::NodePanel* panel = zaqgui::findPanel(at);
        if (!panel || panel->about() != device) continue;
        if (auto* face = dynamic_cast<Face*>(panel->widget())) return face;
    }
    return nullptr;
}

QPushButton* faces_button(QWidget* within, const QString& text) {
    if (!within) return nullptr;
    for (QPushButton* button : within->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

class DeviceFacesSimulator : public console_sim::ConsoleSimulator {
protected:
    DeviceFacesSimulator() : ConsoleSimulator("faces") {}
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::insert(
            "/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write), nullptr));
        ConsoleSimulator::SetUp();
        ASSERT_TRUE(host.isValid());
        std::mt19937 random(5);
        std::string image(1 << 20, '\0');
        for (char& c : image) c = static_cast<char>(random() & 0xff);
        std::ofstream(hostPath("image.bin"), std::ios::binary) << image;
    }
    std::string hostPath(const char* file) const { return host.path().toStdString() + "/" + file; }
    QString node(const char* file) const { return QString::fromStdString("/mnt/os" + hostPath(file)); }

    QTemporaryDir host;
};

TEST_F(DeviceFacesSimulator, TheGenericFrameRunsVerbsAndTheFirmwareFaceWritesAContainer) {
    QPointer<ui::FirmwareFace> face;
    std::unique_ptr<ui::StatusView> table;
    bool sawRunning = false;
    bool sawBackwards = false;
    const std::string own = "/mnt/mem/sim/" + name + "/blocks/";
    // The drive state's line: the first line of the table.
    const auto stateOf = [](const ui::StatusView& view) {
        QTableWidgetItem* item = view.table()->rowCount() > 0 ? view.table()->item(0, 1) : nullptr;
        return item ? item->text().toStdString() : std::string();
    };
    const auto colourOf = [](const ui::StatusView& view) {
        QTableWidgetItem* item = view.table()->rowCount() > 0 ? view.table()->item(0, 1) : nullptr;
        return item ? item->foreground().color() : QColor();
    };
    // The Direction line's value item, or null.
    const auto directionOf = [](const ui::StatusView& view) -> QTableWidgetItem* {
        for (int row = 0; row < view.table()->rowCount(); ++row)
            if (QTableWidgetItem* label = view.table()->item(row, 0); label && label->text() == "Direction")
                return view.table()->item(row, 1);
        return nullptr;
    };
    bool veiled = false;
    int stage = 0;
    std::string failure;
    const auto fw = [&](const char* name) { return infra::unchecked::text_or(device / "firmware" / name, ""); };
    const int status = runSteps(120s, [&] {
        if (stage > 10 && stage < 17 && !face) {
            failure = "the firmware face closed on its own";
            QCoreApplication::quit();
            return;
        }
        switch (stage) {
        case 0:  // the drive started, connected and probed by the console at root
            if (!bringUp("bldc-foc")) return;
            stage = 5;
            return;
        case 5: {  // two containers from one image: one for this instrument's family, one for another
            for (const std::string& id : infra::unchecked::list_names("/dev/live"))
                device = infra::path("/dev/live") / id;
            if (!ready() || !infra::is_executable(device / "bin" / "fw-inspect") || !infra::is_dir(device / "firmware"))
                return;
            if (!table) {
                if (!infra::exists(device / "status" / "focState")) return;
                table = std::make_unique<ui::StatusView>(device);
                table->show();
                stage = 100;
                return;
            }
            const std::string family(infra::line_field(infra::unchecked::read_or_empty(device / "info"), "family"));
            type(QString("/protocols/registered/jqq/bin/mktfw %1 %2 --device %3 --version 2.0.0")
                     .arg(node("image.bin"), node("fits.tfw"), QString::fromStdString(family)));
            ++stage;
            return;
        }
        case 6:  // keys typed while a line runs are lost: the next waits for the prompt
            if (!ready() || !std::ifstream(hostPath("fits.tfw")).good()) return;
            type(QString("/protocols/registered/jqq/bin/mktfw %1 %2 --device 77 --version 3.1.0")
                     .arg(node("image.bin"), node("other.tfw")));
            ++stage;
            return;
        case 7:
            if (!ready() || !std::ifstream(hostPath("other.tfw")).good()) return;
            type(QString::fromStdString("panel device " + device.str() + " --window"));
            ++stage;
            return;
        case 8: {  // the frame's fw-inspect button runs the drive's own verb in the console
            auto* view = faces_open<ui::DeviceView>(device);
            QPushButton* inspect = view ? faces_button(view->ribbon(), "fw-inspect") : nullptr;
            if (!ready() || !inspect) return;
            inspect->click();
            ++stage;
            return;
        }
        case 9:
            if (!ready() || !said("no firmware file named")) return;
            type(QString::fromStdString("panel firmware " + device.str() + " --window"));
            ++stage;
            return;
        case 10:
            face = faces_open<ui::FirmwareFace>(device);
            if (!ready() || !face) return;
            if (face->stateLabel()->text() != "Nothing chosen yet." || face->upgradeButton()->isEnabled()) return;
            face->takeFile(QString::fromStdString(hostPath("other.tfw")));
            ++stage;
            return;
        case 11:  // for another instrument: the warning and the box, no Upgrade until it is ticked
            if (!ready() || fw("mismatch").empty() || face->warningLabel()->isHidden()) return;
            if (face->forceBox()->isHidden() || face->upgradeButton()->isEnabled()) {
                failure = "a mismatching image left Upgrade on or hid the override";
                QCoreApplication::quit();
                return;
            }
            face->forceBox()->click();
            ++stage;
            return;
        case 12:
            if (fw("force") != "1" || !face->upgradeButton()->isEnabled()) return;
            face->forceBox()->click();
            face->takeFile(QString::fromStdString(hostPath("fits.tfw")));
            ++stage;
            return;
        case 13:  // it fits: written, with the other windows veiled while it runs
            if (!ready() || fw("file").find("fits.tfw") == std::string::npos || !fw("mismatch").empty() ||
                !face->upgradeButton()->isEnabled() || !face->warningLabel()->isHidden())
                return;
            face->upgradeButton()->click();
            ++stage;
            return;
        case 14:
            if (face->holdsExclusive())
                veiled = veiled || (zaqgui::Exclusive::active() && !face->closeButton()->isEnabled());
            if (infra::unchecked::text_or(device / "progress" / "state", "") != "done" || !ready()) return;
            ++stage;
            return;
        case 15:
            if (face->holdsExclusive() || zaqgui::Exclusive::active()) return;
            face->takeFile(QString::fromStdString(hostPath("image.bin")));
            ++stage;
            return;
        case 16:  // no container: the reason, marked, and no Upgrade
            if (!ready() || fw("file").find("image.bin") == std::string::npos || fw("valid") != "0") return;
            if (!face->stateLabel()->text().startsWith(QStringLiteral("⚠ ")) || face->upgradeButton()->isEnabled())
                return;
            if (!stopSimulator()) return;
            ++stage;
            return;
        case 17:
            if (!quitOnceStopped()) return;
            ++stage;
            return;
        case 100:  // the status table follows the drive as the simulator turns it
            if (stateOf(*table) != "idle") return;
            driveTo("1200");
            ++stage;
            return;
        case 101:
            if (stateOf(*table) != "running" || colourOf(*table) != ui::colors::ok()) return;
            sawRunning = true;
            // Turned the other way, the shaft runs backwards against the direction set.
            driveTo("-300");
            ++stage;
            return;
        case 102: {
            QTableWidgetItem* direction = directionOf(*table);
            if (!direction || direction->text() != "cw (turning backwards)" ||
                direction->foreground().color() != ui::colors::warning())
                return;
            sawBackwards = true;
            driveTo("0");
            ++stage;
            return;
        }
        case 103:
            if (stateOf(*table) != "idle") return;
            stage = 5;
            return;
        default: return;
        }
    });
    const std::string shown = face ? face->stateLabel()->text().toStdString() : std::string("<no face>");
    table.reset();
    const std::string transcript = finish();
    if (const char* keep = std::getenv("DEVICE_FACES_TRANSCRIPT"))
        std::ofstream(keep) << "stage " << stage << "\n" << failure << "\n" << shown << "\n" << transcript;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(stage, 18) << "stopped at step " << stage << " (the face said: " << shown << "); the console said:\n"
                         << transcript;
    EXPECT_TRUE(veiled) << "the write ran without the other windows veiled";
    EXPECT_TRUE(sawRunning) << "the status table never showed the drive running";
    EXPECT_TRUE(sawBackwards) << "the status table never showed the drive turning backwards";
    // The upgrade is reported from the restarted instrument's own identity.
    EXPECT_NE(transcript.find("firmware 1.0.0 → 2.0.0"), std::string::npos);
}

// The parameter window over the drive, as a person uses it: a number past the field's range is
// refused at the field and nothing goes to the drive; one in range is applied, waiting for the
// drive off the GUI thread, and the simulator holds it.
TEST_F(DeviceFacesSimulator, TheParameterWindowRefusesAtTheFieldAndAppliesWhatTheDriveTakes) {
    const std::string own = "/mnt/mem/sim/" + name + "/blocks/params/ConstrVelocityMax";
    int stage = 0;
    std::string failure;
    zaqgui::StructForm* page = nullptr;
    zaqgui::NumberBox* maximum = nullptr;
    QPushButton* apply = nullptr;
    const auto find_page = [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* tabs = window->isVisible() ? window->findChild<QTabWidget*>("k512-params") : nullptr;
            if (!tabs) continue;
            for (QWidget* child : tabs->widget(0)->findChildren<QWidget*>())
                if (auto* form = dynamic_cast<zaqgui::StructForm*>(child))
                    for (const auto& row : form->rows())
                        if (row.name == "ConstrVelocityMax" && row.number) {
                            page = form;
                            maximum = row.number;
                        }
            for (QPushButton* button : tabs->widget(0)->findChildren<QPushButton*>())
                if (button->text() == "Apply") apply = button;
        }
        return page && maximum && apply;
    };
    const int status = runSteps(90s, [&] {
        switch (stage) {
        case 0:
            if (!bringUp("bldc-foc")) return;
            ++stage;
            return;
        case 1:
            if (!ready() || !infra::exists(device / "params" / "ConstrVelocityMax")) return;
            type(QString::fromStdString("panel bldc-foc-params " + device.str() + " --window"));
            ++stage;
            return;
        case 2:
            if (!find_page() || maximum->value() != 600) return;
            QApplication::setActiveWindow(maximum->window());
            maximum->setFocus();
            ++stage;
            return;
        case 3:
            if (!maximum->hasFocus()) return;
            maximum->selectAll();
            QTest::keyClicks(maximum, "99999");
            QTest::keyClick(maximum, Qt::Key_Return);
            if (page->statusText() != "Maximum: 99999 is out of range — type a number from -2000 to 2000 rad/s" ||
                maximum->value() != 600 || !maximum->property("zaqgui.refused").toBool()) {
                failure = "the number past the range was not refused at the field: " + page->statusText().toStdString();
                QCoreApplication::quit();
                return;
            }
            // Apply sends nothing and says so, rather than that it applied the number thrown away.
            apply->click();
            if (page->statusText() !=
                "Nothing applied — Maximum: 99999 is out of range — type a number from -2000 to 2000 rad/s") {
                failure = "Apply after the refusal said: " + page->statusText().toStdString();
                QCoreApplication::quit();
                return;
            }
            maximum->selectAll();
            QTest::keyClicks(maximum, "700");
            QTest::keyClick(maximum, Qt::Key_Return);
            apply->click();
            ++stage;
            return;
        case 4:
            if (page->statusText() != "Applied.") return;
            if (infra::unchecked::read_or_empty(own).rfind("700", 0) != 0) return;
            if (maximum->property("zaqgui.refused").toBool()) {
                failure = "the field taken still carries its refusal";
                QCoreApplication::quit();
                return;
            }
            if (!stopSimulator()) return;
            ++stage;
            return;
        case 5:
            if (!quitOnceStopped()) return;
            ++stage;
            return;
        default: return;
        }
    });
    const std::string transcript = finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(stage, 6) << "stopped at step " << stage << "; the console said:\n" << transcript;
}

}  // namespace
