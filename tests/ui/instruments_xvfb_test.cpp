// The motor controller's and the evaporator's faces in a real X server: this program runs
// itself again under Xvfb on the xcb platform, opens both as windows about devices of its
// own, drags the evaporator's body splitter as a person would, and saves the drive panel's
// "shot" and a picture of the screen. The test checks the shot with pngcheck, judges it by
// size and by the red of the latched fault in the status table, and reads the moved split back
// from Qt's settings store with python3's configparser.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "ui/bldc_foc_panel.hpp"
#include "ui/hvac_panels.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace instruments_xvfb_test {

constexpr const char* shot_variable = "INSTRUMENTS_XVFB_SHOT";
constexpr const char* settings_variable = "INSTRUMENTS_XVFB_SETTINGS";
const QColor fault_red(0xe5, 0x73, 0x73);

QWidget* open_face(const char* kind, const infra::path& device, infra::path& panel) {
    auto made = zaqgui::createPanel(kind, "", device, zaqgui::How::window, zaqgui::Wiring{});
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    panel = *made;
    zaqgui::NodePanel* found = zaqgui::findPanel(panel);
    return found ? found->widget() : nullptr;
}

// The Value cell of the status table's line, in the coordinates of within.
QRect value_cell(QTableWidget* table, int row, QWidget* within) {
    QTableWidgetItem* item = table->item(row, 1);
    if (!item) return {};
    const QRect cell = table->visualItemRect(item);
    return QRect(table->viewport()->mapTo(within, cell.topLeft()), cell.size());
}

TEST(InstrumentsXvfb, ChildOpensTheDriveAndTheEvaporator) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from InstrumentsXvfb.TheFaultIsRedAndTheSplitIsKept";
    ASSERT_EQ(QApplication::platformName(), "xcb");
    QCoreApplication::setOrganizationName("TORVELIN");
    QCoreApplication::setApplicationName("tavrin-console");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qEnvironmentVariable(settings_variable));
    auto root = std::make_unique<infra::Root>();
    ui::register_bldc_foc_kinds();
    ui::register_virela_evap_kind();
    infra::publish_kind_roots();
    const infra::path drive = "/mnt/mem/drive";
    ASSERT_TRUE(infra::unchecked::mkdirp(drive / "status", nullptr, true));
    for (auto [name, text] :
         {std::pair{"focState", "fault"}, std::pair{"error", "4"}, std::pair{"focFault", "1"},
          std::pair{"drvFaultRegs", "0"}, std::pair{"focRegType", "velocity"}, std::pair{"velRegMode", "velocity"}})
        ASSERT_TRUE(infra::unchecked::mkvalue(drive / "status" / name, text, nullptr));

    infra::path drivePanel;
    QWidget* face = open_face("device/bldc-foc", drive, drivePanel);
    ASSERT_NE(face, nullptr);
    infra::path evaporatorPanel;
    QWidget* evaporator = open_face("device/virela-evap", "/mnt/mem/evaporator", evaporatorPanel);
    ASSERT_NE(evaporator, nullptr);
    QWidget* driveFrame = face->window();
    driveFrame->setGeometry(20, 20, 1240, 460);
    driveFrame->show();
    QWidget* evaporatorFrame = evaporator->window();
    evaporatorFrame->setGeometry(20, 500, 1240, 280);
    evaporatorFrame->show();
    ASSERT_EXPOSED(driveFrame);
    ASSERT_EXPOSED(evaporatorFrame);
    QTest::qWait(200);  // the status table's first fill

    // A person drags the evaporator's body handle 50 pixels to the right (the
    // tables' and the trends' least widths leave about 80 pixels of play at this width).
    auto* body = evaporator->findChild<QSplitter*>("virela-body");
    ASSERT_NE(body, nullptr);
    const int before = body->sizes().front();
    QSplitterHandle* handle = body->handle(1);
    // The handle follows the pointer, so each step is aimed in the splitter's own coordinates.
    const QPoint grip = handle->mapTo(body, QPoint(handle->width() / 2, handle->height() / 2));
    QTest::mousePress(handle, Qt::LeftButton, {}, handle->mapFrom(body, grip));
    for (int step = 10; step <= 50; step += 10) QTest::mouseMove(handle, handle->mapFrom(body, grip + QPoint(step, 0)));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFrom(body, grip + QPoint(50, 0)));
    ASSERT_GT(body->sizes().front(), before + 30) << "the drag moved the split";
    QSettings().sync();

    auto* table = face->findChild<QTableWidget*>();
    ASSERT_NE(table, nullptr);
    // The state comes first; a latched fault turns its value red.
    const QRect state = value_cell(table, 0, face);
    ASSERT_FALSE(state.isEmpty()) << "the status table has a state line";
    face->repaint();
    const infra::Result<QImage> taken = tavrin_test::panel_shot(drivePanel / "shot", shot);
    ASSERT_TRUE(taken) << taken.error();
    const QImage& picture = *taken;
    EXPECT_EQ(picture.size(), face->size() * face->devicePixelRatio());
    EXPECT_GT(tavrin_test::pixels_near(picture.copy(state), fault_red, 90), 20) << "the fault value is red";

    tavrin_test::save_screen(shot);
}

TEST(InstrumentsXvfb, TheFaultIsRedAndTheSplitIsKept) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    for (const char* tool : {"pngcheck", "python3"})
        if (!tavrin_test::have_tool(tool)) FAIL() << tool << " is needed (scripts/setup installs it)";
    QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    ::setenv(settings_variable, settings.path().toUtf8().constData(), 1);
    auto shot = tavrin_test::child_shot(shot_variable, "InstrumentsXvfb.ChildOpensTheDriveAndTheEvaporator");
    ::unsetenv(settings_variable);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(shot->size(), QSize(1280, 800));
    EXPECT_GT(tavrin_test::pixels_near(shot->copy(0, 0, 1280, 500), fault_red, 90), 20) << "the red on the screen";

    const std::string store = settings.path().toStdString() + "/TORVELIN/tavrin-console.conf";
    const tavrin_test::ToolRun read = tavrin_test::run_tool(
        {tavrin_test::system_python3(), "-c",
         "import configparser, sys\n"
         "c = configparser.ConfigParser(interpolation=None)\n"
         "c.read(sys.argv[1])\n"
         "print(' '.join(k for k in ('body', 'graphs', 'right', 'status') if c.has_option('k510', k)))\n",
         store},
        ":0");
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_NE(read.output.find("body"), std::string::npos) << "the moved split is stored under k510/body:\n"
                                                           << read.output;
}

}  // namespace instruments_xvfb_test
