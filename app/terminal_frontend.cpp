#include <memory>
#include <string>

#include "app/frontend.hpp"
#include "infra/script_engine.hpp"
#include "plugins/console/cpp/repl_term.hpp"

namespace app {

int run_terminal_frontend(int argc, char** argv, const Product& product) {
    std::unique_ptr<infra::Script> engine = infra::make_script();
    console::ReplTerm repl(
        console::terminal_config(std::string(product.name), std::string(product.version), product.history_path),
        engine.get());
    return repl.run(argc, argv);
}

}  // namespace app
