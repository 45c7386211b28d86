// The look follows /settings/theme: palettes, the shipped stylesheets (each loads without a
// warning from Qt) and a theme written into /themes by anyone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <mutex>

#include "infra/plugins/startup.hpp"
#include "tests/window/qt/window_fixture.hpp"
#include "tests/window/shipped_themes.hpp"
#include "themes/themes.hpp"
#include "zaqgui/status_colours.hpp"

namespace {

std::mutex warnings_mutex;
std::vector<std::string> warnings;

void keep_warnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    std::lock_guard lock(warnings_mutex);
    warnings.push_back(text.toStdString());
}

bool dark_now() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

QString marks_in(bool dark) {
    return zaqgui::marksStyleSheet(dark ? zaqgui::StatusShade::dark : zaqgui::StatusShade::light);
}

class Themes : public window_test::WindowTree {
protected:
    void TearDown() override { themes::applyTheme("dark"); }
};

TEST_F(Themes, EveryShippedStylesheetLoadsWithoutAWarningOnItsPalette) {
    QWidget sample;
    auto* layout = new QVBoxLayout(&sample);
    for (QWidget* widget : std::initializer_list<QWidget*>{
             new QLabel("label"), new QLineEdit("line"), new QPushButton("push"), new QCheckBox("check"), new QComboBox,
             new QSpinBox, new QSlider(Qt::Horizontal), new QProgressBar, new QTabWidget})
        layout->addWidget(widget);
    for (const window_test::ShippedTheme& c : window_test::shipped_themes) {
        warnings.clear();
        QtMessageHandler previous = qInstallMessageHandler(keep_warnings);
        ASSERT_TRUE(themes::applyTheme(c.name)) << c.name;
        sample.ensurePolished();
        (void)sample.grab();
        qInstallMessageHandler(previous);
        EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings.front());
        EXPECT_EQ(dark_now(), c.dark) << c.name;
        EXPECT_GT(qApp->styleSheet().size(), marks_in(c.dark).size()) << c.name;
        EXPECT_TRUE(qApp->styleSheet().endsWith(marks_in(c.dark))) << c.name << ": the marks in its shade close it";
        EXPECT_EQ(themes::onScreenTheme(), c.name);
    }
    ASSERT_TRUE(themes::applyTheme("dark"));
    EXPECT_EQ(qApp->styleSheet(), marks_in(true)) << "a palette leaves the marks alone in the stylesheet";
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x35, 0x35, 0x35));
    EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text), QColor(0x7f, 0x7f, 0x7f));
    EXPECT_FALSE(themes::applyTheme("nothing-there"));
    EXPECT_EQ(themes::onScreenTheme(), "dark");
}

// The middle of a button's face, away from its text.
QColor face_colour(QWidget& button) {
    const QImage image = button.grab().toImage();
    return image.pixelColor(4, image.height() / 2);
}

int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// In every theme a checked button (a trend's Scroll, Auto Y) looks other than an unchecked
// one; in the dark one a field's placeholder can be read on its dark ground.
TEST_F(Themes, ACheckedButtonShowsInEveryThemeAndADarkPlaceholderReads) {
    for (const char* theme : {"dark", "ubuntu", "aqua", "manjaro-mix", "material-dark", "elegant-dark"}) {
        ASSERT_TRUE(themes::applyTheme(theme)) << theme;
        QPushButton on("Scroll"), off("Scroll");
        for (QPushButton* button : {&on, &off}) {
            button->setCheckable(true);
            button->resize(90, 28);
            button->ensurePolished();
        }
        on.setChecked(true);
        EXPECT_GE(distance(face_colour(on), face_colour(off)), 60)
            << theme << ": checked " << face_colour(on).name().toStdString() << " against "
            << face_colour(off).name().toStdString();
    }
    ASSERT_TRUE(themes::applyTheme("dark"));
    const QPalette palette = QApplication::palette();
    const int ground = palette.color(QPalette::Base).lightness();
    EXPECT_GE(palette.color(QPalette::PlaceholderText).lightness() - ground, 100) << "placeholder on its field";
}

// In the Ubuntu theme a radio button's indicator is round (its corners stay the window's
// colour while its middle is the accent) and a button's menu arrow lies inside the button.
TEST_F(Themes, UbuntuRadiosAreRoundAndAMenuArrowStaysInItsButton) {
    ASSERT_TRUE(themes::applyTheme("ubuntu"));
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    auto* radio = new QRadioButton("radio");
    radio->setChecked(true);
    auto* tools = new QPushButton("Tools");
    tools->setMenu(new QMenu(tools));
    layout->addWidget(radio);
    layout->addWidget(tools);
    holder.ensurePolished();
    holder.adjustSize();
    const QImage image = radio->grab().toImage();
    QStyleOptionButton option;
    option.initFrom(radio);
    const QRect box = radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio);
    ASSERT_TRUE(box.isValid());
    const QColor middle = image.pixelColor(box.center());
    const QColor corner = image.pixelColor(box.topLeft() + QPoint(1, 1));
    EXPECT_GE(distance(middle, corner), 90)
        << "the corner of a round indicator is not its fill: corner " << corner.name().toStdString() << ", middle "
        << middle.name().toStdString();

    // The arrow: ink well darker than the face in the button's right padding, at the height
    // of the text; drawn at the bottom corner it lay across the border instead.
    const QImage drawn = tools->grab().toImage();
    const int face = drawn.pixelColor(4, drawn.height() / 2).lightness();
    int ink = 0;
    for (int x = drawn.width() - 14; x < drawn.width() - 2; ++x)
        for (int y = drawn.height() / 4; y < drawn.height() * 3 / 4; ++y)
            ink += drawn.pixelColor(x, y).lightness() < face - 60;
    EXPECT_GE(ink, 4) << "no arrow beside the text, inside the border";
}

TEST_F(Themes, WritingTheSettingIsAllAScriptNeeds) {
    infra::run_startups(infra::Startup::frontend);
    setting("theme", "light");
    ASSERT_SOON_EQ(themes::onScreenTheme(), std::string("light"), 5000);
    EXPECT_FALSE(dark_now());
    value("/themes/mine", "QWidget { background-color: rgb(12, 12, 12); color: white; }");
    EXPECT_EQ(from_worker("theme mine").status, 0);
    ASSERT_SOON_EQ(themes::onScreenTheme(), std::string("mine"), 5000);
    EXPECT_TRUE(dark_now());
    EXPECT_NE(run("theme").out.find("mine   \u2190 on screen\n"), std::string::npos);
    setting("theme", "dark");
    ASSERT_SOON(qApp->styleSheet() == marks_in(true), 5000);
}

}  // namespace
