// The program itself under Xvfb: an MCP agent takes runtime control and the console's
// window greys over and ignores typing until the agent lets control go.

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <string>
#include <thread>

#include "tests/zaqgui/support/xvfb_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// The agent: "acquire" and "release" on its input, each answered with the control state.
const char* const app_xvfb_agent = R"(
for await (const line of createInterface({ input: process.stdin })) {
  const result = await client.callTool({ name: 'zaq_control', arguments: { action: line.trim() } });
  console.log(result.structuredContent?.state ?? 'no state');
}
)";

class PanelsAppXvfb : public tavrin_test::ProgramXvfb {
protected:
    // A digest of the rows below the prompt, where a command's output would go (the prompt's
    // own row has a blinking caret).
    std::string promptRows() {
        const std::string script =
            "import sys, hashlib; from PIL import ImageGrab; "
            "print(hashlib.sha1(ImageGrab.grab(xdisplay=sys.argv[1]).crop((0, 70, 600, 400)).tobytes()).hexdigest())";
        return tavrin_test::run_tool({tavrin_test::system_python3(), "-c", script, server.display()}, ":0").output;
    }
};

TEST_F(PanelsAppXvfb, AnAgentsControlVeilsTheConsoleWindowUntilItIsReleased) {
    std::string error;
    ASSERT_TRUE(prepareProgram("mcp/control = 1\nmcp/transcript/show = 0\n", error)) << error;
    tavrin_test::LineChild app;
    ASSERT_TRUE(startProgram(app, TAVRIN_CONSOLE_EXE, error)) << error;
    // Once painted: the same colour twice in a row, not the black of the bare screen.
    std::string open;
    ASSERT_TRUE(within(10s, [&] {
        // A blank spot of the panel area, which the veil covers (the console below is a third of the window).
        const std::string now = pixel(900, 400);
        const bool settled = now == open && now != "0 0 0\n";
        open = now;
        return settled;
    })) << "the console window was not painted";
    ASSERT_EQ(tavrin_test::channels(open).size(), 3u) << open;

    // The port it chose: the one its process listens on (tests may run side by side).
    std::string port;
    ASSERT_TRUE(within(15s, [&] { return !(port = listeningPort(app.pid())).empty(); }))
        << "the program's MCP server did not listen: " << tavrin_test::file_text(path("app.err"));

    tavrin_test::LineChild agent;
    ASSERT_TRUE(startAgent(agent, "zaqgui-window-test", app_xvfb_agent, port, error)) << error;
    ASSERT_EQ(agent.line(20s), "connected")
        << tavrin_test::file_text(path("agent.err")) << tavrin_test::file_text(path("app.err"));
    ASSERT_EQ(agent.ask("acquire"), "controller");
    ASSERT_TRUE(within(10s, [&] { return pixel(900, 400) != open; }))
        << "the window was not veiled: " << pixel(900, 400) << tavrin_test::file_text(path("app.err"))
        << tavrin_test::file_text(path("agent.err"));
    const auto veiled = tavrin_test::channels(pixel(900, 400));
    const auto clear = tavrin_test::channels(open);
    ASSERT_EQ(veiled.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(veiled[i], clear[i] + (128 - clear[i]) * 48 / 255, 4);

    // What the console shows once the agent's own lines have arrived: the same twice in a row.
    std::string before = promptRows();
    ASSERT_TRUE(within(10s, [&] {
        std::this_thread::sleep_for(300ms);
        const std::string now = promptRows();
        const bool settled = now == before;
        before = now;
        return settled;
    })) << "the veiled console kept changing";
    tool({"xdotool", "mousemove", "400", "300", "click", "1"});
    tool({"xdotool", "type", "--delay", "10", "help"});
    tool({"xdotool", "key", "Return"});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(promptRows(), before) << "typing reached the console under the veil";

    // Release drains on a thread of its own: with nothing running it may be done before the answer.
    const std::string released = agent.ask("release");
    ASSERT_TRUE(released == "draining" || released == "observer") << released;
    ASSERT_TRUE(within(10s, [&] { return pixel(900, 400) == open; })) << "the veil stayed after release";
    tool({"xdotool", "mousemove", "400", "300", "click", "1"});
    tool({"xdotool", "type", "--delay", "10", "help"});
    tool({"xdotool", "key", "Return"});
    EXPECT_TRUE(within(5s, [&] { return promptRows() != before; })) << "typing did not reach the console after release";
}

}  // namespace
