#include "infra/tasks/init_scripts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/exec/session.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

namespace infra {

namespace {

// Reads each script of the directory in name order and hands it on; the first
// failure, prefixed with the script's address, ends the walk. Answers how many counted.
Result<std::size_t> each_script(std::string_view dir,
                                const std::function<Result<bool>(const path&, const std::string&)>& use) {
    auto names = INFRA_TRY(sorted_names(path(dir)));
    std::size_t count = 0;
    for (const std::string& name : names) {
        path address(dir);
        address /= name;
        auto text = unchecked::read(address);
        if (!text) return fail("{}: {}", address.str(), text.error());
        auto counted = use(address, *text);
        if (!counted) return fail("{}: {}", address.str(), counted.error());
        if (*counted) ++count;
    }
    return count;
}

Result<std::size_t> registrations() {
    // The registration scripts share one session and its interpreter for the pass.
    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>(Session::Config{"registration", 64, {}, {}});
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    INFRA_TRY(session->ensure_script());
    // What the program's registrations make (its profiles, simulators, kinds) is its own,
    // whatever level the program starts at; code other than its own still makes as a session.
    static const std::atomic<bool> program_work{true};
    ProgramMakerScope program(&program_work);
    return each_script("/scripts/register", [&session](const path& address, const std::string& text) -> Result<bool> {
        auto status = INFRA_TRY(session->context().script->run(text, {address.str()}, 0));
        if (status != 0) return fail("registration returned {}", status);
        return true;
    });
}

Result<std::size_t> init_scripts() {
    return each_script("/scripts/init", [](const path& address, const std::string& text) -> Result<bool> {
        if (text.empty()) return false;
        INFRA_TRY(tasks::spawn_run(text, address.str(), {.args = {address.str()}}));
        return true;
    });
}

}  // namespace

Result<std::vector<std::string>> sorted_names(const path& dir) {
    auto found = INFRA_TRY(try_resolve(dir));
    if (!found) return std::vector<std::string>();
    auto children = INFRA_TRY((*found)->list());
    std::vector<std::string> names;
    names.reserve(children.size());
    for (auto& child : children) names.push_back(std::move(child.name));
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::size_t> run_script_registrations() {
    if (!has_script_engine()) return 0;
    try {
        return registrations();
    } catch (const std::exception& e) {
        return fail(std::string("registration failed: ") + e.what());
    } catch (...) {
        return fail("registration threw an unknown exception");
    }
}

Result<std::size_t> run_startup_scripts() {
    if (!has_script_engine()) return 0;
    try {
        INFRA_TRY(run_script_registrations());
        return init_scripts();
    } catch (const std::exception& e) {
        return fail(std::string("startup scripts failed: ") + e.what());
    } catch (...) {
        return fail("startup scripts threw an unknown exception");
    }
}

}  // namespace infra
