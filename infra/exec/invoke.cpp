/*
 * Runs commands and turns each outcome, exceptions included, into a status or a reason.
 * run_reported is the core: it sets up the session and running result for the length of the call
 * and fills in a reason where the command gave none. invoke_line and invoke_verb_at go through it,
 * the latter after resolving the address and checking access. run_node instead calls the node
 * directly with the system session's context.
 */
#include "infra/exec/invoke.hpp"
#include "infra/exec/access.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "infra/exec/busy.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/system_session.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

constexpr std::string_view returned_status = "the verb returned status ";
constexpr std::string_view refused_without_reason = "the verb refused execution without a reason";

// Taken in the order session, result, busy; given back in the reverse order.
class Reporting {
public:
    Reporting(ExecContext& context, InvokeResult& result)
        : session_(swap_current_session(context.session)), maker_(context), result_(swap_running_result(&result)) {
        try {
            busy_.emplace(context);
        } catch (...) {
            // The destructor does not run when the constructor throws, so both swaps are undone
            // here. `maker_` is a finished member and is destroyed by the language.
            restore();
            throw;
        }
    }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;
    ~Reporting() {
        // Members are destroyed only after this body has run, so without the explicit reset the
        // busy guard would outlive the session and result it was taken under.
        busy_.reset();
        restore();
    }

private:
    void restore() noexcept {
        swap_running_result(result_);
        restore_current_session(session_);
    }

    std::string_view session_;
    MakerScope maker_;
    InvokeResult* result_;
    std::optional<BusyGuard> busy_;
};

}  // namespace

InvokeResult run_reported(ExecContext& context, const std::function<Result<int>(ExecContext&)>& command) {
    InvokeResult result;
    try {
        // The object lives inside the try block, so the earlier session and result are back in
        // place before a handler runs and before the local `result` is returned.
        Reporting reporting(context, result);
        if (!command) throw std::bad_function_call();
        auto outcome = command(context);
        if (outcome) {
            result.status = *outcome;
            result.has_status = true;
        } else {
            result.error = std::move(outcome.error());
        }
    } catch (const std::exception& e) {
        // The command can reach `result` through the running-result pointer while it runs, so a
        // status may already be there when it throws; it must not count.
        result.has_status = false;
        result.error = e.what();
    } catch (...) {
        result.has_status = false;
        result.error = "the verb raised an unknown exception";
    }
    // Success takes a status of 0 and no error text. A command that returns 3 without a text gets
    // "the verb returned status 3", a failure with an empty text gets the fixed refusal, and a
    // status of 0 with an error text still fails and loses its answer.
    bool succeeded = result.has_status && result.status == 0 && result.error.empty();
    if (!succeeded) result.answer.reset();
    if (result.error.empty() && !succeeded)
        result.error = result.has_status ? fmt::format("{}{}", returned_status, result.status)
                                         : std::string(refused_without_reason);
    return result;
}

bool reasonless_error(std::string_view error) noexcept {
    // The filled-in reasons are recognised by their wording, so run_reported and this check have
    // to share the same constants.
    return error.starts_with(returned_status) || error == refused_without_reason;
}

std::optional<std::string_view> last_error_line(std::string_view text) noexcept {
    std::optional<std::string_view> last;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A line that holds only the colour code carries no message and is passed over. With a red
        // "x" line followed by a bare red code, the "x" line is returned, colour code included, as
        // a view into the caller's text.
        if (line.starts_with(sgr::red) && line.size() > sgr::red.size()) last = line;
        // The last line may lack a newline; then the whole rest is removed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return last;
}

InvokeResult invoke_line(ExecContext& context, std::string_view line) {
    return run_reported(context, [line](ExecContext& ctx) { return run_line(ctx, line); });
}

std::string not_a_command_message(const path& address, const Node& node) {
    const std::string shown = printable(address.str());
    switch (node.kind()) {
    case NodeKind::directory: return fmt::format("{}: not a command — it is a directory", shown);
    case NodeKind::value:
    case NodeKind::stream:
    case NodeKind::region:
        return fmt::format("{}: not a command — it is a value. `run {}` runs one as a script.", shown, shown);
    default: return fmt::format("{}: not a command", shown);
    }
}

Result<int> run_node(const path& address, std::vector<std::string> arguments) {
    try {
        auto found = INFRA_TRY(resolve(address));
        if (!found.node->executable()) return fail(not_a_command_message(address, *found.node));
        SystemSession* system = system_session();
        if (!system) return fail("no tree: nothing has built an infra::Root");
        std::vector<std::string> words;
        words.reserve(arguments.size() + 1);
        // The address goes first, as a program's name does in argv: two arguments make three
        // words.
        words.push_back(address.str());
        for (auto& word : arguments) words.push_back(std::move(word));
        return found.node->invoke(system->context, words);
    } catch (const std::exception& e) {
        return fail("{}: invocation failed — {}", address.str(), e.what());
    } catch (...) {
        return fail("{}: invocation threw an unknown exception", address.str());
    }
}

Result<void> invoke_verb_at(ExecContext& context, const path& address, std::string_view line) {
    // The root address without a binding names no verb, so the call succeeds without running
    // anything.
    if (address.is_root() && !address.binding()) return {};
    try {
        auto found = INFRA_TRY(resolve(address));
        Node& node = *found.node;
        if (!node.executable()) return fail(not_a_command_message(address, node));
        // Access is checked on the very node that is invoked below, and before the line is split,
        // so a refused caller gets the refusal and not a complaint about quoting.
        INFRA_TRY(check_access(context, node, AccessOp::exec));
        auto split = split_command_line(line);
        if (!split) return fail("verb invocation failed: {}", split.error());
        std::vector<std::string> words = std::move(*split);
        words.insert(words.begin(), address.str());
        InvokeResult result = run_reported(context,
                                           [&](ExecContext& ctx) -> Result<int> { return node.invoke(ctx, words); });
        if (result.has_status && result.status == 0 && result.error.empty()) return {};
        // run_reported leaves no failure without a text, so this error has a reason in it.
        return fail(std::move(result.error));
    } catch (const std::exception& e) {
        return fail("verb invocation failed: {}", e.what());
    } catch (...) {
        return fail("verb invocation threw an unknown exception");
    }
}

}  // namespace infra
