// The program itself under Xvfb with a simulated motor controller on 127.0.0.1: a person
// types at the console, opens an array view of the drive's Hall table and sees its line,
// opens the task panel of the running simulator and cancels it from the panel, then closes
// the panel with the same button. An MCP agent only observes, reading the nodes that say
// what happened.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "tests/zaqgui/support/xvfb_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// The observer: "list <path>" answers the entry names on one line, "read <path>" the text
// with line ends as "\n"; "-" when the call failed.
const char* const array_task_agent = R"(
for await (const line of createInterface({ input: process.stdin })) {
  const [verb, path] = line.trim().split(' ');
  try {
    if (verb === 'list') {
      const r = await client.callTool({ name: 'zaq_list', arguments: { path } });
      console.log(r.isError ? '-' : r.structuredContent.entries.map((e) => e.name).join(' '));
    } else {
      const r = await client.callTool({ name: 'zaq_read', arguments: { path } });
      console.log(r.isError ? '-' : String(r.structuredContent.data).replaceAll('\n', '\\n'));
    }
  } catch (e) { console.log('-'); }
}
)";

// A port nothing listens on now, for the simulator.
int array_task_free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

using tavrin_test::Geometry;

class ArrayTaskAppXvfb : public tavrin_test::ProgramXvfb {
protected:
    // A line typed at the console's prompt, as a person types it: once the window holds the
    // keyboard and the console shows its prompt (it runs no line), to the window. False, with
    // the failure said, when it was not ready or the line never ran.
    [[nodiscard]] bool type(const std::string& line) {
        tool({"xdotool", "mousemove", std::to_string(console.x + 200), std::to_string(console.y + console.height - 30),
              "click", "1"});
        const auto focused = [&] {
            return tool({"xdotool", "getwindowfocus", "getwindowname"}).output.starts_with("tavrin-console");
        };
        if (!within(15s, focused)) {
            ADD_FAILURE() << "the console window did not take the keyboard: " << typed() << errors();
            return false;
        }
        // The console's session, where the agent may read it: its busy flag says the prompt is shown.
        if (session.empty()) {
            std::istringstream names(ask("list /tty"));
            for (std::string name; names >> name && session.empty();)
                if (ask("read /tty/" + name + "/busy") != "-" && ask("read /tty/" + name + "/hist") != "-")
                    session = "/tty/" + name;
        }
        if (!session.empty() &&
            ask_until("read " + session + "/busy", 60s, [](const std::string& a) { return a == "0"; }) != "0") {
            ADD_FAILURE() << "the console did not come back to its prompt before \"" << line << "\": " << typed()
                          << errors();
            return false;
        }
        const std::string before = history();
        tool({"xdotool", "type", "--delay", "5", line});
        tool({"xdotool", "key", "Return"});
        const auto ran = [&] {
            const std::string now = history();
            return now.size() > before.size() && now.find(line, before.size()) != std::string::npos;
        };
        if (within(20s, ran)) return true;
        ADD_FAILURE() << "the typed line \"" << line << "\" did not run: " << typed() << errors();
        return false;
    }
    // The lines the console ran, from its history file (written behind the lines).
    std::string history() { return tavrin_test::file_text(path("config") + "/tavrin-console/history"); }
    // How many pixels of the rectangle lie within 40 of the colour on every channel.
    int pixels_like(const Geometry& g, const QColor& colour) {
        const std::string script =
            "import sys; from PIL import ImageGrab\n"
            "x, y, w, h, r, g, b = map(int, sys.argv[2:9])\n"
            "img = ImageGrab.grab(xdisplay=sys.argv[1]).convert('RGB').crop((x, y, x + w, y + h))\n"
            "print(sum(1 for p in img.getdata() if all(abs(p[i] - (r, g, b)[i]) <= 40 for i in range(3))))\n";
        const auto out = tavrin_test::run_tool({tavrin_test::system_python3(), "-c", script, server.display(),
                                                std::to_string(g.x), std::to_string(g.y), std::to_string(g.width),
                                                std::to_string(g.height), std::to_string(colour.red()),
                                                std::to_string(colour.green()), std::to_string(colour.blue())},
                                               ":0")
                             .output;
        return out.empty() ? -1 : std::atoi(out.c_str());
    }
    std::string ask(const std::string& question) { return agent.ask(question, 15s); }
    // Asks until the answer satisfies the test; the last answer either way.
    template <class F>
    std::string ask_until(const std::string& question, std::chrono::milliseconds bound, F good) {
        std::string answer;
        within(bound, [&] {
            answer = ask(question);
            return good(answer);
        });
        return answer;
    }
    std::string errors() { return tavrin_test::file_text(path("app.err")) + tavrin_test::file_text(path("agent.err")); }
    // Where typed keys went: the lines the console ran (its history), the window that holds
    // the keyboard and where the pointer is.
    std::string typed() {
        const auto focus = tool({"xdotool", "getwindowfocus", "getwindowname"}).output;
        const auto under = tool({"xdotool", "getmouselocation"}).output;
        return "the lines run: [" + history() + "], the keyboard's window: " + focus + ", the pointer: " + under + "; ";
    }

    tavrin_test::LineChild app;
    tavrin_test::LineChild agent;
    Geometry console;
    std::string session;  // the console's, under /tty, once found
};

TEST_F(ArrayTaskAppXvfb, ThePersonSeesTheHallTablePlottedAndCancelsTheSimulatorFromItsTaskPanel) {
#if defined(TAVRIN_CONSOLE_EXE)
    std::string error;
    // The drive's face would open on connect and take the keyboard from the console this test
    // types into; the test is about the array window and the task panel.
    ASSERT_TRUE(prepareProgram("mcp/transcript/show = 0\nwindow/faces/on-connect = 0\n", error)) << error;
    ASSERT_TRUE(startProgram(app, TAVRIN_CONSOLE_EXE, error)) << error;
    std::optional<Geometry> main;
    ASSERT_TRUE(within(15s, [&] { return (main = window("^tavrin-console$")).has_value() && main->width > 0; }))
        << "the console window did not appear: " << errors();
    console = *main;

    std::string port;
    ASSERT_TRUE(within(15s, [&] { return !(port = listeningPort(app.pid())).empty(); }))
        << "the program's MCP server did not listen: " << errors();
    ASSERT_TRUE(startAgent(agent, "zaqgui-array-task-test", array_task_agent, port, error)) << error;
    ASSERT_EQ(agent.line(20s), "connected") << errors();

    // The simulator and a link to it, typed at the console.
    const int sim_port = array_task_free_port();
    ASSERT_GT(sim_port, 0);
    ASSERT_TRUE(type("sim start bldc-foc " + std::to_string(sim_port)));
    ASSERT_EQ(
        ask_until("read /sim/live/bldcfoc/runs/main/state", 20s, [](const std::string& a) { return a == "running"; }),
        "running")
        << errors();
    ASSERT_TRUE(type("connect net 127.0.0.1 " + std::to_string(sim_port)));
    const std::string devices = ask_until("list /dev/live", 30s,
                                          [](const std::string& a) { return !a.empty() && a != "-"; });
    ASSERT_FALSE(devices.empty() || devices == "-") << "no device came up: " << typed() << errors();
    const std::string device = "/dev/live/" + devices.substr(0, devices.find(' '));
    const std::string hall = ask_until("read " + device + "/params/HallTable", 20s,
                                       [](const std::string& a) { return !a.empty() && a != "-"; });
    ASSERT_NE(hall.find(' '), std::string::npos) << "the Hall table is an array: " << hall;

    // The array view in a window of its own: the drive's table drawn in the first series' colour.
    ASSERT_TRUE(type("/panels/registered/view/array/bin/create arrayhall " + device + "/params/HallTable --window"));
    std::optional<Geometry> plot;
    ASSERT_TRUE(within(10s, [&] { return (plot = window("^Array")).has_value(); }))
        << "the array window did not open (the live panels: " << ask("list /panels/live") << "): " << typed()
        << errors();
    EXPECT_GE(plot->width, 320);
    EXPECT_GE(plot->height, 200);
    // A dark theme lightens the series colours; either way the line is one of these two.
    const QColor seagreen(0x2e, 0x8b, 0x57);
    int drawn = 0;
    within(10s, [&] {
        drawn = std::max(pixels_like(*plot, seagreen), pixels_like(*plot, seagreen.lighter(150)));
        return drawn >= 150;
    });
    EXPECT_GE(drawn, 150) << "the Hall table's line was not drawn";
    const Geometry below{0, console.y + console.height + 20, 600, 60};
    EXPECT_EQ(pixels_like(below, seagreen) + pixels_like(below, seagreen.lighter(150)), 0) << "drawn outside";
    // Its frame's Close, at the bottom right, ends the panel.
    tool({"xdotool", "mousemove", std::to_string(plot->x + plot->width - 40),
          std::to_string(plot->y + plot->height - 18), "click", "1"});
    ASSERT_TRUE(within(10s, [&] { return ask("list /panels/live").find("arrayhall") == std::string::npos; }))
        << "the array window's Close did not end its panel: " << ask("list /panels/live");

    // The simulator's task, in its own panel: Cancel stops it, then Close ends the panel.
    std::string task;
    for (const std::string& name : [&] {
             std::vector<std::string> names;
             std::istringstream words(ask("list /tasks/live"));
             for (std::string word; words >> word;) names.push_back(word);
             return names;
         }())
        if (ask("read /tasks/live/" + name + "/script").find("/sim/live/bldcfoc") != std::string::npos) task = name;
    ASSERT_FALSE(task.empty()) << "no task runs the simulator: " << ask("list /tasks/live");
    ASSERT_TRUE(type("/panels/registered/view/task/bin/create simtask /tasks/live/" + task + " --window"));
    std::optional<Geometry> panel;
    ASSERT_TRUE(within(10s, [&] { return (panel = window("^task")).has_value(); }))
        << "the task window did not open: " << errors();
    const std::string cancel_x = std::to_string(panel->x + panel->width - 40);
    const std::string cancel_y = std::to_string(panel->y + panel->height - 22);
    tool({"xdotool", "mousemove", cancel_x, cancel_y, "click", "1"});
    // The simulator's script ends its run when interrupted.
    EXPECT_EQ(
        ask_until("read /sim/live/bldcfoc/runs/main/state", 20s, [](const std::string& a) { return a != "running"; }),
        "done")
        << errors();
    EXPECT_TRUE(within(20s, [&] { return ask("list /tasks/live").find(task) == std::string::npos; }))
        << "the task is still live";
    ASSERT_TRUE(window("^task").has_value()) << "Cancel closed the panel";
    tool({"xdotool", "mousemove", cancel_x, cancel_y, "click", "1"});
    EXPECT_TRUE(within(10s, [&] { return !window("^task").has_value(); })) << "Close left the window";
    EXPECT_TRUE(within(10s, [&] { return ask("list /panels/live").find("simtask") == std::string::npos; }))
        << "Close left the panel: " << ask("list /panels/live");
#else
    FAIL() << "built without the program";
#endif
}

}  // namespace
