#pragma once
// A real tree with the built-in commands and a console context, under the shared offscreen
// QApplication, and the small waits and lookups the window's widget tests share.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QWidget>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "tests/commands/shell.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "window/settings.hpp"

namespace window_test {

using commands::testing::Ran;

class WindowTree : public commands::testing::Shell {
protected:
    // A command line on a worker, as the console runs it, with the GUI thread serving it.
    Ran from_worker(const std::string& line) {
        auto result = std::async(std::launch::async, [this, line] { return run(line); });
        EXPECT_SOON(result.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 10000)
            << line << ": did not return within 10 s";
        return result.get();
    }
    // Starts the line on a worker and leaves it running; get() it once the GUI answered.
    std::future<Ran> start(const std::string& line) {
        return std::async(std::launch::async, [this, line] { return run(line); });
    }
    Ran finish(std::future<Ran>& running) {
        EXPECT_SOON(running.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 10000)
            << "the command did not return within 10 s";
        return running.get();
    }
    void privilege(const char* word) {
        (void)infra::unchecked::mkdirp("/tty/0/ctrl", nullptr, true);
        (void)infra::put("/tty/0/ctrl/privilege", word, nullptr);
    }
};

// The widgets of a layout in order, stretches as null.
inline std::vector<QWidget*> rows(QLayout* layout) {
    std::vector<QWidget*> out;
    for (int i = 0; i < layout->count(); ++i) out.push_back(layout->itemAt(i)->widget());
    return out;
}

}  // namespace window_test
