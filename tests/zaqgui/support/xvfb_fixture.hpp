#pragma once
// The fixture of the tests that drive a program under a private Xvfb: the server started,
// the tools the test drives it with present (a missing one fails: scripts/setup installs
// them all), a folder of the test's own, and the looks at the screen those tests take.
// ProgramXvfb adds the program itself with its MCP endpoint on, and an agent beside it.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/infra/eventually.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/zaqgui/support/xvfb.hpp"

namespace tavrin_test {

// A file's whole text, or "" where there is none (for a failure's message).
std::string file_text(const std::string& file);
// The numbers of an "r g b" text.
std::vector<int> channels(const std::string& text);
// Every channel of two "r g b" texts within the tolerance.
bool channels_near(const std::string& a, const std::string& b, int tolerance = 3);

// Where a window is on the screen.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class XvfbTest : public ::testing::Test {
protected:
    // `tools`: what the test runs against the display besides python3's PIL.
    explicit XvfbTest(std::vector<std::string> tools = {"xdotool"}) : tools_(std::move(tools)) {}
    void SetUp() override;

    // A file in the test's own folder.
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    // The words run against the test's display, for at most 10 s.
    ToolRun tool(const std::vector<std::string>& words) { return run_tool(words, server.display()); }
    // One pixel of the screen, or of a PNG file when one is named, as "r g b\n".
    std::string pixel(int x, int y, const std::string& png = "");
    // A PNG file's width and height as "w h\n".
    static std::string png_size(const std::string& png);
    // The first visible window whose title matches, and where it is.
    std::optional<Geometry> window(const std::string& title);
    // Asks `done` every `step` until it holds; false once `bound` has passed.
    template <class F>
    static bool within(std::chrono::milliseconds bound, F done,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
        return infra::testing::eventually(done, bound, step);
    }

    XvfbServer server;
    infra::testing::TempDir dir;

private:
    std::vector<std::string> tools_;
};

class ProgramXvfb : public XvfbTest {
protected:
    // The port the program listens on is found with `ss`.
    explicit ProgramXvfb(std::vector<std::string> tools = {"xdotool", "ss"}) : XvfbTest(std::move(tools)) {}

    // The pinned node of the MCP peers, or "" where `npm ci` in tests/mcp has not run.
    static std::string pinned_node();
    // A private token, the program's settings with its MCP endpoint on a port it picks (and
    // the lines given), an empty home; false with the reason in `error`.
    bool prepareProgram(const std::string& settings, std::string& error);
    // The program on the test's display, with nothing but the test's folders in its
    // environment, once its main window shows (within 15 s); its error output goes to app.err.
    bool startProgram(LineChild& app, const std::string& program, std::string& error);
    // The loopback port the process listens on, or "" while it listens on none.
    std::string listeningPort(pid_t pid);
    // An agent of the pinned SDK's client, connected to the program at the port: it prints
    // "connected", then runs `body` (JavaScript with `client` and `createInterface` at hand);
    // its error output goes to agent.err.
    bool startAgent(LineChild& agent, const std::string& name, const std::string& body, const std::string& port,
                    std::string& error);
};

}  // namespace tavrin_test
