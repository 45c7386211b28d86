// The firmware face and the generic frame in a real X server: this program runs itself again
// under Xvfb on the xcb platform, opens both panels about a device whose chosen image is for
// another instrument, checks the firmware panel's own "shot" with pngcheck and judges it by
// size and by the red of the mismatch warning, then takes a picture of the whole screen,
// which the test judges too.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infra/exec/verb_node.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "ui/firmware_face.hpp"
#include "ui/generic_view.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace faces_xvfb_test {

// One binary plays both parent and child, told apart by this environment variable, which names the
// picture file: while it is unset the child's test skips itself, and while it is set the parent's
// does. The child fills a device tree, opens two panels side by side, measures the firmware
// panel's shot, then saves the screen with the places of three widgets as text entries in the PNG.
// The parent cannot ask the child's widgets anything, so it reads those entries back and counts
// red pixels inside two of the rectangles.
constexpr const char* shot_variable = "FACES_XVFB_SHOT";
const QColor warning_red(0xe5, 0x73, 0x73);

// Leaves panel untouched and returns null when the panel cannot be made; null also means the panel
// was not found or holds a widget of another class. It uses EXPECT because gtest's ASSERT macros
// return void and cannot stand in a function with a result.
template <class Face>
Face* open_face(const char* kind, const infra::path& device, infra::path& panel) {
    auto made = zaqgui::createPanel(kind, "", device, zaqgui::How::window, zaqgui::Wiring{});
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    panel = *made;
    zaqgui::NodePanel* found = zaqgui::findPanel(panel);
    return found ? dynamic_cast<Face*>(found->widget()) : nullptr;
}

TEST(FacesXvfb, ChildOpensTheFirmwareFaceAndTheFrame) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from FacesXvfb.TheMismatchWarningIsDrawnRed";
    ASSERT_EQ(QApplication::platformName(), "xcb");
    // A plain TEST has no tree fixture, so the root is made here, before the first node is
    // published or inserted.
    auto root = std::make_unique<infra::Root>();
    infra::publish_kind_roots();
    const infra::path device = "/mnt/mem/live0";
    for (const char* dir : {"firmware", "progress", "bin"})
        ASSERT_TRUE(infra::unchecked::mkdirp(device / dir, nullptr, true));
    // A valid image with a mismatch and force at 0 is the state that shows the warning and keeps
    // the upgrade button off, both checked below before any picture is taken.
    for (auto [name, text] :
         {std::pair{"firmware/file", "/mnt/os/tmp/other.tfw"}, std::pair{"firmware/valid", "1"},
          std::pair{"firmware/said", "k501 v3.1.0, device id 77, 5000 bytes, plain"},
          std::pair{"firmware/mismatch", "the image is for device id 77, this instrument is family 1"},
          std::pair{"firmware/force", "0"}, std::pair{"progress/state", "idle"},
          std::pair{"info", "name: k512 BLDC-FOC\nfirmware: 1.0.0\nserial: FC512001\n"}})
        ASSERT_TRUE(infra::unchecked::mkvalue(device / name, text, nullptr));
    for (const char* verb : {"fw-inspect", "upgrade", "measure"})
        ASSERT_TRUE(infra::unchecked::insert(
            device / "bin" / verb,
            std::make_shared<infra::VerbNode>("— verb", [](auto&, auto&) { return infra::Result<int>(0); }), nullptr));

    infra::path firmwarePanel;
    auto* face = open_face<ui::FirmwareFace>("tool/firmware", device, firmwarePanel);
    ASSERT_NE(face, nullptr);
    infra::path framePanel;
    auto* view = open_face<ui::DeviceView>("device/device", device, framePanel);
    ASSERT_NE(view, nullptr);
    QWidget* faceFrame = face->window();
    // The frames must not overlap, or the screen picture would show one over the other: this one
    // ends at x 40 + 620 = 660, the next starts at 680 and ends at 1240, inside a screen 1280
    // wide.
    faceFrame->setGeometry(40, 40, 620, 420);
    faceFrame->show();
    QWidget* viewFrame = view->window();
    viewFrame->setGeometry(680, 40, 560, 420);
    viewFrame->show();
    ASSERT_EXPOSED(faceFrame);
    ASSERT_EXPOSED(viewFrame);
    QTest::qWait(150);  // the bound pictures' first refreshes
    ASSERT_FALSE(face->warningLabel()->isHidden());
    ASSERT_FALSE(face->upgradeButton()->isEnabled());
    faceFrame->repaint();

    const infra::Result<QImage> taken = tavrin_test::panel_shot(firmwarePanel / "shot", shot);
    ASSERT_TRUE(taken) << taken.error();
    const QImage& picture = *taken;
    // Widget sizes are in logical pixels and the picture's in device pixels, hence the factor.
    EXPECT_EQ(picture.size(), face->size() * face->devicePixelRatio());
    const QRect warning(face->warningLabel()->mapTo(face, QPoint(0, 0)), face->warningLabel()->size());
    EXPECT_GT(tavrin_test::pixels_near(picture.copy(warning), warning_red, 60), 40) << "the warning's text is red";
    const QRect state(face->stateLabel()->mapTo(face, QPoint(0, 0)), face->stateLabel()->size());
    EXPECT_LT(tavrin_test::pixels_near(picture.copy(state), warning_red, 60), 5) << "what the image is, not red";

    QImage screen = QApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_FALSE(screen.isNull());
    // The rectangle was relative to the face; moving it by the face's global origin makes it a
    // place on the screen, which is how the parent cuts it out.
    screen.setText("warning", tavrin_test::text_rect(warning.translated(face->mapToGlobal(QPoint(0, 0)))));
    screen.setText("state", tavrin_test::text_rect(state.translated(face->mapToGlobal(QPoint(0, 0)))));
    QWidget* ribbon = view->ribbon();
    screen.setText("ribbon", tavrin_test::text_rect(QRect(ribbon->mapToGlobal(QPoint(0, 0)), ribbon->size())));
    ASSERT_TRUE(screen.save(shot, "PNG")) << shot.toStdString();
}

TEST(FacesXvfb, TheMismatchWarningIsDrawnRed) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    if (!tavrin_test::have_tool("pngcheck")) FAIL() << "pngcheck is needed (scripts/setup installs it)";
    auto shot = tavrin_test::child_shot(shot_variable, "FacesXvfb.ChildOpensTheFirmwareFaceAndTheFrame");
    ASSERT_TRUE(shot) << shot.error();
    const QImage& picture = *shot;
    ASSERT_EQ(picture.size(), QSize(1280, 800));
    const QRect warning = tavrin_test::rect_text(picture.text("warning"));
    const QRect state = tavrin_test::rect_text(picture.text("state"));
    const QRect ribbon = tavrin_test::rect_text(picture.text("ribbon"));
    // QImage::copy takes a null rectangle to mean the whole image, so a lost entry would have the
    // red counted over the entire screen instead of one label.
    ASSERT_FALSE(warning.isEmpty() || state.isEmpty() || ribbon.isEmpty());
    EXPECT_GT(tavrin_test::pixels_near(picture.copy(warning), warning_red, 60), 40) << "the warning on the screen";
    EXPECT_LT(tavrin_test::pixels_near(picture.copy(state), warning_red, 60), 5);
    EXPECT_GE(ribbon.left(), 680) << "the frame's ribbon is in its own window, right of the face";
}

}  // namespace faces_xvfb_test
