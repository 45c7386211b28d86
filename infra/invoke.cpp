/*
 * Runs a command and turns its status, its error text or an exception it throws into an
 * InvokeResult. While the command runs, a scoped guard makes its session and result the current
 * ones and holds the busy mark. On an exception the guard is unwound before the handler fills in
 * the error.
 */
#include "infra/invoke.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "infra/busy.hpp"
#include "infra/command_line.hpp"
#include "infra/path.hpp"

namespace infra {

namespace {

// Taken in the order session, result, busy; given back in the reverse order.
class Reporting {
public:
    // Each swap hands back the previous value, kept for restore, so a nested run returns to the
    // outer command's session and result.
    Reporting(ExecContext& context, InvokeResult& result)
        : session_(swap_current_session(context.session)), result_(swap_running_result(&result)) {
        try {
            busy_.emplace(context);
        } catch (...) {
            // The destructor does not run when the constructor throws, so the two swaps are undone
            // by hand here.
            restore();
            throw;
        }
    }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;
    ~Reporting() {
        busy_.reset();
        restore();
    }

private:
    void restore() noexcept {
        swap_running_result(result_);
        restore_current_session(session_);
    }

    std::string_view session_;
    InvokeResult* result_;
    std::optional<BusyGuard> busy_;
};

}  // namespace

InvokeResult run_reported(ExecContext& context,
                          const std::function<std::expected<int, std::string>(ExecContext&)>& command) {
    InvokeResult result;
    try {
        Reporting reporting(context, result);
        // Thrown inside the try block, so an empty callable also comes back as an error text.
        if (!command) throw std::bad_function_call();
        auto outcome = command(context);
        if (outcome) {
            result.status = *outcome;
            result.has_status = true;
        } else {
            result.error = std::move(outcome.error());
        }
    } catch (const std::exception& e) {
        result.has_status = false;
        result.error = e.what();
    } catch (...) {
        result.has_status = false;
        result.error = "the verb raised an unknown exception";
    }
    // Status 0 counts as success only while the error is empty. Status 3 with no error text drops
    // the answer and yields "the verb returned status 3"; no status and no text yields the refusal
    // message.
    bool succeeded = result.has_status && result.status == 0 && result.error.empty();
    if (!succeeded) result.answer.reset();
    if (result.error.empty() && !succeeded)
        result.error = result.has_status ? fmt::format("the verb returned status {}", result.status)
                                         : std::string("the verb refused execution without a reason");
    return result;
}

InvokeResult invoke_line(ExecContext& context, std::string_view line) {
    // Capturing the view is enough because run_reported calls the lambda before it returns.
    return run_reported(context, [line](ExecContext& ctx) { return run_line(ctx, line); });
}

}  // namespace infra
