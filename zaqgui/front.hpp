#pragma once
// The hooks through which the Qt front end gets its console and its main window
// without knowing either module, and the windows dialogs take as their parent.

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

namespace zaqgui {

// What the front end asks of the console module.
struct PromptWanted {
    std::string name;
    std::string version;
    std::string history_path;
};

// The console's answer: a widget to embed (may be null) and a runner that replaces
// the Qt event loop (empty when the console offers none).
struct PromptOffer {
    QWidget* console = nullptr;
    std::function<int(int, char**)> run;
};

using PromptWantedHandler = std::function<PromptOffer(const PromptWanted&)>;
using WindowMaker = std::function<QWidget*(QWidget* console, const std::string& name, const std::string& title)>;

// Installed at static initialisation, before other threads exist; no lock.
void setPromptWantedHandler(PromptWantedHandler handler);
bool hasPromptWantedHandler();
PromptOffer wantPrompt(const PromptWanted& wanted);
inline PromptOffer consoleFront(const PromptWanted& wanted) { return wantPrompt(wanted); }

void setWindowMaker(WindowMaker maker);
bool hasWindowMaker();
QWidget* makeWindow(QWidget* console, const std::string& name, const std::string& title);

// GUI thread only.
void setHostWindow(QWidget* window);
QWidget* hostWindow();
std::uint64_t setMainWindow(QWidget* window);
void clearMainWindow(std::uint64_t token);
QWidget* mainWindow();

}  // namespace zaqgui
