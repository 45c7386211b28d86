// Panels in a real X server: the peer program (a QApplication on xcb with a main window
// and a probe panel kind) under Xvfb, driven over its standard input, its windows clicked
// with xdotool and its pictures judged by python3-pil and pngcheck.

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/zaqgui/support/xvfb_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Splits on any whitespace and drops empty pieces, so an empty answer gives an empty vector.
// Callers check the size before they index into the words.
std::vector<std::string> xvfb_words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Each test starts its own peer and then talks to it in lines: one question, one answer of
// space-separated words.
class PanelsXvfb : public tavrin_test::XvfbTest {
protected:
    PanelsXvfb() : XvfbTest({"xdotool", "pngcheck"}) {}
    // Starts a fresh peer at the given scale factor and remembers where its main window is. It may
    // be called again within one test, as the ratio test does; a false return has already recorded
    // the failure.
    bool startPeer(const std::string& scale) {
        std::string error;
        // The previous peer goes away before the next one starts, so two main windows never share
        // the display.
        peer.reset();
        peer = std::make_unique<tavrin_test::LineChild>();
        if (!peer->start({TAVRIN_PANEL_PEER},
                         {"DISPLAY=" + server.display(), "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=" + scale}, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        // The first question doubles as the readiness check: nothing is clicked before the peer
        // has answered it.
        const std::string main = peer->ask("main");
        if (!main.starts_with("main ")) {
            ADD_FAILURE() << "the peer did not answer: " << main;
            return false;
        }
        auto words = xvfb_words(main);
        // The answer reads "main", window id, x, y. They stay strings because they are only passed
        // on to xdotool.
        mainWindow = words[1];
        mainX = words[2];
        mainY = words[3];
        return true;
    }
    void click(const std::string& x, const std::string& y) {
        // With --sync xdotool waits until the pointer has moved, so the click cannot land at the
        // old position.
        ASSERT_EQ(tool({"xdotool", "mousemove", "--sync", x, y}).status, 0);
        ASSERT_EQ(tool({"xdotool", "click", "1"}).status, 0);
    }
    std::string shotFile(const std::string& name) { return ::testing::TempDir() + "zaqgui-xvfb-" + name + ".png"; }

    std::unique_ptr<tavrin_test::LineChild> peer;
    std::string mainWindow, mainX, mainY;
};

TEST_F(PanelsXvfb, APanelWindowsShotHasItsSizeTimesTheRatioAndItsPixels) {
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("ratio ") + scale);
        ASSERT_TRUE(startPeer(scale));
        auto opened = xvfb_words(peer->ask("open window"));
        ASSERT_EQ(opened.size(), 3u) << "open failed";
        const std::string file = shotFile(std::string("window-") + scale);
        auto shot = xvfb_words(peer->ask("shot " + opened[1] + " " + file));
        ASSERT_EQ(shot.size(), 3u) << "shot failed";
        const int ratio = std::stoi(scale);
        // The peer reports the size in logical units and the file holds device pixels: a window
        // reported as 300 by 200 at ratio 2 must give a picture of 600 by 400.
        EXPECT_EQ(png_size(file),
                  std::to_string(std::stoi(shot[1]) * ratio) + " " + std::to_string(std::stoi(shot[2]) * ratio) + "\n");
        // Scaling the coordinate keeps the same logical point, (2, 2) at ratio 1 and (4, 4) at
        // ratio 2.
        EXPECT_EQ(pixel(2 * ratio, 2 * ratio, file), "250 250 250\n");
        EXPECT_EQ(tool({"pngcheck", "-q", file}).status, 0) << "pngcheck refused " << file;
    }
}

TEST_F(PanelsXvfb, AnExclusiveFrameVeilsTheOthersAndTheirInputDoesNothing) {
    ASSERT_TRUE(startPeer("1"));
    auto window = xvfb_words(peer->ask("open window"));
    ASSERT_EQ(window.size(), 3u);
    auto exclusive = xvfb_words(peer->ask("open exclusive"));
    ASSERT_EQ(exclusive.size(), 3u);

    const std::string veiled = shotFile("veiled");
    ASSERT_EQ(xvfb_words(peer->ask("shot " + window[1] + " " + veiled)).size(), 3u);
    // 250 under rgba(128,128,128,48): about 227.
    auto grey = xvfb_words(pixel(2, 2, veiled));
    ASSERT_EQ(grey.size(), 3u);
    // An alpha of 48 out of 255 weighs about 0.188, so 250 moves 0.188 of the way to 128 and ends
    // near 227. The tolerance of 4 absorbs rounding and still excludes the unveiled 250.
    for (const std::string& channel : grey) EXPECT_NEAR(std::stoi(channel), 227, 4);
    const std::string floor = shotFile("floor");
    ASSERT_EQ(xvfb_words(peer->ask("shot " + exclusive[1] + " " + floor)).size(), 3u);
    EXPECT_EQ(pixel(2, 2, floor), "250 250 250\n");

    click(mainX, mainY);
    auto veiledButton = xvfb_words(peer->ask("button " + window[1]));
    ASSERT_EQ(veiledButton.size(), 3u);
    click(veiledButton[1], veiledButton[2]);
    auto floorButton = xvfb_words(peer->ask("button " + exclusive[1]));
    ASSERT_EQ(floorButton.size(), 3u);
    click(floorButton[1], floorButton[2]);
    // Asked before the zeros below: it shows that clicks do arrive at the peer, so a zero means
    // the input was held back and not lost.
    EXPECT_EQ(peer->ask("presses " + exclusive[1]), "presses 1");  // the floor itself works
    EXPECT_EQ(peer->ask("presses " + window[1]), "presses 0");
    EXPECT_EQ(peer->ask("clicks"), "clicks 0");

    // With the floor gone the main window answers again.
    EXPECT_EQ(peer->ask("close " + exclusive[1]), "closed");
    // The same spot as the first click. The count is 1 and not 2, so the earlier click was dropped
    // rather than kept for later.
    click(mainX, mainY);
    EXPECT_EQ(peer->ask("clicks"), "clicks 1");
}

TEST_F(PanelsXvfb, ActivatingTheHostWindowBringsTheFlooredFrameBack) {
    ASSERT_TRUE(startPeer("1"));
    auto exclusive = xvfb_words(peer->ask("open exclusive"));
    ASSERT_EQ(exclusive.size(), 3u);
    // Which of the two is higher in the stack: xwininfo lists the top first.
    auto frameOnTop = [&] {
        const std::string tree = tool({"xwininfo", "-root", "-children"}).output;
        const auto frame = tree.find("\"panel: probe\"");
        const auto main = tree.find("\"peer main\"");
        // A smaller offset in the listing means higher in the stack. If either title is missing
        // the answer is false.
        return frame != std::string::npos && main != std::string::npos && frame < main;
    };
    // Raising changes only the stacking order, which sets up the state that activation then has to
    // undo.
    ASSERT_EQ(tool({"xdotool", "windowraise", mainWindow}).status, 0);
    bool raised = false;
    // The condition stores each reading in raised, so the stack is looked at at least once and the
    // last result survives the loop.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         !(raised = !frameOnTop()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(raised) << "the main window did not come above the frame";
    // Without a window manager xdotool cannot ask for activation; focusing the window is what
    // activates it then.
    if (tool({"xdotool", "windowactivate", "--sync", mainWindow}).status != 0) {
        ASSERT_EQ(tool({"xdotool", "windowfocus", "--sync", mainWindow}).status, 0);
    }
    bool back = false;
    // The clock starts after the activation, so the time spent raising the window does not shorten
    // this wait.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(back = frameOnTop()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(back) << "the floored frame did not come back to the front";
}

}  // namespace
