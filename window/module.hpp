#pragma once
// The window module: what makes the Qt front end have a main window at all, and the two
// verbs under /plugins/window/bin that show, hide and rebuild it.

#include <string>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
}

namespace window {

class MainWindow;

// Hangs /plugins/window/bin with the console and rebuild verbs for this window, once.
void publishVerbs(MainWindow& window);

// The verbs' bodies for a window held weakly, so that a closed window is refused.
infra::Result<int> consoleVerb(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> rebuildVerb(infra::ExecContext& context, const std::vector<std::string>& words);

// Keeps the module's library in a program that names nothing else of it.
int module_anchor();

}  // namespace window
