// `connect-ui` where no Qt application runs: it is in /bin all the same, says in red that
// there is no window, exits 1 and leaves nothing behind.

#include <gtest/gtest.h>

#include <memory>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/capture.hpp"

namespace {

// Runs the command through run_line with a hand-built context, once the boot start-up hooks have
// run on a fresh root. What it prints lands in a capture sink that the test reads back, and two
// directory listings taken beforehand are compared with the same listings afterwards to show that
// nothing was added there.
TEST(ConnectUiWithoutGui, ItSaysThereIsNoWindowAndTouchesNothing) {
    auto root = std::make_unique<infra::Root>();
    infra::run_startups(infra::Startup::boot);
    auto sink = std::make_shared<infra::testing::Capture>();
    infra::ExecContext context;
    context.out = std::make_shared<infra::Out>(sink);
    context.run = std::make_shared<infra::InterruptFlag>();
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    ASSERT_TRUE(infra::is_executable("/bin/connect-ui"));
    const infra::Meta meta = infra::unchecked::stat("/bin/connect-ui");
    const auto mem_before = infra::unchecked::list_names("/mnt/mem");
    const auto transports_before = infra::unchecked::list_names("/transports");

    auto ran = infra::run_line(context, "connect-ui");
    // The result holds the command's exit code, so a command that ends with 1 still passes here;
    // the test stops at this point only when the line gave no code to read.
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 1);
    EXPECT_EQ(sink->take(), "\x1b[91mthere is no window to open — this build has no Qt application running\x1b[0m\n");
    EXPECT_EQ(infra::unchecked::list_names("/mnt/mem"), mem_before) << "the window's scratch was made";
    EXPECT_EQ(infra::unchecked::list_names("/transports"), transports_before);
    (void)meta;
}

}  // namespace
