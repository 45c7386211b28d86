#include <unistd.h>

#include <memory>
#include <string>

#include "app/frontend.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "plugins/console/cpp/repl_term.hpp"

namespace app {

int run_terminal_frontend(int argc, char** argv, const Product& product) {
    std::unique_ptr<infra::Script> engine = infra::make_script();
    console::ReplTerm repl(
        console::terminal_config(std::string(product.name), std::string(product.version), product.history_path),
        engine.get(), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    // The console is up: the front end's hooks run as they do under the window (the panel
    // catalog, which `panel` lists here too), then whatever waits for a front end may go on.
    infra::run_startups(infra::Startup::frontend);
    (void)infra::unchecked::write(infra::path("/startup/frontend-ready"), "1");
    return repl.run(argc, argv);
}

}  // namespace app
