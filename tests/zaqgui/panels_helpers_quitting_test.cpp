// A panel question with no application to show it, and one asked from a worker while the
// application goes: both answer 1 (not confirmed) and show nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "infra/tree/root.hpp"
#include "zaqgui/panels/frames.hpp"

namespace {

using namespace std::chrono_literals;

int helpers_argc = 1;
char helpers_name[] = "zaqgui_panels_helpers_quitting_test";
char* helpers_argv[] = {helpers_name, nullptr};

TEST(PanelHelpersQuitting, AQuestionWithoutAnApplicationOrAsItGoesIsNotConfirmed) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto root = std::make_unique<infra::Root>();
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(zaqgui::askPanel(nullptr, infra::path("/panels/live/1")), 1);

    auto app = std::make_unique<QApplication>(helpers_argc, helpers_argv);
    auto question = std::make_unique<QLabel>("really?");
    // The GUI thread serves nothing meanwhile: the worker's question stays queued.
    auto answer = std::async(std::launch::async,
                             [&] { return zaqgui::askPanel(question.get(), infra::path("/panels/live/1")); });
    std::this_thread::sleep_for(100ms);
    question.reset();
    app.reset();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the asker was left waiting";
    EXPECT_EQ(answer.get(), 1);
}

}  // namespace
