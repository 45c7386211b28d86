/*
 * Supplies the ground the link-layer tests stand on: the constructor wires a captured output, an
 * interrupt flag and a user-level privilege into one context, then runs the boot start-ups against
 * the tree the fixture already holds. Tests reach that tree by address, either running a verb and
 * getting its status, output, error and answer back, or reading a node as text. Waits poll,
 * because scans and links change state on other threads.
 */
#include "comm_fixture.hpp"

#include <thread>

#include "comm/install.hpp"
#include "comm/link.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/stream_types.hpp"

namespace comm::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // One last look after the deadline, so a condition met during the final sleep still
        // counts.
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

CommTest::CommTest() {
    context.out = std::make_shared<infra::Out>(sink);
    context.session = "/tty/test";
    context.run = std::make_shared<infra::InterruptFlag>();
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    infra::run_startups(infra::Startup::boot);
}

CommTest::~CommTest() {
    // The override outlives a test unless cleared, so it goes before the tree does.
    comm::detail::set_library_open_for_testing({});
    root.reset();
}

Ran CommTest::run(const std::vector<std::string>& words) { return run_as(context, words); }

Ran CommTest::run_as(infra::ExecContext& on, const std::vector<std::string>& words) {
    auto found = infra::resolve(infra::path(words.at(0)));
    if (!found) return {1, "", found.error(), ""};
    std::shared_ptr<infra::Node> node = found->node;
    // The node was copied out first, which keeps it alive once the lookup result lets go.
    found->reset();
    if (auto allowed = infra::check_access(on, *node, infra::AccessOp::exec); !allowed)
        return {1, "", allowed.error(), ""};
    // Drops output left from earlier, so the result holds this run's text only; another context's
    // output is not captured.
    if (&on == &context) sink->take();
    infra::InvokeResult result = infra::run_reported(
        on, [&](infra::ExecContext& c) -> infra::Result<int> { return node->invoke(c, words); });
    Ran ran{result.has_status ? result.status : 1, &on == &context ? sink->take() : std::string(), result.error, ""};
    if (result.answer) ran.answer = result.answer->str();
    return ran;
}

std::vector<std::string> CommTest::logged(std::string_view module) { return infra::testing::logged_lines(module); }

std::string CommTest::read(std::string_view address) {
    auto text = infra::unchecked::read(infra::path(address));
    // The angle brackets keep a failed read from passing for an empty or expected value.
    return text ? *text : "<" + text.error() + ">";
}

void CommTest::setting(std::string_view relative, std::string_view text) {
    infra::testing::write_setting(relative, text);
}

bool CommTest::wait_state(std::string_view link, std::string_view state) {
    std::string at = std::string(link) + "/state";
    return wait_until([&] { return read(at) == state; });
}

}  // namespace comm::testing
