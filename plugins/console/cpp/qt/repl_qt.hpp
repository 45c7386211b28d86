#pragma once
// The console in a window: the prompt-wanted handler makes the console widget and a run
// function that starts the REPL on its own thread, runs Qt's event loop and takes it all
// apart when the application quits.

#include <memory>

#include <QPointer>

#include "infra/tree/result.hpp"
#include "plugins/console/cpp/repl.hpp"
#include "zaqgui/callbacks.hpp"

namespace zaqgui {
struct PromptWanted;
struct PromptOffer;
}  // namespace zaqgui

namespace console {

class ConsoleWidget;
class ReplSession;

class ReplQt : public Repl, public std::enable_shared_from_this<ReplQt> {
public:
    ReplQt(const ReplConfig& config, infra::Script* engine, ConsoleWidget* widget);

    // argc and argv are not used: the QApplication exists already.
    int run(int argc, char** argv) override;

    ConsoleWidget* widget;
    // While the loop runs: a line from a widget, whose outcome goes to `done`.
    std::function<infra::Result<void>(const std::string&, zaqgui::LineDone)> run_for_widget;

private:
    void quit_requested(ReplSession& bridge);
};

// The GUI library's console maker.
zaqgui::PromptOffer make_console_prompt(const zaqgui::PromptWanted& wanted);

// A write of a node's value as the console's user would make it, checked now; the write
// it hands back may wait for an instrument and so runs off the GUI thread.
infra::Result<zaqgui::NodeWrite> stage_as_console(const QPointer<ConsoleWidget>& widget,
                                                  const std::weak_ptr<ReplQt>& repl, const infra::path& address,
                                                  const std::string& text);
// Writes a node's value as the console's user would, waiting for the answer.
infra::Result<void> write_as_console(const QPointer<ConsoleWidget>& widget, const std::weak_ptr<ReplQt>& repl,
                                     const infra::path& address, const std::string& text);

}  // namespace console
