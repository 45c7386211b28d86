// Bound widgets against the real console: its widget and REPL install the node writer and
// the command dispatcher, so a commit is written as the console's user would write it, a
// button's line runs in the console's session, and `su` typed at the prompt re-decides
// every binding through /tty/0/ctrl/privilege; a tab widget's pages are switched and read from
// the prompt.
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/repl_qt.hpp"
#include "tests/zaqgui/support/console_prompt.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/front.hpp"

namespace {

class BindConsole : public ::testing::Test, protected tavrin_test::ConsolePrompt {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp("/dev/m/params", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/dev/m/params/speed", "5", nullptr));
        infra::Access service;
        service.write = infra::Privilege::poweruser;
        service.exec = infra::Privilege::poweruser;
        ASSERT_TRUE(infra::unchecked::set_access("/dev/m/params/speed", service));
        ASSERT_TRUE(infra::unchecked::mkdirp("/dev/m/bin", nullptr, true));
        auto go = std::make_shared<infra::VerbNode>(
            "— go", [this](infra::ExecContext& context, const std::vector<std::string>& words) -> infra::Result<int> {
                ran_as = std::string(context.session);
                went = words.size();
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert("/dev/m/bin/go", go, nullptr));
        ASSERT_TRUE(infra::unchecked::set_access("/dev/m/bin/go", service));
        ASSERT_NO_FATAL_FAILURE(openPrompt());
    }
    void TearDown() override { closePrompt(); }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::string ran_as;
    // Set on the console's thread, read on the GUI thread while it runs.
    std::atomic<std::size_t> went = 0;
};

TEST_F(BindConsole, SuAtThePromptReDecidesEveryBindingAndCommitsGoThroughTheConsole) {
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    auto* speed = zaqgui::bind::setNode(new QSpinBox(&panel), "params/speed");
    auto* go = zaqgui::bind::setNode(new QPushButton(&panel), "bin/go");
    layout->addWidget(speed);
    layout->addWidget(go);
    ASSERT_EQ(zaqgui::bind::sweep_over(&panel, "/dev/m"), 2);
    auto* tabs = zaqgui::bind::setNode(new QTabWidget(&panel), "pages");
    for (const char* name : {"one", "two"}) {
        auto* page = new QWidget;
        page->setObjectName(name);
        tabs->addTab(page, QString(name).toUpper());
    }
    infra::Owner owner("console test");
    ASSERT_TRUE(infra::unchecked::mkdirp("/ui", nullptr, true));
    ASSERT_EQ(zaqgui::bind::sweep(tabs, "/ui", owner), 1);

    int stage = 0;
    // What the step waits for, told when the bound ends the run there.
    std::string waiting = "the first prompt";
    std::string failed;
    auto state = [&] {
        return fmt::format(
            "stopped at step {}, waiting for {}; privilege {}, speed {} ({}), go {}, tab {}, "
            "{}prompt '{}', modal {}; the console said:\n{}",
            stage, waiting, infra::unchecked::text_line_or("/tty/0/ctrl/privilege", "(none)"),
            infra::unchecked::text_line_or("/dev/m/params/speed", "(none)"),
            speed->isEnabled() ? "enabled" : "disabled", go->isEnabled() ? "enabled" : "disabled", tabs->currentIndex(),
            widget->inputActive() ? "" : "no ", widget->prompt().toStdString(),
            QApplication::activeModalWidget() ? QApplication::activeModalWidget()->metaObject()->className() : "none",
            text().toStdString());
    };
    auto next = [&](std::string what) {
        ++stage;
        waiting = std::move(what);
    };
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        const bool at_prompt = widget->inputActive() && widget->prompt() == "> ";
        switch (stage) {
        case 0:  // down to user: never asks
            if (!at_prompt) return;
            type("su user");
            next("user, with both bindings disabled");
            return;
        case 1:
            if (infra::unchecked::text_line_or("/tty/0/ctrl/privilege", "") != "user" || speed->isEnabled() ||
                go->isEnabled())
                return;
            if (speed->toolTip() != "<qt>This action needs poweruser</qt>") failed = speed->toolTip().toStdString();
            waiting = "the prompt after su user";
            if (!at_prompt) return;
            type("su poweruser");
            next("the PIN dialog");
            return;
        case 2: {  // the PIN is asked in a dialog of its own
            auto* pin = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!pin || !pin->labelText().startsWith("PIN for poweruser")) return;
            pin->setTextValue("0000");
            pin->accept();
            next("poweruser, with both bindings enabled");
            return;
        }
        case 3:
            if (infra::unchecked::text_line_or("/tty/0/ctrl/privilege", "") != "poweruser" || !speed->isEnabled() ||
                !go->isEnabled())
                return;
            // su changes the level before it ends: the button's line waits for the prompt, or
            // the console refuses it while su still runs.
            waiting = "the prompt after su poweruser";
            if (!at_prompt) return;
            speed->setValue(7);
            Q_EMIT speed->editingFinished();
            go->click();
            next("speed 7 written and go run");
            return;
        case 4:
            if (infra::unchecked::text_line_or("/dev/m/params/speed", "") != "7" || went == 0) return;
            waiting = "the prompt after the commit and the button";
            if (!at_prompt) return;
            type("su user");
            next("both bindings disabled again, at the prompt");
            return;
        case 5:  // the tab widget's pages, switched and read from the prompt
            if (speed->isEnabled() || go->isEnabled() || !at_prompt) return;
            type("write /ui/pages/ctrl/current two");
            next("page two shown, at the prompt");
            return;
        case 6:
            if (tabs->currentIndex() != 1 || !at_prompt) return;
            type("write /ui/pages/ctrl/current TWO");
            next("the unknown tab refused, at the prompt");
            return;
        case 7:
            if (!text().contains("unknown tab; list the slot's choices and write a page name") || !at_prompt) return;
            type("cat /ui/pages/choices/one");
            next("the caption ONE printed, at the prompt");
            return;
        case 8:
            if (!text().contains("\nONE\n") || !at_prompt) return;
            next("the end");
            QCoreApplication::quit();
            return;
        default: return;
        }
    });
    step.start(10);
    // A bound for a broken run. The console holds the process's output while it lives, so
    // what the run stood at is kept and told once the console has gone.
    std::string bound;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        bound = state();
        QCoreApplication::quit();
    });
    limit.start(45000);
    const int status = offer.run(0, nullptr);
    step.stop();
    limit.stop();
    const std::string at_end = state();
    offer = {};
    EXPECT_EQ(bound, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stage, 9) << at_end;
    EXPECT_EQ(failed, "");
    EXPECT_EQ(infra::unchecked::text_line_or("/dev/m/params/speed", ""), "7");
    EXPECT_EQ(went.load(), 1u) << "the verb ran with no further words";
    EXPECT_FALSE(ran_as.empty());
}

}  // namespace
