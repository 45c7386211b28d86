// The program itself under Xvfb, as a person and an agent use it: the main window opens with
// its toolbar, the console typed into opens a panel as a tab, an agent restyles the window by
// writing a setting, opens panels and pictures, reads what is in front and the window's
// picture, holds control (the banner shows it) and gives it back; a theme switch changes the
// pixels the screen shows and the window's own picture alike; Quit ends the program with 0.
// Lines typed the moment the window shows, while the start-up still registers the profiles
// and simulators, run once it has, with every key typed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/zaqgui/support/xvfb_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavrin_test::channels;
using tavrin_test::channels_near;
using tavrin_test::file_text;

// Lines in: "acquire", "release", "exec <command line>" (answers the job's error or "ok"),
// "read <address>" (answers the value's first line, or for a picture its first bytes in hex
// and its type).
const char* const window_agent = R"(
const call = async (name, args) => (await client.callTool({ name, arguments: args })).structuredContent ?? {};
for await (const line of createInterface({ input: process.stdin })) {
  const [word, ...rest] = line.trim().split(' ');
  const text = rest.join(' ');
  if (word === 'acquire' || word === 'release') {
    console.log((await call('zaq_control', { action: word })).state ?? 'no state');
  } else if (word === 'exec') {
    const started = await call('zaq_execute', { language: 'command', text });
    let status = {};
    for (let i = 0; i < 300 && !status.finished; ++i) {
      status = await call('zaq_job', { id: started.id, action: 'status' });
      if (!status.finished) await new Promise((r) => setTimeout(r, 50));
    }
    console.log(status.finished ? (status.error || 'ok') : 'unfinished');
    await call('zaq_job', { id: started.id, action: 'close' });
  } else if (word === 'read') {
    const result = await client.callTool({ name: 'zaq_read', arguments: { path: text } });
    const read = result.structuredContent ?? {};
    // A picture comes as an image of the result, base64 like any bytes the tool sends.
    const image = (result.content ?? []).find((item) => item.type === 'image');
    if (image || read.encoding === 'base64') {
      const bytes = Buffer.from(image?.data ?? read.data, 'base64');
      console.log('png ' + bytes.subarray(0, 8).toString('hex') + ' ' + (image?.mimeType ?? read.mimeType));
    } else {
      console.log(String(read.data ?? read.error?.code ?? 'nothing').split('\n')[0]);
    }
  }
}
)";

class WindowApp : public tavrin_test::ProgramXvfb {
protected:
    WindowApp() : ProgramXvfb({"xdotool", "pngcheck", "import", "ss"}) {}
    fs::path at(const char* name) const { return dir.path() / name; }
    // Clicks into the console (at the bottom unless told where) and types the line.
    void type(const std::string& line, int x = 400, int y = 680) {
        tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        tool({"xdotool", "type", "--delay", "5", line});
        tool({"xdotool", "key", "Return"});
    }
    // Where the console's dark begins on the screen, found from the window's far side so the
    // dark of a panel beyond the splitter's handle does not count: the last of the run of rows
    // (a console at the bottom) or columns (on the right) nearest that side with a quarter of
    // their pixels dark (a line of text lights many of a row's); -1 when there is no console.
    int console_edge(bool bottom) {
        const std::string script =
            "import sys; from PIL import ImageGrab\n"
            "pixels = ImageGrab.grab(xdisplay=sys.argv[1]).convert('RGB').load()\n"
            "bottom = sys.argv[2] == 'bottom'\n"
            "lines = range(700, 60, -1) if bottom else range(975, 100, -1)\n"
            "def dark(at):\n"
            "    across = [(x, at) for x in range(0, 980, 4)] if bottom else [(at, y) for y in range(80, 690, 4)]\n"
            "    return sum(pixels[p][0] < 35 for p in across) > len(across) // 4\n"
            "marks = [dark(at) for at in lines]\n"
            "start = marks.index(True) if True in marks else len(marks)\n"
            "end = start\n"
            "while end + 1 < len(marks) and marks[end + 1]: end += 1\n"
            "print(lines[end] if start < len(marks) else -1)";
        const std::string out = tavrin_test::run_tool({tavrin_test::system_python3(), "-c", script, server.display(),
                                                       bottom ? "bottom" : "right"},
                                                      ":0")
                                    .output;
        return out.empty() ? -1 : std::stoi(out);
    }
    // Drags the splitter's handle just before the console's edge by the distance (towards the
    // tabs), in small steps as a hand would.
    void drag_handle(bool bottom, int edge, int distance) {
        auto at = [&](int offset) {
            return bottom ? std::vector<std::string>{"400", std::to_string(edge - 2 - offset)}
                          : std::vector<std::string>{std::to_string(edge - 2 - offset), "600"};
        };
        tool({"xdotool", "mousemove", at(0)[0], at(0)[1], "sleep", "0.2", "mousedown", "1"});
        for (int step = 1; step <= 4; ++step)
            tool({"xdotool", "mousemove", at(distance * step / 4)[0], at(distance * step / 4)[1], "sleep", "0.1"});
        tool({"xdotool", "mouseup", "1"});
    }
    // Types the line until what it does shows, three times at most: a person who sees nothing
    // happen on a slow machine types again too.
    template <class F>
    bool type_until(const std::string& line, F done, int x = 400, int y = 680) {
        for (int tries = 0; tries < 3; ++tries) {
            type(line, x, y);
            if (within(5s, done)) return true;
        }
        return false;
    }
    // The window's own picture, copied out by a line typed into the console.
    bool shot(const fs::path& file) {
        fs::remove(file);
        // One whole read: the picture is made afresh for each, so it cannot be copied in pieces.
        return type_until("write(\"/mnt/os" + file.string() + "\", read(\"/plugins/window/shot\"))",
                          [&] { return fs::exists(file) && fs::file_size(file) > 0 && png_size(file) != ""; });
    }
};

TEST_F(WindowApp, APersonAndAnAgentUseTheWindowAndQuitEndsItWithZero) {
    std::string error;
    ASSERT_TRUE(prepareProgram("mcp/control = 1\nmcp/transcript/show = 0\n", error)) << error;
    tavrin_test::LineChild app;
    ASSERT_TRUE(startProgram(app, TAVRIN_CONSOLE_EXE, error)) << error;
    // Painted: the toolbar's row the same colour twice, not the bare screen's black.
    std::string toolbar;
    ASSERT_TRUE(within(10s, [&] {
        const std::string now = pixel(600, 4);
        const bool settled = now == toolbar && now != "0 0 0\n" && !now.empty();
        toolbar = now;
        return settled;
    })) << "the main window was not painted";
    EXPECT_LT(channels(toolbar).at(0), 100) << "the dark palette by default: " << toolbar;

    // The window's own picture is the screen's, pixel for pixel where it was sampled.
    ASSERT_TRUE(shot(at("dark.png"))) << file_text(at("app.err"));
    EXPECT_EQ(tool({"pngcheck", "-q", at("dark.png").string()}).status, 0);
    EXPECT_EQ(png_size(at("dark.png")), "980 720\n");
    ASSERT_EQ(tool({"import", "-window", "root", at("root.png").string()}).status, 0);
    EXPECT_EQ(png_size(at("root.png")), "1280 800\n");
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{600, 4}, {300, 300}, {900, 700}, {20, 705}})
        EXPECT_TRUE(channels_near(pixel(x, y, at("dark.png").string()), pixel(x, y, at("root.png").string())))
            << x << "," << y << ": " << pixel(x, y, at("dark.png").string()) << " vs "
            << pixel(x, y, at("root.png").string());

    // A person types a panel into the console: a tab, and /panels/current says which.
    const std::string empty_tabs = pixel(300, 300);
    ASSERT_TRUE(type_until("panel view/lines /tty/0/out --tab",
                           [&] { return !channels_near(pixel(300, 300), empty_tabs, 10); }))
        << "no tab: " << pixel(300, 300) << " was " << empty_tabs;
    // With a panel open the console keeps its least height below the panels, less than a third,
    // until a click in it takes its share back (the next typed line clicks in it first).
    const int room_edge = console_edge(true);
    ASSERT_GT(room_edge, 560) << "the console did not make room for the panel";
    ASSERT_LT(room_edge, 640) << "the console is not at the bottom";
    ASSERT_TRUE(type_until("cp /panels/current /mnt/os" + at("current").string(),
                           [&] { return file_text(at("current")) == "/panels/live/lines"; }))
        << file_text(at("current")) << file_text(at("app.err"));

    // A click on a toolbar button, then a line typed without a click into the console: the keys
    // are the console's still, and no space of the line presses the button again.
    ASSERT_EQ(tool({"xdotool", "mousemove", "150", "16", "click", "1"}).status, 0);
    tool({"xdotool", "type", "--delay", "5", "cp /panels/current /mnt/os" + at("after-click").string()});
    tool({"xdotool", "key", "Return"});
    EXPECT_TRUE(within(10s, [&] { return file_text(at("after-click")) == "/panels/live/lines"; }))
        << "the line typed after the Disconnect button did not reach the console: " << file_text(at("app.err"));

    // The person makes the console taller: the splitter remembers it for a console at the bottom.
    const int bottom_edge = console_edge(true);
    ASSERT_LT(bottom_edge, 640) << "the console is not at the bottom";
    drag_handle(true, bottom_edge, 150);
    int moved_bottom = -1;
    ASSERT_TRUE(within(10s,
                       [&] {
                           moved_bottom = console_edge(true);
                           return std::abs(moved_bottom - (bottom_edge - 150)) <= 4;
                       }))
        << "the splitter did not move: the console starts at " << moved_bottom << ", was " << bottom_edge;

    // The agent's port: the one the program's process listens on.
    std::string port;
    ASSERT_TRUE(within(15s, [&] { return !(port = listeningPort(app.pid())).empty(); }))
        << "the program's MCP server did not listen: " << file_text(at("app.err"));
    tavrin_test::LineChild agent;
    ASSERT_TRUE(startAgent(agent, "window-agent", window_agent, port, error)) << error;
    ASSERT_EQ(agent.line(20s), "connected") << file_text(at("agent.err"));

    const std::string banner_row = pixel(400, 716);
    ASSERT_EQ(agent.ask("acquire"), "controller") << file_text(at("agent.err"));
    // The banner comes as the last row: amber over the window's grey.
    ASSERT_TRUE(within(10s,
                       [&] {
                           const auto now = channels(pixel(400, 716));
                           return now.size() == 3 && now[0] > now[2] + 10;
                       }))
        << "no banner: " << pixel(400, 716) << " was " << banner_row;

    const std::string right_before = pixel(950, 150);
    EXPECT_EQ(agent.ask("exec write /settings/window/layout console-right", 20s), "ok");
    EXPECT_TRUE(within(10s, [&] { return !channels_near(pixel(950, 150), right_before, 10); }))
        << "the console did not move to the right: " << pixel(950, 150);
    EXPECT_EQ(agent.ask("exec panel view/lines /tty/0/out --tab", 20s), "ok");
    EXPECT_EQ(agent.ask("read /panels/current"), "/panels/live/lines-2");
    EXPECT_EQ(agent.ask("exec view /log/all", 20s), "ok");
    EXPECT_TRUE(within(10s, [&] {
        return tool({"xdotool", "search", "--onlyvisible", "--name", "^/log/all"}).status == 0;
    })) << "the picture's window did not open";
    // No window manager places it: it lies over the main window's panels, so it is taken off
    // the screen before anything measures the console's edge there.
    tool({"xdotool", "search", "--name", "^/log/all", "windowunmap"});
    EXPECT_EQ(agent.ask("read /plugins/window/shot"), "png 89504e470d0a1a0a image/png");
    EXPECT_EQ(agent.ask("exec write /settings/window/layout console-bottom", 20s), "ok");
    // Release drains on a thread of its own: with nothing running it may be done before the answer.
    const std::string released = agent.ask("release");
    ASSERT_TRUE(released == "draining" || released == "observer") << released;
    EXPECT_TRUE(within(10s, [&] { return channels_near(pixel(400, 716), banner_row, 10); }))
        << "the banner stayed: " << pixel(400, 716) << " was " << banner_row;

    // Back at the bottom after the agent's trip to the right: the proportions the person gave it.
    EXPECT_TRUE(within(10s, [&] { return std::abs(console_edge(true) - moved_bottom) <= 4; }))
        << "the console starts at " << console_edge(true) << ", was moved to " << moved_bottom;
    // The person sends it right and widens it there; back at the bottom, the bottom's share again.
    int right_edge = -1;
    ASSERT_TRUE(type_until("write /settings/window/layout console-right",
                           [&] {
                               right_edge = console_edge(false);
                               return right_edge > 800;
                           }))
        << "the console did not go right: " << right_edge;
    drag_handle(false, right_edge, 200);
    int moved_right = -1;
    ASSERT_TRUE(within(10s,
                       [&] {
                           moved_right = console_edge(false);
                           return std::abs(moved_right - (right_edge - 200)) <= 4;
                       }))
        << "the right splitter did not move: " << moved_right << ", was " << right_edge;
    EXPECT_TRUE(type_until(
        "write /settings/window/layout console-bottom",
        [&] { return console_edge(true) > 0 && std::abs(console_edge(true) - moved_bottom) <= 4; }, 960, 400))
        << "the console starts at " << console_edge(true) << ", was moved to " << moved_bottom;

    // A theme switch: the screen's toolbar and the window's picture turn light together.
    ASSERT_TRUE(type_until("theme ubuntu",
                           [&] { return channels(pixel(600, 4)).size() == 3 && channels(pixel(600, 4))[0] > 200; }))
        << "the toolbar did not turn light: " << pixel(600, 4);
    ASSERT_TRUE(shot(at("light.png")));
    EXPECT_EQ(tool({"pngcheck", "-q", at("light.png").string()}).status, 0);
    EXPECT_EQ(png_size(at("light.png")), "980 720\n");
    ASSERT_EQ(tool({"import", "-window", "root", at("root-light.png").string()}).status, 0);
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{600, 4}, {300, 300}})
        EXPECT_TRUE(channels_near(pixel(x, y, at("light.png").string()), pixel(x, y, at("root-light.png").string())))
            << x << "," << y;

    // Quit, from the toolbar's right end.
    ASSERT_EQ(tool({"xdotool", "mousemove", "940", "18", "click", "1"}).status, 0);
    int status = -1;
    ASSERT_TRUE(within(15s, [&] {
        int raw = 0;
        if (::waitpid(app.pid(), &raw, WNOHANG) != app.pid()) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    })) << "Quit did not end the program";
    EXPECT_EQ(status, 0) << file_text(at("app.err"));

    // Qt's settings store as another program reads it: the geometry and both splitters' states.
    const std::string keys =
        "import sys, configparser\n"
        "store = configparser.ConfigParser(interpolation=None)\n"
        "store.read(sys.argv[1])\n"
        "window = store['mainWindow'] if store.has_section('mainWindow') else {}\n"
        "print(*[key for key in ('geometry', 'split-bottom', 'split-right') "
        "if window.get(key, '').startswith('@ByteArray(') and len(window.get(key)) > 20])";
    const fs::path store = at("config") / "TORVELIN" / "tavrin-console.conf";
    EXPECT_EQ(tavrin_test::run_tool({tavrin_test::system_python3(), "-c", keys, store.string()}, ":0").output,
              "geometry split-bottom split-right\n")
        << file_text(store);
}

// The window paints before the start-up's registration scripts run, and takes no key before
// they are done. A registration of the test's own comes first and holds the start-up until
// the test has typed two commands, each of which needs what a shipped registration makes.
TEST_F(WindowApp, LinesTypedAsTheWindowShowsRunOnceTheStartUpHasRegisteredEverything) {
    std::string error;
    ASSERT_TRUE(prepareProgram("", error)) << error;
    const fs::path bin = at("bin");
    fs::create_directories(bin / "imports/namespace/scripts/register");
    const fs::path program = bin / "tavrin-console";
    fs::copy_file(TAVRIN_CONSOLE_EXE, program);
    const fs::path go = at("go");
    std::ofstream(bin / "imports/namespace/scripts/register/0-hold.lua")
        << "put(\"/mnt/os" << at("held").string() << "\", \"1\")\n"
        << "for _ = 1, 400 do\n"
        << "  if exists(\"/mnt/os" << go.string() << "\") then return 0 end\n"
        << "  sleep_until_change(\"/mnt/os" << dir.path().string() << "\", 0.05)\n"
        << "end\n"
        << "error(\"the test never said go\", 0)\n";
    tavrin_test::LineChild app;
    ASSERT_TRUE(startProgram(app, program.string(), error)) << error;
    // The window is on the screen while the start-up is held in its registrations.
    ASSERT_TRUE(within(10s, [&] { return fs::exists(at("held")); })) << file_text(at("app.err"));
    type("cp /sim/registered/jqq-hvac/simulator /mnt/os" + at("simulator").string());
    tool({"xdotool", "type", "--delay", "5",
          "cp /protocols/registered/jqq/profiles/k512/match /mnt/os" + at("profile").string()});
    tool({"xdotool", "key", "Return"});
    EXPECT_FALSE(fs::exists(at("simulator")));
    std::ofstream(go) << "go\n";
    EXPECT_TRUE(within(20s, [&] { return file_text(at("simulator")) == "hvac"; }))
        << "'" << file_text(at("simulator")) << "' " << file_text(at("app.err"));
    EXPECT_TRUE(within(20s, [&] { return file_text(at("profile")).find("512") != std::string::npos; }))
        << "'" << file_text(at("profile")) << "' " << file_text(at("app.err"));
    // The held registration told nothing wrong: the start-up went on to the shipped ones.
    EXPECT_EQ(file_text(at("app.err")).find("the test never said go"), std::string::npos);
}

}  // namespace
