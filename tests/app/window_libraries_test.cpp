// The terminal console runs without the window's libraries: it maps no Qt Widgets or Gui,
// yet lists every setting, verb, panel kind and plug-in record those libraries come with,
// and the first call that needs a widget loads them and answers as before. This program
// links the window's libraries itself, so what it sees declared is the whole set: a
// declaration left behind in the widget half is missing from the terminal.
#include <QColor>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/plugins.hpp"
#include "tests/app/program.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/xvfb.hpp"
#include "themes/themes.hpp"
#include "tools/module.hpp"
#include "ui/module.hpp"
#include "window/module.hpp"
#include "zaqgui/front.hpp"

namespace {

namespace fs = std::filesystem;
using app::testing::ErrorOutput;
using app::testing::eventually;
using app::testing::Running;
using infra::testing::TempDir;

// Keeps every window library in this program, whose static initialisation declares.
[[maybe_unused]] const int linked = window::module_anchor() + themes::module_anchor() + tools::module_anchor() +
                                    ui::module_anchor() + (zaqgui::hasWindowMaker() ? 1 : 0);

std::string maps_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool maps_widgets(const std::string& maps) {
    return maps.find("libQt6Widgets") != std::string::npos || maps.find("libQt6Gui") != std::string::npos;
}

// The files of `folder` a process maps, each once.
std::vector<std::string> mapped_from(const std::string& maps, const fs::path& folder) {
    std::vector<std::string> files;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find('/');
        if (at == std::string::npos) continue;
        const fs::path file = line.substr(at);
        if (file.parent_path() == folder && std::find(files.begin(), files.end(), file.filename()) == files.end())
            files.push_back(file.filename());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The program loads its libraries joined, from beside itself: a component library loaded
// as well would bring its code and its registries twice.
void expect_joined_libraries(const std::string& maps, std::vector<std::string> beside) {
#ifdef APP_TEST_COMPONENT_LIBRARIES
    EXPECT_EQ(mapped_from(maps, APP_TEST_COMPONENT_LIBRARIES), std::vector<std::string>{}) << maps;
    std::vector<std::string> mapped = mapped_from(maps, fs::path(TAVRIN_CONSOLE_EXE).parent_path());
    std::erase(mapped, "tavrin-console");
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(mapped, beside) << maps;
#else
    (void)maps;
    (void)beside;
#endif
}

// Every address the window's libraries and the rest declare, as this program has them.
std::vector<std::string> declared_addresses() {
    std::vector<std::string> addresses;
    for (const infra::Verb* verb : infra::declared_verbs())
        addresses.push_back("/" + std::string(verb->dir.empty() ? "bin" : verb->dir) + "/" + std::string(verb->name));
    for (const infra::Setting* setting : infra::declared_settings())
        addresses.push_back("/settings/" + std::string(setting->path));
    for (const infra::KindInfo& kind : infra::registered_kinds())
        if (kind.catalog == "/panels") addresses.push_back("/panels/registered/" + kind.name);
    for (const infra::PluginInfo& plugin : infra::registered_plugins()) addresses.push_back("/plugins/" + plugin.name);
    return addresses;
}

TEST(WindowLibraries, TheTerminalListsEverythingDeclaredWithoutMappingQtWidgetsOrGui) {
    const std::vector<std::string> addresses = declared_addresses();
    // The window's own declarations are among them, or this program did not link them.
    for (const char* expected : {"/bin/panel", "/bin/theme", "/bin/connect-ui", "/settings/window/layout",
                                 "/settings/theme", "/panels/registered/view/trend", "/panels/registered/tool/browse",
                                 "/panels/registered/device/device", "/plugins/window", "/plugins/console-qt"})
        ASSERT_NE(std::find(addresses.begin(), addresses.end(), expected), addresses.end()) << expected;

    TempDir config;
    Running program(config.path(), ErrorOutput::merged);
    ASSERT_TRUE(program.started());
    for (const std::string& address : addresses) program.send("meta " + address);
    program.send("meta /runtime/product");
    ASSERT_TRUE(eventually([&] { return program.output().find("\n/runtime/product:\n") != std::string::npos; }))
        << program.output();
    const std::string listed = program.output();
    // A setting above the session's privilege is there but refused, never "no such node".
    std::size_t refused = 0;
    for (std::size_t at = listed.find("you may not read this"); at != std::string::npos;
         at = listed.find("you may not read this", at + 1))
        ++refused;
    std::vector<std::string> unlisted;
    for (const std::string& address : addresses)
        if (listed.find(address + ":\n") == std::string::npos) unlisted.push_back(address);
    EXPECT_EQ(unlisted.size(), refused) << listed;
    for (const std::string& address : unlisted) EXPECT_TRUE(address.starts_with("/settings/")) << address;
    EXPECT_EQ(listed.find("no such"), std::string::npos) << listed;

    const std::string maps = maps_of(program.pid());
    EXPECT_FALSE(maps_widgets(maps)) << maps;
    EXPECT_EQ(maps.find("libtavrin_widgets"), std::string::npos) << maps;
    // Nor libarchive, until a zip is wanted, nor readline, which edits lines on a terminal only.
    EXPECT_EQ(maps.find("libarchive"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libreadline"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libbluetooth"), std::string::npos) << maps;
    expect_joined_libraries(maps, {"libtavrin_program.so"});
    EXPECT_EQ(program.finish(), 0);
}

// Nor is BlueZ's library mapped before something asks for a bluetooth adapter; the
// transport's availability does, and the library comes with the answer.
TEST(WindowLibraries, BluetoothsLibraryComesWithTheFirstQuestionForAnAdapter) {
    TempDir config;
    Running program(config.path(), ErrorOutput::merged);
    ASSERT_TRUE(program.started());
    program.send("cat /runtime/product");
    ASSERT_TRUE(eventually([&] { return program.output().find("tavrin-console") != std::string::npos; }))
        << program.output();
    EXPECT_EQ(maps_of(program.pid()).find("libbluetooth"), std::string::npos);
    program.send("meta /transports/bt");
    ASSERT_TRUE(eventually([&] { return program.output().find("dev.available") != std::string::npos; }))
        << program.output();
    EXPECT_NE(maps_of(program.pid()).find("libbluetooth.so.3"), std::string::npos);
    EXPECT_EQ(program.finish(), 0);
}

TEST(WindowLibraries, TheFirstPanelLoadsThemAndGetsTheWindowsOwnRefusal) {
    TempDir config;
    Running program(config.path(), ErrorOutput::merged);
    ASSERT_TRUE(program.started());
    program.send("view /runtime/product table");
    program.send("meta /runtime/product");
    ASSERT_TRUE(eventually([&] { return program.output().find("/runtime/product:\n") != std::string::npos; }))
        << program.output();
    EXPECT_NE(program.output().find("there is no window to open"), std::string::npos) << program.output();
    const std::string maps = maps_of(program.pid());
    EXPECT_NE(maps.find("libtavrin_widgets"), std::string::npos) << maps;
    EXPECT_TRUE(maps_widgets(maps)) << maps;
    expect_joined_libraries(maps, {"libtavrin_program.so", "libtavrin_widgets.so"});
    EXPECT_EQ(program.finish(), 0);
}

// The window under a real X server: the panel a person opens at the console is made by the
// window's libraries, loaded as the window started, and drawn. The plug-in beside the
// program opens the script editor, saves the screen and says where the editor's text is.
// The window under the plug-in beside the program, which types `line` once the window runs
// (the script editor where empty), saves the screen to `shot` and says what it saw.
app::testing::Outcome run_panel_shot(const fs::path& shot, const fs::path& config, const std::string& line) {
    tavrin_test::XvfbServer server;
    std::string error;
    if (!server.start(error)) return {.status = -1, .out = error + " (scripts/setup installs Xvfb)", .err = ""};
    TempDir exe_dir;
    const fs::path exe = app::testing::copy_program(exe_dir.path());
    fs::create_directories(exe_dir / "plugins");
    fs::copy_file(fs::path(APP_TEST_PLUGIN_DIR) / "panel-shot.so", exe_dir / "plugins" / "panel-shot.so");
    std::vector<std::string> env = {"DISPLAY=" + server.display(), "QT_QPA_PLATFORM=xcb",
                                    "PANEL_SHOT=" + shot.string()};
    // Quoted: the launch is a shell line.
    if (!line.empty()) env.push_back("PANEL_LINE='" + line + "'");
    // A sanitizer build's child reads the same options as the test (suppressions among them).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        // Quoted: the options hold spaces.
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "='" + value + "'");
    return app::testing::run_program(
        app::testing::Launch{.exe = exe, .config = config, .input = std::nullopt, .env = env});
}

TEST(WindowLibraries, APanelOpenedInTheWindowIsDrawn) {
    TempDir config;
    const fs::path shot = config / "screen.png";
    const app::testing::Outcome outcome = run_panel_shot(shot, config.path(), "");
    ASSERT_EQ(outcome.status, 3) << outcome.out << outcome.err;
    // The editor needs no graph: the window came up, and the editor opened, without them.
    EXPECT_NE(outcome.out.find("before the line: graphs library absent, QCustomPlot absent, UI tools absent\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("after the line: graphs library absent"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("opened 0\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("window libraries mapped\n"), std::string::npos) << outcome.out;
    // The window's console edits its lines itself (no readline), and nothing asked for a
    // bluetooth adapter.
    EXPECT_NE(outcome.out.find("readline absent, bluetooth absent\n"), std::string::npos) << outcome.out;
    // Qt's libraries were loaded on a thread of the start's own while the core started: Qt
    // still takes the program's main thread for its own, and says nothing.
    EXPECT_EQ(outcome.err.find("not created in the main() thread"), std::string::npos) << outcome.err;
    ASSERT_NE(outcome.out.find("shot saved\n"), std::string::npos) << outcome.out;

    // The console is a text area too: the editor's is the largest.
    int x = 0, y = 0, width = 0, height = 0;
    for (std::size_t at = outcome.out.find("text "); at != std::string::npos; at = outcome.out.find("text ", at + 1)) {
        int ax = 0, ay = 0, aw = 0, ah = 0;
        ASSERT_EQ(std::sscanf(outcome.out.c_str() + at, "text %d,%d %dx%d", &ax, &ay, &aw, &ah), 4) << outcome.out;
        if (aw * ah > width * height) std::tie(x, y, width, height) = std::tuple(ax, ay, aw, ah);
    }
    ASSERT_GT(width, 200) << outcome.out;
    ASSERT_GT(height, 100) << outcome.out;
    const QImage screen(QString::fromStdString(shot.string()));
    ASSERT_FALSE(screen.isNull());
    EXPECT_EQ(screen.size(), QSize(1280, 800));
    // The script's text, light on the editor's dark ground, fills part of the area.
    const QImage text = screen.copy(x, y, width, height);
    const int light = tavrin_test::pixels_near(text, QColor(0xf0, 0xf0, 0xf0), 90);
    const int dark = tavrin_test::pixels_near(text, QColor(0x1a, 0x1a, 0x1a), 60);
    EXPECT_GT(light, 500) << "the script's characters";
    EXPECT_GT(dark, width * height / 2) << "the editor's ground";
}

// A graph comes with the graphs' library (QCustomPlot, and Qt's UI loader beside it), which
// the window loads when the first graph is wanted, not for its first paint; the trend is drawn.
TEST(WindowLibraries, TheFirstGraphLoadsTheGraphsLibraryAndIsDrawn) {
    TempDir config;
    const fs::path shot = config / "screen.png";
    const app::testing::Outcome outcome = run_panel_shot(shot, config.path(), "view /runtime/started-unix-ms trend");
    ASSERT_EQ(outcome.status, 3) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("before the line: graphs library absent, QCustomPlot absent, UI tools absent\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("opened 0\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("after the line: graphs library mapped, QCustomPlot mapped, UI tools mapped\n"),
              std::string::npos)
        << outcome.out;
    ASSERT_NE(outcome.out.find("shot saved\n"), std::string::npos) << outcome.out;
    const std::size_t at = outcome.out.find("plot ");
    ASSERT_NE(at, std::string::npos) << outcome.out;
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_EQ(std::sscanf(outcome.out.c_str() + at, "plot %d,%d %dx%d", &x, &y, &width, &height), 4) << outcome.out;
    ASSERT_GT(width, 200) << outcome.out;
    ASSERT_GT(height, 100) << outcome.out;
    const QImage screen(QString::fromStdString(shot.string()));
    ASSERT_FALSE(screen.isNull());
    // The plot's ground and, on it, its axes, ticks and labels in another colour.
    const QImage plot = screen.copy(x, y, width, height).convertToFormat(QImage::Format_RGB32);
    const QRgb ground = plot.pixel(width / 2, height / 2);
    int drawn = 0;
    for (int row = 0; row < plot.height(); ++row)
        for (int column = 0; column < plot.width(); ++column) drawn += plot.pixel(column, row) != ground ? 1 : 0;
    EXPECT_GT(drawn, 500) << "the plot's axes and labels";
}

}  // namespace
