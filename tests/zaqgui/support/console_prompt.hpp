#pragma once
// The console's widget and REPL as the window gets them (zaqgui::wantPrompt), for widget
// tests that type at its prompt as a person does. A fixture takes it beside its test base,
// opens it in SetUp and closes it in TearDown: the console goes before the tree does.

#include <QCoreApplication>
#include <QString>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/repl_qt.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_thread.hpp"

namespace tavrin_test {

class ConsolePrompt {
protected:
    // The console module's offer: it registered its maker as it loaded, and naming the maker
    // keeps the module linked.
    void openPrompt() {
        zaqgui::PromptOffer (*volatile maker)(const zaqgui::PromptWanted&) = &console::make_console_prompt;
        ASSERT_NE(maker, nullptr);
        offer = zaqgui::wantPrompt({"tavrin-console", "1.1.7", ""});
        ASSERT_TRUE(offer.console);
        ASSERT_TRUE(offer.run);
        widget = static_cast<console::ConsoleWidget*>(offer.console);
    }
    // The widget, then the REPL the offer holds.
    void closePrompt() {
        delete widget;
        widget = nullptr;
        offer = {};
    }

    void type(const QString& line) {
        QTest::keyClicks(widget, line);
        QTest::keyClick(widget, Qt::Key_Return);
    }
    QString text() const { return widget->transcript()->toPlainText(); }
    bool said(const QString& words) const { return text().contains(words); }
    // Waiting at the first prompt for a line.
    bool ready() const { return widget->inputActive() && widget->prompt() == "> "; }

    // Runs the front end, calling `step` on the GUI thread every `every` until it says done;
    // the loop ends when a step quits it or `bound` passes. What the loop ended with.
    int runUntil(std::chrono::milliseconds bound, const std::function<bool()>& step,
                 std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (step()) timer.stop();
        });
        timer.start(every);
        // A bound for a broken run, gone with it: left pending, it ended a later test's run.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::quit(); });
        limit.start(bound);
        const int status = offer.run(0, nullptr);
        // The console's thread asks the loop to end as it ends itself, after a quit ended the
        // loop first: delivered here, outside any loop, that ask cannot end the next run.
        QCoreApplication::sendPostedEvents();
        // Quitting shut the calls other threads make on the GUI thread, as the application's
        // end does; the next test in this process finds them open, as a new application would.
        zaqgui::installDispatch();
        return status;
    }

    zaqgui::PromptOffer offer;
    console::ConsoleWidget* widget = nullptr;
};

}  // namespace tavrin_test
