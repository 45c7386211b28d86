// The verb bar with the console's own REPL behind the dispatcher: a click runs the entry in
// the console's session, prints into its transcript, and is refused there when the session
// may not run it, where a run as the program itself would have gone ahead.
#include "zaqgui/widgets/verb_bar.hpp"

#include <QApplication>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/repl_qt.hpp"
#include "tests/zaqgui/support/console_prompt.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"

namespace {

using infra::path;

class VerbBarConsole : public ::testing::Test, protected tavrin_test::ConsolePrompt {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev/bin"), nullptr, true));
        auto whoami = std::make_shared<infra::VerbNode>(
            "", [this](infra::ExecContext& ctx, const std::vector<std::string>& words) -> infra::Result<int> {
                {
                    std::lock_guard lock(mutex);
                    session = std::string(ctx.session);
                    arguments = words.size();
                }
                ctx.out->write("whoami ran\n");
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/dev/bin/whoami"), whoami, nullptr));
        auto guarded = std::make_shared<infra::VerbNode>(
            "", [this](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                ++guarded_runs;
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/dev/bin/calibrate"), guarded, nullptr));
        infra::Access rule;
        rule.set(infra::AccessOp::exec, infra::Privilege::root);
        ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/dev/bin/calibrate"), rule));

        ASSERT_NO_FATAL_FAILURE(openPrompt());
    }
    void TearDown() override {
        offer = {};
        closePrompt();
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::mutex mutex;
    std::string session;
    std::size_t arguments = 0;
    std::atomic<int> guarded_runs{0};
};

TEST_F(VerbBarConsole, AClickRunsTheEntryInTheConsolesSessionAndItsRulesHold) {
    std::unique_ptr<zaqgui::VerbBar> bar;
    int stage = 0;
    const int status = runUntil(std::chrono::seconds(15), [&] {
        switch (stage) {
        case 0:
            if (!ready()) return false;
            bar = std::make_unique<zaqgui::VerbBar>(path("/mnt/mem/dev/bin"));
            EXPECT_EQ(bar->buttons().size(), 2u);
            bar->buttons()[1]->click();  // whoami
            ++stage;
            return false;
        case 1:
            if (!ready() || !text().contains("whoami ran\n")) return false;
            bar->buttons()[0]->click();  // calibrate, which needs root
            ++stage;
            return false;
        default:
            if (!ready() || !text().contains("you may not run this — it needs root")) return false;
            QCoreApplication::quit();
            return true;
        }
    });
    EXPECT_EQ(status, 0);
    // Once a front end's loop has ended the GUI library refuses every later call into the
    // GUI thread, so this test has a program of its own.
    ASSERT_EQ(stage, 2) << text().toStdString();
    std::lock_guard lock(mutex);
    EXPECT_EQ(session, "/tty/0");
    EXPECT_EQ(arguments, 1u) << "no arguments after the verb's own name";
    EXPECT_EQ(guarded_runs.load(), 0) << "the console's user may not run it";
    EXPECT_TRUE(text().contains("> /mnt/mem/dev/bin/whoami\n")) << text().toStdString();
    EXPECT_TRUE(bar->buttons()[0]->toolTip().isEmpty()) << "the console took the line; what it said is in the console";
}

}  // namespace
