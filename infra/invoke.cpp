#include "infra/invoke.hpp"

#include <exception>

#include <fmt/format.h>

#include "infra/ops.hpp"
#include "infra/path.hpp"

namespace infra {

InvokeResult run_reported(ExecContext& context,
                          const std::function<std::expected<int, std::string>(ExecContext&)>& command) {
    InvokeResult result;
    std::string_view previous_session = swap_current_session(context.session);
    InvokeResult* previous_result = swap_running_result(&result);
    struct Restore {
        InvokeResult* result;
        std::string_view session;
        ~Restore() {
            swap_running_result(result);
            restore_current_session(session);
        }
    } restore{previous_result, previous_session};
    try {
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
    bool succeeded = result.has_status && result.status == 0 && result.error.empty();
    if (!succeeded) result.answer.reset();
    if (result.error.empty() && !succeeded)
        result.error = result.has_status ? fmt::format("the verb returned status {}", result.status)
                                         : std::string("the verb refused execution without a reason");
    return result;
}

}  // namespace infra

namespace infra {

std::expected<std::string, std::string> read_address(std::string_view address) {
    return read(path(address));
}

}  // namespace infra
