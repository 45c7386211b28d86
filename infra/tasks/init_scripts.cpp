#include "infra/tasks/init_scripts.hpp"

#include <algorithm>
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
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

namespace infra {

namespace {

// Reads each script of the directory in name order and hands it on; the first
// failure, prefixed with the script's address, ends the walk. Answers how many counted.
std::expected<std::size_t, std::string> each_script(
    std::string_view dir, const std::function<std::expected<bool, std::string>(const path&, const std::string&)>& use) {
    auto names = sorted_names(path(dir));
    if (!names) return fail(std::move(names.error()));
    std::size_t count = 0;
    for (const std::string& name : *names) {
        path address(dir);
        address /= name;
        auto text = read(address);
        if (!text) return fail(fmt::format("{}: {}", address.text, text.error()));
        auto counted = use(address, *text);
        if (!counted) return fail(fmt::format("{}: {}", address.text, counted.error()));
        if (*counted) ++count;
    }
    return count;
}

std::expected<std::size_t, std::string> registrations() {
    // The registration scripts share one session and its interpreter for the pass.
    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>(Session::Config{"registration", 64, {}, {}});
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    if (auto ready = session->ensure_script(); !ready) return fail(std::move(ready.error()));
    return each_script("/scripts/register",
                       [&session](const path& address, const std::string& text) -> std::expected<bool, std::string> {
                           auto status = session->context().script->run(text, {address.text}, 0);
                           if (!status) return fail(std::move(status.error()));
                           if (*status != 0) return fail(fmt::format("registration returned {}", *status));
                           return true;
                       });
}

std::expected<std::size_t, std::string> init_scripts() {
    return each_script(
        "/scripts/init", [](const path& address, const std::string& text) -> std::expected<bool, std::string> {
            if (text.empty()) return false;
            auto started = tasks::spawn_run(text, address.text, {.args = {address.text}});
            if (!started) return fail(std::move(started.error()));
            return true;
        });
}

}  // namespace

std::expected<std::vector<std::string>, std::string> sorted_names(const path& dir) {
    auto found = try_resolve(dir);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::vector<std::string>();
    auto children = (**found)->list();
    if (!children) return fail(std::move(children.error()));
    std::vector<std::string> names;
    names.reserve(children->size());
    for (auto& child : *children) names.push_back(std::move(child.name));
    std::sort(names.begin(), names.end());
    return names;
}

std::expected<std::size_t, std::string> run_script_registrations() {
    if (!has_script_engine()) return 0;
    try {
        return registrations();
    } catch (const std::exception& e) {
        return fail(std::string("registration failed: ") + e.what());
    } catch (...) {
        return fail("registration threw an unknown exception");
    }
}

std::expected<std::size_t, std::string> run_startup_scripts() {
    if (!has_script_engine()) return 0;
    try {
        auto registered = run_script_registrations();
        if (!registered) return fail(std::move(registered.error()));
        return init_scripts();
    } catch (const std::exception& e) {
        return fail(std::string("startup scripts failed: ") + e.what());
    } catch (...) {
        return fail("startup scripts threw an unknown exception");
    }
}

}  // namespace infra
