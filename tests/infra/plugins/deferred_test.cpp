#include "infra/plugins/deferred.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace infra {
namespace {

std::string test_library(std::string_view name) {
    return (std::filesystem::path(TEST_PLUGIN_DIR) / (std::string(name) + ".so")).string();
}

// One process-wide state, so one test: the warm-up's loads come before the deferred library's,
// a library of the warm-up's that does not load fails nothing, and the warm-up's own work is
// done once it is awaited.
TEST(DeferredLibraries, TheWarmUpsLoadsComeFirstAndItsWorkIsDoneOnceAwaited) {
    // Nothing started: at once.
    await_warm_up();

    set_deferred_libraries({test_library("deferred-deferred")});
    std::atomic<bool> after_ran{false};
    warm_up_deferred({test_library("no-such-library"), test_library("deferred-warm")}, [&after_ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after_ran = true;
    });
    // Called at once, while the warm-up's library is still initialising.
    auto saw_warm = provided_as<int()>("deferred-test/saw-warm");
    ASSERT_TRUE(saw_warm) << saw_warm.error();
    EXPECT_EQ((*saw_warm)(), 1) << "the deferred library loaded before the warm-up's was whole";

    await_warm_up();
    EXPECT_TRUE(after_ran);
    // Awaited already: at once again.
    await_warm_up();
    EXPECT_NE(::dlopen(test_library("deferred-warm").c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace infra
