// The look follows /settings/theme: palettes, the shipped stylesheets (each loads without a
// warning from Qt) and a theme written into /themes by anyone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <mutex>

#include "infra/plugins/startup.hpp"
#include "tests/window/qt/window_fixture.hpp"
#include "themes/themes.hpp"

namespace {

std::mutex warnings_mutex;
std::vector<std::string> warnings;

void keep_warnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    std::lock_guard lock(warnings_mutex);
    warnings.push_back(text.toStdString());
}

bool dark_now() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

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
    struct Case {
        const char* name;
        bool dark;
    };
    for (const Case& c : std::vector<Case>{{"elegant-dark", true},
                                           {"material-dark", true},
                                           {"manjaro-mix", true},
                                           {"ubuntu", false},
                                           {"aqua", false}}) {
        warnings.clear();
        QtMessageHandler previous = qInstallMessageHandler(keep_warnings);
        ASSERT_TRUE(themes::applyTheme(c.name)) << c.name;
        sample.ensurePolished();
        (void)sample.grab();
        qInstallMessageHandler(previous);
        EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings.front());
        EXPECT_EQ(dark_now(), c.dark) << c.name;
        EXPECT_FALSE(qApp->styleSheet().isEmpty());
        EXPECT_EQ(themes::onScreenTheme(), c.name);
    }
    ASSERT_TRUE(themes::applyTheme("dark"));
    EXPECT_TRUE(qApp->styleSheet().isEmpty()) << "a palette clears the stylesheet";
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x35, 0x35, 0x35));
    EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text), QColor(0x7f, 0x7f, 0x7f));
    EXPECT_FALSE(themes::applyTheme("nothing-there"));
    EXPECT_EQ(themes::onScreenTheme(), "dark");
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
    ASSERT_SOON(qApp->styleSheet().isEmpty(), 5000);
}

}  // namespace
